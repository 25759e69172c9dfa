// Rows of 16 bytes in hexadecimal and as text; runs of equal rows fold to "*".
#include <vesk/hexdump.h>
#include <vesk/misc.h>

namespace {

constexpr vesk_size_t ROW = 16;

void print_row(uint64_t offset, const uint8_t *p, vesk_size_t n) {
  // The widest row takes 87 bytes: 16 offset digits, 2 spaces, 48 for hex, 2 gaps, 18 for the
  // barred text, and the NUL.
  char line[128];
  char *q = line + vesk_sprintf(line, "%08llx  ", static_cast<unsigned long long>(offset));
  for (vesk_size_t i = 0; i < ROW; i++) {
    if (i < n)
      q += vesk_sprintf(q, "%02x ", p[i]);
    else
      q = vesk_stpcpy(q, "   ");
    if (i == 7 || i == 15) *q++ = ' ';
  }
  *q++ = '|';
  for (vesk_size_t i = 0; i < n; i++)
    *q++ = (p[i] >= 32 && p[i] <= 126) ? static_cast<char>(p[i]) : '.';
  *q++ = '|';
  *q = '\0';
  vesk_printf("%s\n", line);
}

bool same_row(const uint8_t *a, const uint8_t *b) { return vesk_memcmp(a, b, ROW) == 0; }

}  // namespace

void vesk_hexdump(uint64_t base, const char *buf, vesk_size_t len) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(buf);
  vesk_size_t pos = 0;
  while (pos < len) {
    const vesk_size_t left = len - pos;
    print_row(base + pos, p + pos, left < ROW ? left : ROW);
    const vesk_size_t r = pos;
    pos += ROW;
    // A fold prints three lines, so it takes four equal full rows to save one; testing the length
    // first keeps the comparisons inside the buffer.
    if (left < 4 * ROW || !same_row(p + r, p + r + ROW) || !same_row(p + r, p + r + 2 * ROW) ||
        !same_row(p + r, p + r + 3 * ROW))
      continue;

    vesk_printf("*\n");
    // Rows cur and cur + ROW already match row r, so the loop compares just the row two ahead.
    vesk_size_t cur = r + ROW;
    while (len - cur >= 3 * ROW && same_row(p + cur, p + cur + 2 * ROW)) cur += ROW;
    // Resumes at the run's last row: 64 equal bytes print row 0, the star, then row 0x30.
    pos = cur + ROW;
  }
}
