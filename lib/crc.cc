// Table-driven CRC-32; the table is built on first use.
#include <vesk/crc.h>

namespace {

uint32_t crc32_table[256];
bool crc32_table_ready;

void init_crc32_table() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    crc32_table[i] = c;
  }
  crc32_table_ready = true;
}

}  // namespace

uint32_t vesk_getcrc32(uint32_t crc, const void *buf, vesk_size_t size) {
  if (!crc32_table_ready) init_crc32_table();
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  crc = ~crc;
  while (size--) crc = crc32_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}
