// The kernel arguments of the Linux loader.
#include "linux_args.h"

#include <vesk/err.h>
#include <vesk/misc.h>

uint64_t parse_mem(const char *text) {
  // Cleared first so that an error left by earlier code is not mistaken for a failed conversion.
  vesk_errno = VESK_ERR_NONE;
  char *end = const_cast<char *>(text);
  uint64_t value = vesk_strtoul(text, &end, 0);
  if (vesk_errno != VESK_ERR_NONE) {
    vesk_errno = VESK_ERR_NONE;
    return 0;
  }
  unsigned shift = 0;
  switch (*end) {
    case 'g':
    case 'G':
      shift = 30;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'k':
    case 'K':
      shift = 10;
      break;
  }
  // Checked before shifting: with 'g' the limit is 0xffffffff >> 30 = 3, so "3g" gives 0xc0000000
  // and "4g" gives 0.
  if (shift && value > (0xffffffffull >> shift)) return 0;
  return value << shift;
}

void build_command_line(char *line, vesk_size_t size, int argc, char **argv) {
  vesk_size_t pos = 0;
  // Appends N bytes of S, as many as leave room for the NUL.
  auto append = [&](const char *s, vesk_size_t n) {
    if (n > size - 1 - pos) n = size - 1 - pos;
    vesk_memmove(line + pos, s, n);
    pos += n;
  };
  append("BOOT_IMAGE=", 11);
  append(argv[0], vesk_strlen(argv[0]));
  for (int i = 1; i < argc; i++) {
    vesk_size_t n = vesk_strlen(argv[i]);
    // The 2 covers the space and the NUL: with 7 bytes left, a 5-character argument fits and a
    // 6-character one ends the list.
    if (n + 2 > size - pos) break;
    append(" ", 1);
    append(argv[i], n);
  }
  line[pos] = 0;
}
