// Byte and string operations, character classes, number parsing and
// 64-bit division.
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

typedef uint32_t __attribute__((may_alias)) word_t;

// Both copy directions in one place; the build keeps gcc from turning these
// loops back into calls to memmove (-fno-tree-loop-distribute-patterns).
void *copy_bytes(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  auto *s = static_cast<const unsigned char *>(src);
  if (d == s || n == 0) return dest;
  bool words = ((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 3) == 0;
  if (d < s) {
    if (words && static_cast<size_t>(s - d) >= sizeof(word_t)) {
      for (; n >= sizeof(word_t); n -= sizeof(word_t), d += sizeof(word_t), s += sizeof(word_t))
        *reinterpret_cast<word_t *>(d) = *reinterpret_cast<const word_t *>(s);
    }
    while (n--) *d++ = *s++;
  } else {
    d += n;
    s += n;
    if (words && static_cast<size_t>(d - s) >= sizeof(word_t)) {
      for (; n >= sizeof(word_t); n -= sizeof(word_t)) {
        d -= sizeof(word_t);
        s -= sizeof(word_t);
        *reinterpret_cast<word_t *>(d) = *reinterpret_cast<const word_t *>(s);
      }
    }
    while (n--) *--d = *--s;
  }
  return dest;
}

void *fill_bytes(void *s, int c, size_t n) {
  auto *p = static_cast<unsigned char *>(s);
  auto b = static_cast<unsigned char>(c);
  if ((reinterpret_cast<uintptr_t>(p) & 3) == 0) {
    word_t w = b * 0x01010101u;
    for (; n >= sizeof(word_t); n -= sizeof(word_t), p += sizeof(word_t))
      *reinterpret_cast<word_t *>(p) = w;
  }
  while (n--) *p++ = b;
  return s;
}

inline int sc(char c) { return static_cast<signed char>(c); }

}  // namespace

extern "C" {

void *memmove(void *dest, const void *src, size_t n) { return copy_bytes(dest, src, n); }
void *memcpy(void *dest, const void *src, size_t n) { return copy_bytes(dest, src, n); }
void *memset(void *s, int c, size_t n) { return fill_bytes(s, c, n); }

// Compiler-generated calls expect the C meaning: bytes compare unsigned.
int memcmp(const void *s1, const void *s2, size_t n) {
  auto *a = static_cast<const unsigned char *>(s1);
  auto *b = static_cast<const unsigned char *>(s2);
  for (; n; n--, a++, b++)
    if (*a != *b) return *a - *b;
  return 0;
}

}  // extern "C"

void *vesk_memmove(void *dest, const void *src, vesk_size_t n) { return copy_bytes(dest, src, n); }
void *vesk_memset(void *s, int c, vesk_size_t n) { return fill_bytes(s, c, n); }

int vesk_memcmp(const void *s1, const void *s2, vesk_size_t n) {
  auto *a = static_cast<const char *>(s1);
  auto *b = static_cast<const char *>(s2);
  for (; n; n--, a++, b++)
    if (*a != *b) return sc(*a) - sc(*b);
  return 0;
}

vesk_size_t vesk_strlen(const char *s) {
  const char *p = s;
  while (*p) p++;
  return static_cast<vesk_size_t>(p - s);
}

char *vesk_strcpy(char *dest, const char *src) {
  vesk_stpcpy(dest, src);
  return dest;
}

char *vesk_stpcpy(char *dest, const char *src) {
  while ((*dest = *src++) != 0) dest++;
  return dest;
}

char *vesk_strncpy(char *dest, const char *src, int c) {
  char *p = dest;
  for (; c > 0; c--)
    if ((*p++ = *src++) == 0) break;
  return dest;
}

char *vesk_strcat(char *dest, const char *src) {
  vesk_strcpy(dest + vesk_strlen(dest), src);
  return dest;
}

char *vesk_strncat(char *dest, const char *src, int c) {
  char *p = dest + vesk_strlen(dest);
  for (; c > 0 && *src; c--) *p++ = *src++;
  *p = 0;
  return dest;
}

int vesk_strcmp(const char *s1, const char *s2) {
  for (; *s1 && *s1 == *s2; s1++, s2++) {
  }
  return sc(*s1) - sc(*s2);
}

int vesk_strncmp(const char *s1, const char *s2, vesk_size_t n) {
  if (n == 0) return 0;
  for (; --n && *s1 && *s1 == *s2; s1++, s2++) {
  }
  return sc(*s1) - sc(*s2);
}

int vesk_strcasecmp(const char *s1, const char *s2) {
  for (; *s1 && vesk_tolower(*s1) == vesk_tolower(*s2); s1++, s2++) {
  }
  return sc(static_cast<char>(vesk_tolower(*s1))) - sc(static_cast<char>(vesk_tolower(*s2)));
}

int vesk_strncasecmp(const char *s1, const char *s2, vesk_size_t n) {
  if (n == 0) return 0;
  for (; --n && *s1 && vesk_tolower(*s1) == vesk_tolower(*s2); s1++, s2++) {
  }
  return sc(static_cast<char>(vesk_tolower(*s1))) - sc(static_cast<char>(vesk_tolower(*s2)));
}

char *vesk_strchr(const char *s, int c) {
  for (; *s; s++)
    if (*s == static_cast<char>(c)) return const_cast<char *>(s);
  return nullptr;
}

char *vesk_strrchr(const char *s, int c) {
  const char *found = nullptr;
  for (; *s; s++)
    if (*s == static_cast<char>(c)) found = s;
  return const_cast<char *>(found);
}

char *vesk_strstr(const char *haystack, const char *needle) {
  if (!*needle) return const_cast<char *>(haystack);
  for (; *haystack; haystack++) {
    const char *h = haystack, *n = needle;
    while (*n && *h == *n) h++, n++;
    if (!*n) return const_cast<char *>(haystack);
  }
  return nullptr;
}

char *vesk_strdup(const char *s) {
  vesk_size_t len = vesk_strlen(s) + 1;
  auto *p = static_cast<char *>(vesk_malloc(len));
  if (!p) return nullptr;
  return static_cast<char *>(vesk_memmove(p, s, len));
}

char *vesk_strndup(const char *s, vesk_size_t n) {
  vesk_size_t len = 0;
  while (len < n && s[len]) len++;
  auto *p = static_cast<char *>(vesk_malloc(len + 1));
  if (!p) return nullptr;
  vesk_memmove(p, s, len);
  p[len] = 0;
  return p;
}

int vesk_tolower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

int vesk_isspace(int c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }
int vesk_iswordseparator(int c) {
  return vesk_isspace(c) || c == ',' || c == ';' || c == '|' || c == '&';
}
int vesk_isprint(int c) { return c >= 0x20 && c <= 0x7e; }
int vesk_isgraph(int c) { return c >= 0x21 && c <= 0x7e; }
int vesk_isalpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int vesk_isdigit(int c) { return c >= '0' && c <= '9'; }

uint64_t vesk_divmod64(uint64_t n, uint32_t d, uint32_t *r) {
  if (n < 0xffffffffu) {
    auto n32 = static_cast<uint32_t>(n);
    if (r) *r = n32 % d;
    return n32 / d;
  }
  // One quotient bit per step; the remainder stays below 2 * d < 2^33.
  uint64_t q = 0, rem = 0;
  for (int i = 63; i >= 0; i--) {
    rem = (rem << 1) | ((n >> i) & 1);
    if (rem >= d) {
      rem -= d;
      q |= 1ull << i;
    }
  }
  if (r) *r = static_cast<uint32_t>(rem);
  return q;
}

unsigned long long vesk_strtoull(const char *str, char **end, int base) {
  while (vesk_isspace(*str)) str++;
  if (str[0] == '0' && str[1] == 'x' && (base == 0 || base == 16)) {
    base = 16;
    str += 2;
  } else if (base == 0) {
    base = str[0] == '0' && str[1] >= '0' && str[1] <= '7' ? 8 : 10;
  }
  unsigned long long value = 0;
  bool any = false;
  for (;; str++) {
    int c = vesk_tolower(*str);
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 10;
    else
      break;
    if (digit >= base) break;
    if (value > vesk_divmod64(~0ull - digit, static_cast<uint32_t>(base), nullptr)) {
      vesk_error(VESK_ERR_OUT_OF_RANGE, "overflow is detected");
      return ~0ull;
    }
    value = value * static_cast<uint32_t>(base) + digit;
    any = true;
  }
  if (!any) {
    vesk_error(VESK_ERR_BAD_NUMBER, "unrecognized number");
    return 0;
  }
  if (end) *end = const_cast<char *>(str);
  return value;
}

unsigned long vesk_strtoul(const char *str, char **end, int base) {
  unsigned long long v = vesk_strtoull(str, end, base);
  if (v > 0xffffffffull) {
    vesk_error(VESK_ERR_OUT_OF_RANGE, "overflow is detected");
    return 0xffffffffu;
  }
  return static_cast<unsigned long>(v);
}

int vesk_strword(const char *haystack, const char *needle) {
  auto sep = [](char c) { return vesk_iswordseparator(c) != 0; };
  while (sep(*haystack)) haystack++;
  while (*haystack) {
    const char *n = needle;
    while (*haystack && !sep(*haystack) && *haystack == *n) haystack++, n++;
    if ((!*haystack || sep(*haystack)) && (!*n || sep(*n))) return 1;
    while (*haystack && !sep(*haystack)) haystack++;
    while (sep(*haystack)) haystack++;
  }
  return 0;
}
