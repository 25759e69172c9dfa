// CRC-32 of IEEE 802.3 (reflected polynomial 0x04C11DB7).
#pragma once

#include <vesk/types.h>

// Continues CRC (0 to start) over SIZE bytes: vesk_getcrc32(vesk_getcrc32(0, a), b)
// is the CRC of a followed by b.
VESK_EXPORT uint32_t vesk_getcrc32(uint32_t crc, const void *buf, vesk_size_t size);
