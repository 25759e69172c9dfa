// Hexadecimal dumps with folding of repeated rows.
#pragma once

#include <vesk/types.h>

// Dumps LEN bytes of BUF, labelling rows from offset BASE.
VESK_EXPORT void vesk_hexdump(uint64_t base, const char *buf, vesk_size_t len);
