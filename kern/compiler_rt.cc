// 64-bit division helpers that gcc calls on i386 for `/' and `%' on 64-bit
// operands. Shift-and-subtract, one quotient bit per step.
#include <vesk/misc.h>

namespace {

uint64_t udivmod(uint64_t n, uint64_t d, uint64_t *rem) {
  if ((d >> 32) == 0) {
    uint32_t r32;
    uint64_t q = vesk_divmod64(n, static_cast<uint32_t>(d), &r32);
    if (rem) *rem = r32;
    return q;
  }
  uint64_t q = 0, r = 0;
  for (int i = 63; i >= 0; i--) {
    // With d above 2^63 the shifted remainder can need 65 bits.
    bool carry = (r >> 63) != 0;
    r = (r << 1) | ((n >> i) & 1);
    if (carry || r >= d) {
      r -= d;
      q |= 1ull << i;
    }
  }
  if (rem) *rem = r;
  return q;
}

inline uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : v; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint64_t __udivdi3(uint64_t n, uint64_t d) {
  return udivmod(n, d, nullptr);
}

__attribute__((visibility("default"))) uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  udivmod(n, d, &r);
  return r;
}

__attribute__((visibility("default"))) int64_t __divdi3(int64_t n, int64_t d) {
  uint64_t q = udivmod(magnitude(n), magnitude(d), nullptr);
  return static_cast<int64_t>((n < 0) != (d < 0) ? 0 - q : q);
}

__attribute__((visibility("default"))) int64_t __moddi3(int64_t n, int64_t d) {
  uint64_t r;
  udivmod(magnitude(n), magnitude(d), &r);
  return static_cast<int64_t>(n < 0 ? 0 - r : r);
}

}  // extern "C"
