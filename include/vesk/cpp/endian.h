// Endian-typed on-disk fields. Each is a byte array, so structs built from
// them are packed by construction and can be read from any address.
#pragma once

#include <stdint.h>

namespace vesk {

template <typename T, bool Big> struct endian_int {
  uint8_t b[sizeof(T)];

  constexpr T get() const {
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); i++) {
      unsigned idx = Big ? i : sizeof(T) - 1 - i;
      v = static_cast<T>((v << 8) | b[idx]);
    }
    return v;
  }
  constexpr void set(T v) {
    for (unsigned i = 0; i < sizeof(T); i++) {
      unsigned idx = Big ? sizeof(T) - 1 - i : i;
      b[idx] = static_cast<uint8_t>(v & 0xff);
      v = static_cast<T>(v >> 8);
    }
  }
  constexpr operator T() const { return get(); }
};

using le16 = endian_int<uint16_t, false>;
using le32 = endian_int<uint32_t, false>;
using le64 = endian_int<uint64_t, false>;
using be16 = endian_int<uint16_t, true>;
using be32 = endian_int<uint32_t, true>;
using be64 = endian_int<uint64_t, true>;
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);

}  // namespace vesk
