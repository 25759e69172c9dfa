// Shared set-up of the fuzz targets: the kernel heap arena, the exported
// symbol table, a capture terminal, and the reset between inputs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz {

// Once per process: heap, symbols, terminal.
void init();
// Between inputs: drops the printed text and any pending error.
void reset();
// Links the normal build's NAME.mod through the loader (once); aborts when
// it is missing, so a fuzz run never silently tests nothing.
void need_module(const std::string &name);

// Serves DATA (at most MAX bytes) as the disk "fz" and explores every
// device on it: probe, label, uuid, mtime, listings of the root and a few
// directories, reads of a few files at a few places. VERBOSE prints what
// is found (FUZZ_VERBOSE=1).
void explore_disk(const uint8_t *data, size_t size, size_t max, bool has_partitions);
bool verbose();

}  // namespace fuzz
