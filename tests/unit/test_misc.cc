// String, number, UTF and formatting functions.
#include <stdarg.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

using namespace std::string_literals;

namespace {

// Formats through vesk_vsprintf and also checks that the returned count equals the length of the
// text. The call has no size limit, so each expansion must fit 512 bytes with its terminator. A
// format that emits a NUL character would fail the length check.
std::string fmt(const char *f, ...) {
  char buf[512];
  va_list args;
  va_start(args, f);
  int n = vesk_vsprintf(buf, f, args);
  va_end(args);
  EXPECT_EQ(static_cast<size_t>(n), strlen(buf)) << f;
  return buf;
}

TEST(Format, Conversions) {
  EXPECT_EQ(fmt("%08x", 0x1f), "0000001f");
  EXPECT_EQ(fmt("%-5d|", 42), "42   |");
  // A null string argument prints as "(null)". The next case shows that the width is not applied
  // to it, as "%10s" adds no padding.
  EXPECT_EQ(fmt("%s", static_cast<const char *>(nullptr)), "(null)");
  EXPECT_EQ(fmt("%10s|", static_cast<const char *>(nullptr)), "(null)|");
  EXPECT_EQ(fmt("%.3s", "abcdef"), "abc");
  EXPECT_EQ(fmt("%lld", -1ll), "-1");
  EXPECT_EQ(fmt("%llx", 1ull << 40), "10000000000");
  EXPECT_EQ(fmt("%p", reinterpret_cast<void *>(0x1000)), "0x1000");
  EXPECT_EQ(fmt("%C", 0x20ac), "\xe2\x82\xac");
  // Zero fill goes in front of the finished text, sign included: "-42" is three characters, so
  // width 5 puts two zeros before the minus.
  EXPECT_EQ(fmt("%05d", -42), "00-42");
  EXPECT_EQ(fmt("%5d|", -42), "  -42|");
  EXPECT_EQ(fmt("%d %d %d", 0, 2147483647, -2147483647 - 1), "0 2147483647 -2147483648");
  EXPECT_EQ(fmt("%u", 4294967295u), "4294967295");
  EXPECT_EQ(fmt("%lu %lx", 7ul, 255ul), "7 ff");
  EXPECT_EQ(fmt("%llu", 18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(fmt("%lld", -9223372036854775807ll - 1), "-9223372036854775808");
  EXPECT_EQ(fmt("%x", 0xdeadbeefu), "deadbeef");
  EXPECT_EQ(fmt("%3x|%-3x|", 0xa, 0xb), "  a|b  |");
  // The "0x" of a pointer is written first and does not count towards the width. Here ten columns
  // hold seven spaces and "abc", and in the next case eight columns hold "00000abc".
  EXPECT_EQ(fmt("%10p|", reinterpret_cast<void *>(0xabc)), "0x       abc|");
  EXPECT_EQ(fmt("%08p", reinterpret_cast<void *>(0xabc)), "0x00000abc");
  EXPECT_EQ(fmt("%1d", 12345), "12345");
  // Precision has no effect on integers, so no leading zero is added.
  EXPECT_EQ(fmt("%.2d", 7), "7");
  // %c keeps only the low byte of its argument: 0x142 becomes 0x42, which is 'B'.
  EXPECT_EQ(fmt("%c%c", 'a', 0x142), "aB");
  EXPECT_EQ(fmt("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
  EXPECT_EQ(fmt("%05s", "ab"), "000ab");
  // A dot without digits sets no limit, while an explicit 0 prints nothing of the string.
  EXPECT_EQ(fmt("%.s|%.0s|", "abc", "abc"), "abc||");
  EXPECT_EQ(fmt("%.10s", "abc"), "abc");
  // An unknown conversion letter is printed as it stands, without its percent sign. This includes
  // X and i, which standard printf would treat as integer conversions.
  EXPECT_EQ(fmt("%%|%X|%i|%z", 1), "%|X|i|z");
  EXPECT_EQ(fmt("plain text"), "plain text");
}

// The rows sit on both sides of each change in length, from one byte up to the six-byte form. For
// example, 0x7ff is the last code of two bytes and 0x800 the first of three. Codes with bit 31 set
// do not fit the six-byte form and print as a question mark.
TEST(Format, Utf8Lengths) {
  struct {
    uint32_t code;
    const char *bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x1fffff, "\xf7\xbf\xbf\xbf"},
      {0x200000, "\xf8\x88\x80\x80\x80"},
      {0x3ffffff, "\xfb\xbf\xbf\xbf\xbf"},
      {0x4000000, "\xfc\x84\x80\x80\x80\x80"},
      {0x7fffffff, "\xfd\xbf\xbf\xbf\xbf\xbf"},
      {0x80000000u, "?"},
      {0xffffffffu, "?"},
  };
  for (auto &c : cases) EXPECT_EQ(fmt("%C", c.code), c.bytes) << std::hex << c.code;
}

TEST(Format, LoneTrailingPercent) {
  // Nothing is read past the end of the format; the directive prints nothing.
  char f[] = {'a', '%', 0, 'X', 0};
  // If the parser stepped over the terminator after the percent sign, the X stored behind it would
  // show up in the output.
  EXPECT_EQ(fmt(f), "a");
  // The format ends after the flags, width and length modifiers, before any conversion letter.
  EXPECT_EQ(fmt("b%-08ll"), "b");
}

TEST(Format, Snprintf) {
  char buf[8];
  memset(buf, 'Z', sizeof buf);
  // The return value is the full length, not the stored one: "hello-42" has 8 characters, while
  // size 5 leaves room for "hell" and the terminator. The 'Z' at index 5 proves that nothing is
  // written past the limit.
  EXPECT_EQ(vesk_snprintf(buf, 5, "%s-%d", "hello", 42), 8);
  EXPECT_STREQ(buf, "hell");
  EXPECT_EQ(buf[5], 'Z');
  EXPECT_EQ(vesk_snprintf(buf, sizeof buf, "%d", 7), 1);
  EXPECT_STREQ(buf, "7");
  buf[0] = 'Q';
  // With size 0 not even a terminator is stored, which is why a null buffer is accepted two lines
  // below. The count is still returned, so a caller can measure first and allocate afterwards.
  EXPECT_EQ(vesk_snprintf(buf, 0, "abc"), 3);
  EXPECT_EQ(buf[0], 'Q');
  EXPECT_EQ(vesk_snprintf(nullptr, 0, "%05d", 1), 5);
  EXPECT_EQ(vesk_snprintf(buf, 1, "abc"), 3);
  EXPECT_STREQ(buf, "");
}

TEST(Format, Xasprintf) {
  // The string comes from the heap and belongs to the caller. Comparing block counts, rather than
  // expecting zero, allows for blocks that other code holds.
  size_t before = harness::heap_allocated_blocks();
  char *s = vesk_xasprintf("%s/%s.mod", "(hd0,1)/boot", "normal");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "(hd0,1)/boot/normal.mod");
  vesk_free(s);
  EXPECT_EQ(harness::heap_allocated_blocks(), before);
}

class PrintfTest : public ::testing::Test {
 protected:
  // Terminal output is redirected before each test so that harness::output() can return it.
  void SetUp() override { harness::use_capture_terminal(); }
};

TEST_F(PrintfTest, GoesToTerminal) {
  // The count is in bytes, not characters: "x=5 " gives four, 0xe9 becomes two in UTF-8, and the
  // newline makes seven.
  EXPECT_EQ(vesk_printf("x=%d %C\n", 5, 0xe9), 7);
  EXPECT_EQ(harness::output(), "x=5 \xc3\xa9\n");
  harness::clear_output();
  EXPECT_EQ(vesk_err_printf("%s", "err"), 3);
  EXPECT_EQ(harness::output(), "err");
  harness::clear_output();
  // A null buffer sends vesk_sprintf to the terminal. This differs from vesk_snprintf, where null
  // with size 0 discards the text.
  EXPECT_EQ(vesk_sprintf(nullptr, "%d", 12), 2);
  EXPECT_EQ(harness::output(), "12");
}

// One conversion: text and base go in, and the result, the error code and the position of the end
// pointer are compared.
struct strtoul_case {
  const char *text;
  int base;
  unsigned long value;
  vesk_err_t err;
  int end;  // offset of end, or -1 when end must stay untouched
};

// With base 0 the prefix picks the base. Only a lowercase "0x" means hexadecimal, so "0X1F" stops
// at the X with value 0. After a leading zero the next digit decides: "08" is read as decimal 8,
// while "019" is octal and stops at the 9. A value just above 32 bits is clamped but still moves
// the end pointer. One that exceeds 64 bits as well leaves the pointer untouched.
TEST(Strtoul, Cases) {
  const strtoul_case cases[] = {
      {"0x1F", 0, 31, VESK_ERR_NONE, 4},
      {"0X1F", 0, 0, VESK_ERR_NONE, 1},
      {"017", 0, 15, VESK_ERR_NONE, 3},
      {"08", 0, 8, VESK_ERR_NONE, 2},
      {"019", 0, 1, VESK_ERR_NONE, 2},
      {"  42abc", 10, 42, VESK_ERR_NONE, 4},
      {"0x10", 10, 0, VESK_ERR_NONE, 1},
      {"0x10", 16, 16, VESK_ERR_NONE, 4},
      {"ff", 16, 255, VESK_ERR_NONE, 2},
      {"FFz", 16, 255, VESK_ERR_NONE, 2},
      {"zz", 36, 1295, VESK_ERR_NONE, 2},
      {"0", 0, 0, VESK_ERR_NONE, 1},
      {"\t\r\n 7", 0, 7, VESK_ERR_NONE, 5},
      {"4294967295", 0, 4294967295ul, VESK_ERR_NONE, 10},
      {"", 0, 0, VESK_ERR_BAD_NUMBER, -1},
      {"-1", 0, 0, VESK_ERR_BAD_NUMBER, -1},
      {"0x", 0, 0, VESK_ERR_BAD_NUMBER, -1},
      {"4294967296", 0, 0xfffffffful, VESK_ERR_OUT_OF_RANGE, 10},
      {"99999999999999999999999", 0, 0xfffffffful, VESK_ERR_OUT_OF_RANGE, -1},
  };
  for (const auto &c : cases) {
    // Cleared for each row so that the code checked below was set by this conversion and not by an
    // earlier row.
    vesk_errno = VESK_ERR_NONE;
    // Address 1 is a marker that no row's text can have, so an untouched end pointer can be told
    // from one that was set.
    char *end = reinterpret_cast<char *>(1);
    EXPECT_EQ(vesk_strtoul(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(vesk_errno, c.err) << c.text;
    char *want_end = c.end >= 0 ? const_cast<char *>(c.text) + c.end : reinterpret_cast<char *>(1);
    EXPECT_EQ(end, want_end) << c.text;
    const char *want_msg = c.err == VESK_ERR_BAD_NUMBER     ? "unrecognized number"
                           : c.err == VESK_ERR_OUT_OF_RANGE ? "overflow is detected"
                                                            : nullptr;
    // The message is compared only for failing rows; a successful conversion is not expected to
    // clear an older one.
    if (want_msg) {
      EXPECT_STREQ(vesk_errmsg, want_msg) << c.text;
    }
  }
  // The last rows fail on purpose, so the error is cleared before other tests run.
  vesk_errno = VESK_ERR_NONE;
}

// The largest value is also the result on overflow, so only vesk_errno tells the two apart. That
// is why it is checked after the conversions at the limit.
TEST(Strtoull, Limits) {
  vesk_errno = VESK_ERR_NONE;
  EXPECT_EQ(vesk_strtoull("18446744073709551615", nullptr, 10), ~0ull);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  EXPECT_EQ(vesk_strtoull("0xffffffffffffffff", nullptr, 0), ~0ull);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  char *end = nullptr;
  EXPECT_EQ(vesk_strtoull("18446744073709551616", &end, 10), ~0ull);
  EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "overflow is detected");
  // Overflow leaves the caller's end pointer as it was, here null.
  EXPECT_EQ(end, nullptr);
  vesk_errno = VESK_ERR_NONE;
  EXPECT_EQ(vesk_strtoull("1099511627776", nullptr, 0), 1ull << 40);
  // The leading 1 supplies one bit and the 21 sevens supply three each, which makes exactly 64
  // bits.
  EXPECT_EQ(vesk_strtoull("01777777777777777777777", nullptr, 0), ~0ull);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
}

// The divisor and remainder are 32 bits wide, but the quotient may need all 64, as in ~0 divided
// by 1.
TEST(Divmod64, Cases) {
  const struct {
    uint64_t n;
    uint32_t d;
  } cases[] = {
      {0, 1},
      {7, 2},
      {0xfffffffe, 3},
      {0xffffffff, 7},
      {1ull << 32, 10},
      {~0ull, 1},
      {~0ull, 0xffffffff},
      {0x123456789abcdefull, 1000},
      {~0ull, 10},
      {0x8000000000000000ull, 0x80000001u},
      // Around 2^32, where the 32-bit path ends.
      {0xffffffff, 1},
      {0xffffffff, 0xffffffff},
      {1ull << 32, 3},
      {(1ull << 32) + 1, 0xffffffff},
      {0xfffffffe00000001ull, 0xffffffff},  // (2^32 - 1)^2
      // The high word below, equal to and above the divisor.
      {0x12345678ull << 32 | 0xffffffff, 0x12345679},
      {0x12345678ull << 32, 0x12345678},
      {0x12345678ull << 32 | 0x9abcdef0, 0x1235},
      {0xfffffffbull * 0x12345678 + 0xfffffffa, 0xfffffffb},  // largest remainder
      // Powers of two.
      {~0ull, 2},
      {~0ull, 1u << 31},
      {0x123456789abcdefull, 4096},
      {0xffffffff, 1u << 31},
      {(1ull << 32) | 0x1ff, 512},
  };
  // Plain shift-and-subtract as the reference: in this binary the `/' and
  // `%' of 64-bit values would call the code under test.
  auto reference = [](uint64_t n, uint32_t d, uint64_t *rem) {
    // Long division in binary, from the top bit down. Before each step r is below d, so after the
    // shift it is below 2 * d and one subtraction is enough. The shifted value can need 33 bits,
    // hence the 64-bit r. For 7 / 2 this ends with q = 3 and r = 1.
    uint64_t q = 0, r = 0;
    for (int i = 63; i >= 0; i--) {
      r = r << 1 | ((n >> i) & 1);
      if (r >= d) {
        r -= d;
        q |= 1ull << i;
      }
    }
    *rem = r;
    return q;
  };
  for (auto &c : cases) {
    uint64_t want_r;
    uint64_t want_q = reference(c.n, c.d, &want_r);
    // A preset value, to show whether the remainder was really stored.
    uint32_t r = 12345;
    EXPECT_EQ(vesk_divmod64(c.n, c.d, &r), want_q) << c.n << "/" << c.d;
    EXPECT_EQ(r, want_r) << c.n << "%" << c.d;
    // The remainder pointer may be null when only the quotient is wanted.
    EXPECT_EQ(vesk_divmod64(c.n, c.d, nullptr), want_q);
  }
}

TEST(Strings, CopyAndCompare) {
  char buf[32];
  // The result points at the new terminator, so another copy can continue from there.
  EXPECT_EQ(vesk_stpcpy(buf, "abc"), buf + 3);
  EXPECT_STREQ(vesk_strcat(buf, "de"), "abcde");
  // The limit counts the characters taken from the source; the terminator is added on top of it.
  EXPECT_STREQ(vesk_strncat(buf, "fghij", 2), "abcdefg");
  EXPECT_EQ(vesk_strlen(buf), 7u);

  memset(buf, 'X', sizeof buf);
  vesk_strncpy(buf, "hello", 3);  // no terminator when the source is longer
  EXPECT_EQ(std::string(buf, 4), "helX");
  vesk_strncpy(buf, "hi", 10);  // never pads
  // The s suffix gives the expected string its full four characters; a plain literal would end at
  // the embedded NUL.
  EXPECT_EQ(std::string(buf, 4), "hi\0X"s);

  EXPECT_EQ(vesk_strcmp("abc", "abc"), 0);
  EXPECT_LT(vesk_strcmp("abc", "abd"), 0);
  EXPECT_GT(vesk_strcmp("abc", "ab"), 0);
  // As a signed character 0xe9 is -23, which sorts before 'b' at 98. An unsigned comparison would
  // reverse the result.
  EXPECT_LT(vesk_strcmp("a\xe9", "ab"), 0);  // characters are signed
  EXPECT_LT(vesk_memcmp("\x80", "\x01", 1), 0);
  EXPECT_GT(memcmp("\x80", "\x01", 1), 0);  // the C function stays unsigned
  EXPECT_EQ(vesk_strncmp("abcd", "abce", 3), 0);
  EXPECT_LT(vesk_strncmp("abcd", "abce", 4), 0);
  EXPECT_EQ(vesk_strncmp("x", "y", 0), 0);
  EXPECT_EQ(vesk_strcasecmp("HeLLo", "hello"), 0);
  EXPECT_LT(vesk_strcasecmp("A", "b"), 0);
  EXPECT_EQ(vesk_strncasecmp("ABCx", "abcy", 3), 0);
  EXPECT_NE(vesk_strncasecmp("ABCx", "abcy", 4), 0);

  const char *s = "a/b/c";
  EXPECT_EQ(vesk_strchr(s, '/'), s + 1);
  EXPECT_EQ(vesk_strrchr(s, '/'), s + 3);
  // Searching for the terminator finds nothing, unlike strchr in C, which returns a pointer to it.
  EXPECT_EQ(vesk_strchr(s, 0), nullptr);
  EXPECT_EQ(vesk_strrchr(s, 'z'), nullptr);
  EXPECT_EQ(vesk_strstr(s, "b/c"), s + 2);
  EXPECT_EQ(vesk_strstr(s, ""), s);
  // The needle matches the last character and then meets the end of the string, where the search
  // must stop.
  EXPECT_EQ(vesk_strstr(s, "c/"), nullptr);
  EXPECT_EQ(vesk_tolower('Q'), 'q');
  // '[' directly follows 'Z' in ASCII, so this guards the upper end of the range that is
  // converted.
  EXPECT_EQ(vesk_tolower('['), '[');
}

TEST(Strings, DupAndClasses) {
  size_t before = harness::heap_allocated_blocks();
  char *a = vesk_strdup("hello");
  char *b = vesk_strndup("hello", 3);
  // The length is an upper limit: a shorter source ends the copy at its own terminator.
  char *c = vesk_strndup("hi", 10);
  EXPECT_STREQ(a, "hello");
  EXPECT_STREQ(b, "hel");
  EXPECT_STREQ(c, "hi");
  vesk_free(a);
  vesk_free(b);
  vesk_free(c);
  EXPECT_EQ(harness::heap_allocated_blocks(), before);

  // The range starts at -128 because plain characters are signed here, so bytes from 0x80 up reach
  // these functions as negative values.
  for (int ch = -128; ch < 256; ch++) {
    bool space = ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t';
    // Comparing with a bool means that a match must return exactly 1, not just some nonzero value.
    EXPECT_EQ(vesk_isspace(ch), space) << ch;
    EXPECT_EQ(vesk_iswordseparator(ch), space || ch == ',' || ch == ';' || ch == '|' || ch == '&');
    EXPECT_EQ(vesk_isprint(ch), ch >= 0x20 && ch <= 0x7e);
    EXPECT_EQ(vesk_isgraph(ch), ch >= 0x21 && ch <= 0x7e);
    EXPECT_EQ(vesk_isdigit(ch), ch >= '0' && ch <= '9');
    EXPECT_EQ(vesk_isalpha(ch), (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
  }
}

TEST(Memory, OverlappingMoves) {
  // Through pointers, so that the compiler cannot assume memcpy's areas are
  // disjoint; the kernel's memcpy copies overlapping areas correctly.
  void *(*volatile copies[])(void *, const void *, size_t) = {memcpy, memmove};
  // Copies by way of a temporary buffer, so overlap cannot affect the expected result.
  auto reference = [](unsigned char *d, const unsigned char *s, size_t n) {
    std::vector<unsigned char> tmp(s, s + n);
    for (size_t i = 0; i < n; i++) d[i] = tmp[i];
  };
  // Lengths with every word tail, shifts that overlap inside one word and
  // ones far enough that the areas are disjoint.
  constexpr size_t SIZE = 144;  // room for the largest offset + shift + length
  for (auto copy : copies) {
    for (size_t len : {1u, 2u, 3u, 4u, 30u, 61u}) {
      for (size_t off : {0u, 1u, 3u, 4u, 5u, 9u}) {
        for (size_t shift : {1u, 2u, 4u, 7u, 16u, 61u}) {
          for (int dir = 0; dir < 2; dir++) {
            unsigned char ref[SIZE], buf[SIZE];
            // Multiplying by the odd number 7 gives all 144 bytes different values, so a byte that
            // lands in the wrong place cannot go unnoticed.
            for (size_t i = 0; i < SIZE; i++)
              ref[i] = buf[i] = static_cast<unsigned char>(i * 7 + 1);
            // With dir 1 the destination lies above the source, where overlapping data must be
            // copied from the end down. With dir 0 it lies below, and copying upwards is right.
            size_t d = dir ? off + shift : off, s = dir ? off : off + shift;
            reference(ref + d, ref + s, len);
            copy(buf + d, buf + s, len);
            // Whole buffers are compared, so a stray write outside the moved range fails too.
            EXPECT_EQ(std::vector<unsigned char>(ref, ref + SIZE),
                      std::vector<unsigned char>(buf, buf + SIZE))
                << len << " " << off << " " << shift << " " << dir;
            // The previous copy changed the buffer, so the pattern is restored before the next
            // function runs on it.
            for (size_t i = 0; i < SIZE; i++) buf[i] = static_cast<unsigned char>(i * 7 + 1);
            vesk_memmove(buf + d, buf + s, len);
            EXPECT_EQ(std::vector<unsigned char>(ref, ref + SIZE),
                      std::vector<unsigned char>(buf, buf + SIZE));
            // A downward copy leaves the direction flag clear for the caller.
            uint32_t flags;
            // Reads the x86 flags register through the stack. The calling convention requires bit
            // 0x400 to be clear, since compiled code relies on string instructions running
            // upwards.
            asm volatile("pushfl; popl %0" : "=r"(flags));
            EXPECT_EQ(flags & 0x400, 0u);
          }
        }
      }
    }
  }
  // Fills touch exactly their bytes, at every alignment.
  for (size_t off = 0; off < 4; off++) {
    for (size_t len : {0u, 1u, 3u, 4u, 5u, 37u}) {
      unsigned char area[48];
      memset(area, 0x11, sizeof area);
      // Only the low byte of the fill value counts: 0x2ee fills with 0xee.
      vesk_memset(area + off, 0x2ee, len);
      for (size_t i = 0; i < sizeof area; i++)
        EXPECT_EQ(area[i], i >= off && i < off + len ? 0xee : 0x11)
            << off << " " << len << " " << i;
    }
  }
  // Nineteen bytes are four whole words and a tail of three.
  unsigned char buf[19];
  vesk_memset(buf, 0x1ab, sizeof buf);
  for (unsigned char b : buf) EXPECT_EQ(b, 0xab);
}

// A surrogate pair joins into one code: 0xd83d and 0xde00 give 0x10000 + (0x3d << 10) + 0x200 =
// 0x1f600. A high surrogate at the very end of the input produces no output at all.
TEST(Utf16, ToUtf8) {
  const struct {
    std::vector<uint16_t> in;
    std::string out;
  } cases[] = {
      {{'a', 0x7f}, "a\x7f"},
      {{0xe9, 0x7ff}, "\xc3\xa9\xdf\xbf"},
      {{0x20ac, 0xffff}, "\xe2\x82\xac\xef\xbf\xbf"},
      {{0xd83d, 0xde00}, "\xf0\x9f\x98\x80"},
      {{0xdbff, 0xdfff}, "\xf4\x8f\xbf\xbf"},
      {{0xd83d, 'x', 'y'}, "?y"},  // the unit after a lone high surrogate is dropped
      {{0xde00, 'z'}, "?z"},
      {{'a', 0xd83d}, "a"},
      {{}, ""},
  };
  for (auto &c : cases) {
    uint8_t buf[32];
    uint8_t *end = vesk_utf16_to_utf8(buf, c.in.data(), static_cast<vesk_size_t>(c.in.size()));
    // The length comes from the returned end pointer, so the result does not depend on a
    // terminator in the buffer.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), end - buf), c.out);
  }
}

TEST(Utf8, ToUcs4) {
  // The largest size value sets no practical limit, so the source must end with a NUL.
  const vesk_size_t ALL = static_cast<vesk_size_t>(-1);
  const struct {
    std::string in;
    vesk_size_t srcsize;
    vesk_size_t destsize;
    // The number of codes stored, or -1 when the input is malformed.
    int count;
    std::vector<uint32_t> out;
    // Bytes read, including a NUL that ended the input: the first row takes 1 + 2 + 3 + 4 bytes
    // and the terminator, 11 in all.
    size_t consumed;
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ALL, 16, 4, {'a', 0xe9, 0x20ac, 0x1f600}, 11},
      {"ab\0cd"s, 5, 16, 2, {'a', 'b'}, 3},  // NUL ends it and is consumed
      {"abc", 2, 16, 2, {'a', 'b'}, 2},      // size limit
      {"abc", ALL, 2, 2, {'a', 'b'}, 2},     // destination limit
      {"a\xe2\x82", 3, 16, 1, {'a'}, 3},     // cut-off sequence dropped
      {"\xc3\x28", ALL, 16, -1, {}, 0},      // bad continuation
      {"\x80", ALL, 16, -1, {}, 0},          // stray continuation
      {"\xfe", ALL, 16, -1, {}, 0},
      {"\xc0\x80", ALL, 16, 1, {0}, 3},  // overlong forms are accepted
      {"\xfd\xbf\xbf\xbf\xbf\xbf", ALL, 16, 1, {0x7fffffff}, 7},
  };
  for (auto &c : cases) {
    uint32_t out[16] = {};
    const auto *src = reinterpret_cast<const uint8_t *>(c.in.data());
    const uint8_t *end = nullptr;
    int n = vesk_utf8_to_ucs4(out, c.destsize, src, c.srcsize, &end);
    EXPECT_EQ(n, c.count) << c.in;
    // For malformed input the end pointer is set to the start of the source instead of staying
    // null, and the output is not examined.
    if (n < 0) {
      EXPECT_EQ(end, src);
      continue;
    }
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.out) << c.in;
    EXPECT_EQ(static_cast<size_t>(end - src), c.consumed) << c.in;
  }
}

// A match must be a whole word, bounded by separators or by the ends of the string. An empty
// needle matches nothing.
TEST(Strword, Cases) {
  const struct {
    const char *haystack, *needle;
    int found;
  } cases[] = {
      {"modules,partition", "partition", 1},
      {" partition ", "partition", 1},
      {"partitions", "partition", 0},
      {"part", "partition", 0},
      {"modules,partition", "part", 0},
      {"a|b;c&d\te", "d", 1},
      {"a|b;c&d\te", "e", 1},
      {"all", "all", 1},
      {"allx", "all", 0},
      {"x all", "all", 1},
      {"abc", "", 0},
      {"", "abc", 0},
      {"abc def", "def ghi", 1},  // the needle ends at its first separator
  };
  for (auto &c : cases)
    EXPECT_EQ(vesk_strword(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
}

// On a 32-bit target, 64-bit division is done by calls to runtime helper functions, which the
// plain operators below exercise. Signed results round towards zero, so -7 / 2 is -3 with
// remainder -1. INT64_MIN is not paired with -1, because that quotient does not fit and the
// division is undefined.
TEST(CompilerRt, Division) {
  const struct {
    int64_t n, d;
  } cases[] = {
      {7, 2},          {-7, 2},
      {7, -2},         {-7, -2},
      {0, 5},          {INT64_MIN, 1},
      {INT64_MIN, -3}, {INT64_MAX, 0x100000001ll},
      {1ll << 62, 3},  {-(1ll << 40) - 5, 1ll << 33},
  };
  // volatile keeps the compiler from folding the divisions.
  for (auto &c : cases) {
    volatile int64_t n = c.n, d = c.d;
    EXPECT_EQ(n / d, c.n / c.d);
    EXPECT_EQ(n % d, c.n % c.d);
  }
  // Several divisors here are wider than 32 bits, which the interface of vesk_divmod64 cannot
  // take. In some rows the divisor exceeds the dividend, so the quotient is 0 and the remainder is
  // the dividend itself.
  const struct {
    uint64_t n, d;
  } ucases[] = {
      {~0ull, 1},
      {~0ull, ~0ull},
      {~0ull - 1, ~0ull},
      {~0ull, 0x8000000000000001ull},
      {0x123456789abcdef0ull, 0x100000000ull},
      {0x123456789abcdef0ull, 0xfedcba987ull},
      {5, 0x100000000ull},
      {1000000007ull * 998244353ull, 998244353ull},
  };
  for (auto &c : ucases) {
    volatile uint64_t n = c.n, d = c.d;
    EXPECT_EQ(n / d, c.n / c.d) << c.n << "/" << c.d;
    EXPECT_EQ(n % d, c.n % c.d) << c.n << "%" << c.d;
  }
}

}  // namespace
