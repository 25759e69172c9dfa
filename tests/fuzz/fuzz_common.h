// Shared set-up of the fuzz targets: the kernel heap arena, the exported
// symbol table, a capture terminal, and the reset between inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vesk/fs.h>

#include <string>

namespace fuzz {

// Once per process: heap, symbols, terminal.
void init();
// Between inputs: drops the printed text and any pending error.
void reset();
// Links the normal build's NAME.mod through the loader (once); aborts when
// it is missing, so a fuzz run never silently tests nothing. A module that
// was unloaded may be linked again: its coverage is handed to libFuzzer
// again only when it lands at other addresses.
void need_module(const std::string &name);

// Serves the first 3 MiB of DATA as the memory disk "fz", in place of the
// previous input's disk.
void serve_disk(const uint8_t *data, size_t size, bool has_partitions);
// Probes every device the disk drivers offer (at most 12), and on each
// filesystem found asks for the label, uuid and mtime, lists the root and
// a few directories below it and reads a few files (256 KiB at most each,
// with seeks), then names that are not there. FUZZ_VERBOSE=1 prints what
// it finds, to check the seeds.
void explore_devices();

// Read and close of a target's own filesystem whose files' `data' is the
// std::string they hold.
vesk_ssize_t read_text_file(vesk_file *file, char *buf, vesk_size_t len);
vesk_err_t close_text_file(vesk_file *file);

}  // namespace fuzz

// Defines a target whose input is one disk image (HAS_PARTITIONS: probed
// for partition maps), served and explored as above, with the modules
// named linked first so that libFuzzer sees their coverage.
#define FUZZ_DISK_TARGET(has_partitions, ...)                                 \
  extern "C" int LLVMFuzzerInitialize(int *, char ***) {                      \
    for (const char *m : {__VA_ARGS__}) fuzz::need_module(m);                 \
    return 0;                                                                 \
  }                                                                           \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {   \
    fuzz::reset();                                                            \
    fuzz::serve_disk(data, size, has_partitions);                             \
    fuzz::explore_devices();                                                  \
    return 0;                                                                 \
  }
