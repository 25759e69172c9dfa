// Transparent gzip decompression: a file whose reads yield the decompressed
// contents of a gzip file (module gzio).
#pragma once

#include <vesk/fs.h>

// Wraps FILE so that reading the result gives FILE's decompressed contents.
// With TRANSPARENT, a FILE that is not gzip data is returned itself. Null on
// failure: FILE then stays open, rewound to offset 0.
VESK_EXPORT vesk_file *vesk_gzio_open(vesk_file *file, int transparent);
// Opens NAME and wraps it as vesk_gzio_open does; closes it when that fails.
VESK_EXPORT vesk_file *vesk_gzfile_open(const char *name, int transparent);
