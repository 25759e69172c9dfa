// How cat, cmp and hexdump open the files they show.
#pragma once

#include <vesk/fs.h>

// Opens NAME so that a compressed file reads as its contents.
// FIXME: plain open until the gzip layer exists; then
// `return vesk_gzfile_open(name, 1);' and depend on module gzio.
static inline vesk_file *open_decompressed(const char *name) { return vesk_file_open(name); }
