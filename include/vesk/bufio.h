// Buffered reading (module `bufio`): a file that wraps an open file and
// reads it one aligned window at a time.
#pragma once

#include <vesk/fs.h>

#define VESK_BUFIO_DEFAULT_SIZE 8192
#define VESK_BUFIO_MAX_SIZE 1048576

// Wraps FILE with a buffer of SIZE bytes (0: the default; at most 1 MiB;
// no more than the file holds). Null when that fails: FILE is closed then.
VESK_EXPORT vesk_file *vesk_bufio_open(vesk_file *file, vesk_size_t size);
// Opens NAME and wraps it; null when either fails.
VESK_EXPORT vesk_file *vesk_buffile_open(const char *name, vesk_size_t size);
