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
// it is missing, so a fuzz run never silently tests nothing. A module that
// was unloaded may be linked again: its coverage is handed to libFuzzer
// again only when it lands at other addresses.
void need_module(const std::string &name);

}  // namespace fuzz
