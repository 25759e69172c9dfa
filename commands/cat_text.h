// How both `cat` commands show a file's bytes.
#pragma once

#include <vesk/misc.h>
#include <vesk/term.h>

// Text as it is; other bytes and carriage returns as "<XX>", highlighted.
static inline void cat_print_bytes(const char *buf, vesk_ssize_t n) {
  for (vesk_ssize_t i = 0; i < n; i++) {
    const int c = buf[i];
    if ((vesk_isprint(c) || vesk_isspace(c)) && c != '\r') {
      vesk_putchar(c);
    } else {
      vesk_setcolorstate(VESK_TERM_COLOR_HIGHLIGHT);
      vesk_printf("<%x>", static_cast<unsigned char>(c));
      vesk_setcolorstate(VESK_TERM_COLOR_NORMAL);
    }
  }
}
