// The formatter behind every printed line and every error message.
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

namespace {

// Where formatted characters go. Every character counts, whether or not it
// could be stored.
struct sink {
  // TERMINAL uses neither str nor size. UNBOUNDED ignores size, so str must have room for the
  // whole text and its NUL.
  enum kind_t { TERMINAL, UNBOUNDED, BOUNDED } kind;
  char *str;
  vesk_size_t size;  // BOUNDED: capacity of str, the NUL included
  vesk_size_t count;

  void put(char c) {
    switch (kind) {
      case TERMINAL:
        vesk_putchar(static_cast<unsigned char>(c));
        break;
      case UNBOUNDED:
        str[count] = c;
        break;
      case BOUNDED:
        // One byte is held back for the NUL. With size 4, "hello" stores h, e and l while count
        // still reaches 5; size 0 stores nothing.
        if (count + 1 < size) str[count] = c;
        break;
    }
    count++;
  }
  void put(const char *s) {
    while (*s) put(*s++);
  }
  void fill(char c, vesk_size_t n) {
    while (n--) put(c);
  }
  // The NUL is not counted. In the size 4 case count is 5, so it goes to str[3]. With size 0
  // nothing is written, so str may be null.
  void finish() {
    if (kind == UNBOUNDED)
      str[count] = 0;
    else if (kind == BOUNDED && size)
      str[count < size ? count : size - 1] = 0;
  }
};

// Widths beyond this are taken as this; nothing prints that wide.
constexpr vesk_size_t MAX_WIDTH = 1u << 20;

// Digits of V (with a leading minus when NEG) into BUF, NUL-terminated.
char *format_number(char *buf_end, uint64_t v, bool hex, bool neg) {
  // Digits come out lowest first, so they are written backwards from buf_end; the result points at
  // the first character, not at the start of the buffer.
  char *p = buf_end;
  *--p = 0;
  // The test comes after the first digit, so that 0 gives "0" and not an empty text.
  do {
    uint32_t digit;
    if (hex) {
      digit = static_cast<uint32_t>(v & 15);
      v >>= 4;
    } else {
      v = vesk_divmod64(v, 10, &digit);
    }
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  } while (v);
  if (neg) *--p = '-';
  return p;
}

// Takes codes of up to 31 bits, in at most six bytes, the range vesk_utf8_to_ucs4 reads back. For
// 0x20ac follow is 2, and the bytes are 0xe0 | 0x02, 0x80 | 0x02 and 0x80 | 0x2c, that is e2 82
// ac.
void put_utf8(sink &out, uint32_t code) {
  if (code >= 0x80000000u) {
    out.put('?');
    return;
  }
  int follow;
  uint8_t lead;
  if (code <= 0x7f) {
    out.put(static_cast<char>(code));
    return;
  } else if (code <= 0x7ff) {
    follow = 1, lead = 0xc0;
  } else if (code <= 0xffff) {
    follow = 2, lead = 0xe0;
  } else if (code <= 0x1fffff) {
    follow = 3, lead = 0xf0;
  } else if (code <= 0x3ffffff) {
    follow = 4, lead = 0xf8;
  } else {
    follow = 5, lead = 0xfc;
  }
  out.put(static_cast<char>(lead | (code >> (6 * follow))));
  for (int i = follow - 1; i >= 0; i--)
    out.put(static_cast<char>(0x80 | ((code >> (6 * i)) & 0x3f)));
}

// The parts of a directive are read in one fixed order: minus, zero, width, precision, l or ll,
// letter. The arguments must match, as the letter and the ll alone decide what va_arg fetches.
void format(sink &out, const char *fmt, va_list args) {
  while (*fmt) {
    char c = *fmt++;
    if (c != '%') {
      out.put(c);
      continue;
    }
    bool left = false;
    char fill = ' ';
    vesk_size_t width = 0;
    // The largest value means no limit, and a point without digits leaves it so. Only %s looks at
    // it.
    vesk_size_t precision = ~0u;
    int longs = 0;
    if (*fmt == '-') {
      left = true;
      fmt++;
    }
    // The zero is not skipped here: the width loop reads it as a leading digit, which adds
    // nothing.
    if (*fmt == '0') fill = '0';
    // The limit is tested before the multiplication, so width stays below 10 * MAX_WIDTH and
    // cannot overflow; the remaining digits are still consumed.
    for (; vesk_isdigit(*fmt); fmt++)
      if (width < MAX_WIDTH) width = width * 10 + (*fmt - '0');
    if (*fmt == '.') {
      fmt++;
      if (vesk_isdigit(*fmt)) {
        precision = 0;
        for (; vesk_isdigit(*fmt); fmt++)
          if (precision < MAX_WIDTH) precision = precision * 10 + (*fmt - '0');
      }
    }
    if (*fmt == 'l') {
      fmt++;
      longs = 1;
      if (*fmt == 'l') {
        fmt++;
        longs = 2;
      }
    }
    // A directive cut off by the end of the format prints nothing.
    if (!*fmt) break;
    c = *fmt++;

    auto pad_out = [&](const char *text, vesk_size_t len) {
      if (!left && width > len) out.fill(fill, width - len);
      for (vesk_size_t i = 0; i < len; i++) out.put(text[i]);
      if (left && width > len) out.fill(fill, width - len);
    };

    switch (c) {
      case 'd':
      case 'u':
      case 'x':
      case 'p': {
        uint64_t v;
        bool neg = false;
        if (c == 'd') {
          int64_t s = longs == 2 ? va_arg(args, long long) : va_arg(args, int);
          neg = s < 0;
          // Negated as unsigned, because the lowest int64_t has no positive counterpart.
          v = neg ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
        } else if (longs == 2) {
          v = va_arg(args, unsigned long long);
        } else if (c == 'p') {
          v = reinterpret_cast<uintptr_t>(va_arg(args, void *));
        } else {
          v = va_arg(args, unsigned int);
        }
        // The longest text is 20 digits and the NUL, or a minus, 19 digits and the NUL: 21 bytes
        // either way.
        char buf[24];
        const char *digits = format_number(buf + sizeof buf, v, c == 'x' || c == 'p', neg);
        if (c == 'p') out.put("0x");
        pad_out(digits, vesk_strlen(digits));
        break;
      }
      case 'c':
        out.put(static_cast<char>(va_arg(args, int)));
        break;
      case 'C':
        put_utf8(out, va_arg(args, uint32_t));
        break;
      case 's': {
        const char *s = va_arg(args, const char *);
        if (!s) {
          out.put("(null)");
          break;
        }
        // The precision is tested before the byte is read, so a text with a precision needs no NUL
        // within that length.
        vesk_size_t len = 0;
        while (len < precision && s[len]) len++;
        pad_out(s, len);
        break;
      }
      default:
        // This is how %% prints a percent sign. An unknown letter prints itself and takes no
        // argument.
        out.put(c);
        break;
    }
  }
  // Reached after a cut-off directive too, so the text is ended in either case.
  out.finish();
}

}  // namespace

int vesk_vsprintf(char *str, const char *fmt, va_list args) {
  sink out = {str ? sink::UNBOUNDED : sink::TERMINAL, str, 0, 0};
  format(out, fmt, args);
  if (!str && out.count) vesk_refresh();
  return static_cast<int>(out.count);
}

int vesk_sprintf(char *str, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vesk_vsprintf(str, fmt, args);
  va_end(args);
  return n;
}

// Returns the length of the full text, so a result of size or more means it was cut. A null str
// only measures.
int vesk_vsnprintf(char *str, vesk_size_t size, const char *fmt, va_list args) {
  sink out = {sink::BOUNDED, str, str ? size : 0, 0};
  format(out, fmt, args);
  return static_cast<int>(out.count);
}

int vesk_snprintf(char *str, vesk_size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vesk_vsnprintf(str, size, fmt, args);
  va_end(args);
  return n;
}

int vesk_vprintf(const char *fmt, va_list args) {
  sink out = {sink::TERMINAL, nullptr, 0, 0};
  format(out, fmt, args);
  vesk_refresh();
  return static_cast<int>(out.count);
}

int vesk_printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vesk_vprintf(fmt, args);
  va_end(args);
  return n;
}

int vesk_err_printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vesk_vprintf(fmt, args);
  va_end(args);
  return n;
}

char *vesk_xasprintf(const char *fmt, ...) {
  va_list args, again;
  va_start(args, fmt);
  // The measuring pass uses up args, so the second pass needs its own copy, made before the first
  // one starts.
  va_copy(again, args);
  int len = vesk_vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  // The extra byte is for the NUL, which the measured length leaves out. The caller owns the
  // result, which is null when there is no memory.
  auto *s = static_cast<char *>(vesk_malloc(static_cast<vesk_size_t>(len) + 1));
  if (s) vesk_vsnprintf(s, static_cast<vesk_size_t>(len) + 1, fmt, again);
  va_end(again);
  return s;
}
