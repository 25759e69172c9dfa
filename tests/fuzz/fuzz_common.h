// Shared set-up of the fuzz targets: the kernel heap arena, the exported
// symbol table, a capture terminal, and the reset between inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>

namespace fuzz {

// Once per process: heap, symbols, terminal.
void init();
// Between inputs: drops the printed text and any pending error.
void reset();
// Links the normal build's NAME.mod through the loader (once); aborts when
// it is missing, so a fuzz run never silently tests nothing.
void need_module(const std::string &name);

// Disk targets: links MODULES in this order and registers the memory disk.
void init_disk_target(std::initializer_list<const char *> modules);
// Serves DATA (cut at 3 MiB) as the one disk and walks every device on it:
// probe, label, uuid, mtime, a few listings and file reads, and names that
// are not there. FUZZ_VERBOSE=1 prints what it finds.
void run_disk_target(const uint8_t *data, size_t size);

}  // namespace fuzz
