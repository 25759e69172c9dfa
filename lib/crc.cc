// Table-driven CRC-32, sixteen bytes a step (slicing-by-16, 16 KiB of
// tables). The tables are built at compile time: nothing to set up at run
// time.
#include <vesk/crc.h>

namespace {

struct crc32_tables {
  // t[0] is the classic byte table; t[k][i] is the CRC of byte i followed by
  // k zero bytes, so sixteen lookups together advance the CRC by 16 bytes.
  uint32_t t[16][256];
};

constexpr crc32_tables make_tables() {
  crc32_tables tables{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    tables.t[0][i] = c;
  }
  for (int k = 1; k < 16; k++)
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = tables.t[k - 1][i];
      tables.t[k][i] = tables.t[0][c & 0xff] ^ (c >> 8);
    }
  return tables;
}

constexpr crc32_tables TABLES = make_tables();

// Four bytes as the little-endian word they are on this machine, at any
// alignment (gcc makes this one load).
inline uint32_t load_le32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

uint32_t vesk_getcrc32(uint32_t crc, const void *buf, vesk_size_t size) {
  const auto &t = TABLES.t;
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  crc = ~crc;
  for (; size >= 16; size -= 16, p += 16) {
    uint32_t a = load_le32(p) ^ crc, b = load_le32(p + 4);
    uint32_t c = load_le32(p + 8), d = load_le32(p + 12);
    // Four partial sums: only the first depends on the previous step.
    uint32_t x =
        t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][a >> 24];
    uint32_t y = t[11][b & 0xff] ^ t[10][(b >> 8) & 0xff] ^ t[9][(b >> 16) & 0xff] ^ t[8][b >> 24];
    uint32_t z = t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][c >> 24];
    uint32_t w = t[3][d & 0xff] ^ t[2][(d >> 8) & 0xff] ^ t[1][(d >> 16) & 0xff] ^ t[0][d >> 24];
    crc = (x ^ y) ^ (z ^ w);
  }
  while (size--) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}
