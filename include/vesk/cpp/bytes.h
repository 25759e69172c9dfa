// A bounds-checked read-only view of outside data (disk blocks, images,
// module objects). Reads copy into locals, so alignment never matters.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vesk {

class bytes {
 public:
  bytes() = default;
  bytes(const void *data, size_t size) : m_data(static_cast<const uint8_t *>(data)), m_size(size) {}

  const uint8_t *data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

  // True when [off, off+len) lies inside the view (overflow-safe).
  bool contains(size_t off, size_t len) const { return off <= m_size && len <= m_size - off; }

  // The sub-view [off, off+len), or an empty view when out of range.
  bytes subspan(size_t off, size_t len) const {
    return contains(off, len) ? bytes(m_data + off, len) : bytes();
  }
  bytes subspan(size_t off) const { return off <= m_size ? bytes(m_data + off, m_size - off) : bytes(); }

  // Copies a T from OFF into OUT; false (OUT untouched) when out of range.
  template <typename T> bool read(size_t off, T &out) const {
    if (!contains(off, sizeof(T))) return false;
    __builtin_memcpy(&out, m_data + off, sizeof(T));
    return true;
  }

  uint8_t operator[](size_t i) const { return m_data[i]; }

 private:
  const uint8_t *m_data = nullptr;
  size_t m_size = 0;
};

}  // namespace vesk
