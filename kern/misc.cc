// Byte and string operations, character classes, number parsing and
// 64-bit division.
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// String instructions: `rep movsl`/`rep stosl` for the words, `rep movsb`/
// `rep stosb` for the 0-3 bytes left, at any alignment. There are no copy
// loops here for gcc to turn back into calls to memmove (the build also has
// -fno-tree-loop-distribute-patterns for the loops elsewhere).
void *copy_bytes(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  auto *s = static_cast<const unsigned char *>(src);
  if (d == s || n == 0) return dest;
  size_t words = n >> 2, tail = n & 3;
  if (d < s || d >= s + n) {
    // Upwards; rep movs is exact for any overlap with DEST below SRC.
    asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(tail) : : "memory");
  } else {
    // DEST overlaps the top of SRC: downwards from the last byte, the tail
    // first, then the words below it. The direction flag is clear again
    // before anything else runs, as the ABI wants.
    d += n - 1;
    s += n - 1;
    // movsl addresses a word by its lowest byte, hence the step back by 3. For n = 7 the pointers
    // start at byte 6, movsb moves bytes 6, 5 and 4 and leaves them at 3, and the subtraction
    // lands on 0, where the one word begins.
    asm volatile(
        "std\n\t"
        "rep movsb\n\t"
        "subl $3, %%esi\n\t"
        "subl $3, %%edi\n\t"
        "movl %[words], %%ecx\n\t"
        "rep movsl\n\t"
        "cld"
        : "+D"(d), "+S"(s), "+c"(tail)
        : [words] "r"(words)
        : "memory", "cc");
  }
  return dest;
}

void *fill_bytes(void *s, int c, size_t n) {
  auto *p = static_cast<unsigned char *>(s);
  uint32_t w = static_cast<unsigned char>(c) * 0x01010101u;
  size_t words = n >> 2, tail = n & 3;
  asm volatile("rep stosl" : "+D"(p), "+c"(words) : "a"(w) : "memory");
  asm volatile("rep stosb" : "+D"(p), "+c"(tail) : "a"(w) : "memory");
  return s;
}

// Fixes bytes as signed whatever plain char is, so 0x80 counts as -128 and sorts below every ASCII
// character.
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

// Bytes compare as signed, unlike in memcmp: 0xff against 0x01 gives -2 here and 254 there.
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

// Stops after a NUL or after C bytes, with no padding. For "abcd" and C = 4 no NUL is written; C
// of zero or less writes nothing.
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

// C limits the characters taken from SRC, not the size of DEST, which must hold its old text, up
// to C more characters and the NUL.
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
  // Steps over at most n - 1 equal pairs and leaves the last one to the return. With n = 2, "abX"
  // and "abY" stop on the two b's and give 0.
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
  // The NUL itself is not searched, so C = 0 gives null, unlike the standard strchr.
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
  // The bound is tested before the character, so S needs no NUL within its first n bytes.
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
    uint32_t q = n32 / d, rem = n32 % d;  // one divl
    if (r) *r = rem;
    return q;
  }
  if (d == 0) {
    // No trap for a wide N: what shift-and-subtract gives, every quotient
    // bit set and N's low word left over.
    if (r) *r = static_cast<uint32_t>(n);
    return ~0ull;
  }
  // Zero would pass this test too, and __builtin_ctz(0) is undefined, so D = 0 has to be dealt
  // with before it. For D = 8 the remainder is N & 7 and the quotient N >> 3.
  if ((d & (d - 1)) == 0) {
    if (r) *r = static_cast<uint32_t>(n) & (d - 1);
    return n >> __builtin_ctz(d);
  }
  // Long division in two 32-bit steps: the high word's remainder is below D,
  // so the second divl's quotient fits in 32 bits.
  auto hi = static_cast<uint32_t>(n >> 32), lo = static_cast<uint32_t>(n);
  uint32_t q_hi = hi / d, q_lo, rem;
  // For N = 0x700000005 and D = 3, the high word gives quotient 2 and remainder 1; divl then
  // divides 0x100000005 by 3, giving 0x55555557 and remainder 0.
  asm("divl %[d]" : "=a"(q_lo), "=d"(rem) : "a"(lo), "d"(hi % d), [d] "rm"(d) : "cc");
  if (r) *r = rem;
  return static_cast<uint64_t>(q_hi) << 32 | q_lo;
}

unsigned long long vesk_strtoull(const char *str, char **end, int base) {
  while (vesk_isspace(*str)) str++;
  // Only a lower-case x makes the prefix: "0X1f" with base 0 reads as decimal 0 and stops at the
  // X.
  if (str[0] == '0' && str[1] == 'x' && (base == 0 || base == 16)) {
    base = 16;
    str += 2;
  } else if (base == 0) {
    // A leading 0 means octal only before an octal digit: "017" is 15, while "0" and "08" are read
    // as decimal.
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
    // Checked before multiplying, since a wrapped product could not be recognised afterwards. In
    // base 10 the largest value that may still take a digit is 1844674407370955161 for digits 0 to
    // 5, and one less for 6 to 9.
    if (value > vesk_divmod64(~0ull - digit, static_cast<uint32_t>(base), nullptr)) {
      vesk_error(VESK_ERR_OUT_OF_RANGE, "overflow is detected");
      // END stays unset on both error returns. All ones is also a valid result, so the value alone
      // does not show an overflow.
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
  // Parsing in 64 bits lets 0x100000000 be caught below, with END already set. A 64-bit overflow
  // returns all ones, so it takes the same branch and ends as 0xffffffff.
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
    // A match needs both words to end together: "foo" is not found in "foobar", nor "foobar" in
    // "foo". NEEDLE also ends at its first separator, and an empty one matches nothing.
    const char *n = needle;
    while (*haystack && !sep(*haystack) && *haystack == *n) haystack++, n++;
    if ((!*haystack || sep(*haystack)) && (!*n || sep(*n))) return 1;
    while (*haystack && !sep(*haystack)) haystack++;
    while (sep(*haystack)) haystack++;
  }
  return 0;
}
