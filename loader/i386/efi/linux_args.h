// The kernel arguments of the Linux loader: the command line and mem=.
#pragma once

#include <vesk/types.h>

// The memory limit of a "mem=" argument's value (automatic base, an
// optional k, m or g); 0 when malformed or when it does not fit 32 bits.
uint64_t parse_mem(const char *text);
// Writes "BOOT_IMAGE=FILE ARG ..." into LINE (SIZE bytes, at least 1, NUL
// included): whole arguments only, none after the first that does not fit;
// "BOOT_IMAGE=FILE" too long for the area is cut.
void build_command_line(char *line, vesk_size_t size, int argc, char **argv);
