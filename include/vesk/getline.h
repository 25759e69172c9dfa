// One logical line of a text: the rules every reader of configuration and
// list files shares.
#pragma once

#include <vesk/types.h>
#include <vesk/cpp/function_ref.h>

// Gives the next byte in *C and returns 1, or returns 0 at the end.
typedef vesk::function_ref<int(char *c)> vesk_getline_next_t;

// Reads one logical line from NEXT_BYTE: carriage returns dropped, tabs as
// spaces, a backslash before a newline joining the two lines with a space,
// leading blanks and empty lines skipped, the newline not kept. Returns an
// owned string, or null at the end (or when memory runs out).
VESK_EXPORT char *vesk_getline_bytes(vesk_getline_next_t next_byte);
