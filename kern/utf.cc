// Conversions between UTF-16, UTF-8 and UCS-4.
#include <vesk/misc.h>

// Converts size 16-bit units and returns the end of the output. No NUL is added, and a zero unit
// is copied like any other. The caller must provide up to three bytes for each unit; a surrogate
// pair takes four bytes for its two.
uint8_t *vesk_utf16_to_utf8(uint8_t *dest, const uint16_t *src, vesk_size_t size) {
  uint32_t high = 0;  // a held high surrogate, 0 when none
  for (vesk_size_t i = 0; i < size; i++) {
    uint32_t code = src[i];
    if (high) {
      if (code >= 0xdc00 && code <= 0xdfff) {
        // Each half carries ten bits. For d83d de00 this is 0x10000 + 0xf400 + 0x200 = 0x1f600,
        // written as f0 9f 98 80.
        code = 0x10000 + ((high - 0xd800) << 10) + (code - 0xdc00);
        *dest++ = static_cast<uint8_t>(0xf0 | (code >> 18));
        *dest++ = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3f));
        *dest++ = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
        *dest++ = static_cast<uint8_t>(0x80 | (code & 0x3f));
      } else {
        *dest++ = '?';
      }
      high = 0;
    } else if (code <= 0x7f) {
      *dest++ = static_cast<uint8_t>(code);
    } else if (code <= 0x7ff) {
      *dest++ = static_cast<uint8_t>(0xc0 | (code >> 6));
      *dest++ = static_cast<uint8_t>(0x80 | (code & 0x3f));
    } else if (code >= 0xd800 && code <= 0xdbff) {
      high = code;
    } else if (code >= 0xdc00 && code <= 0xdfff) {
      *dest++ = '?';
    } else {
      *dest++ = static_cast<uint8_t>(0xe0 | (code >> 12));
      *dest++ = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3f));
      *dest++ = static_cast<uint8_t>(0x80 | (code & 0x3f));
    }
  }
  return dest;
}

// Returns the number of codes stored, or -1 for a broken sequence. A sequence that merely ends
// early is not an error: its bytes are consumed but not counted, so vesk_putchar sees 0 and waits
// for more.
int vesk_utf8_to_ucs4(uint32_t *dest, vesk_size_t destsize, const uint8_t *src, vesk_size_t srcsize,
                      const uint8_t **srcend) {
  // With this size the source is read up to its NUL, and srcsize must not be counted down.
  const vesk_size_t unlimited = static_cast<vesk_size_t>(-1);
  int count = 0;
  int pending = 0;  // continuation bytes still expected
  uint32_t code = 0;
  // Stays in effect when -1 is returned; otherwise the end of the consumed bytes replaces it, past
  // the NUL if one was met.
  if (srcend) *srcend = src;
  while (srcsize && destsize) {
    uint32_t c = *src++;
    if (srcsize != unlimited) srcsize--;
    if (pending) {
      // A NUL fails this test too, so a cut-off sequence never leads the loop past the end of the
      // text.
      if ((c & 0xc0) != 0x80) return -1;
      code = (code << 6) | (c & 0x3f);
      if (--pending == 0) {
        *dest++ = code;
        destsize--;
        count++;
      }
      continue;
    }
    if (c == 0) break;
    if ((c & 0x80) == 0) {
      *dest++ = c;
      destsize--;
      count++;
    } else if ((c & 0xe0) == 0xc0) {
      pending = 1, code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      pending = 2, code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      pending = 3, code = c & 0x07;
    } else if ((c & 0xfc) == 0xf8) {
      pending = 4, code = c & 0x03;
    } else if ((c & 0xfe) == 0xfc) {
      pending = 5, code = c & 0x01;
    } else {
      // A continuation byte without a lead byte, or 0xfe or 0xff.
      return -1;
    }
  }
  if (srcend) *srcend = src;
  return count;
}
