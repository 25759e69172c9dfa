// A text that grows on the heap as pieces are added. Running out of memory
// is remembered rather than reported at each call: take() then gives null
// with the allocator's error pending.
#pragma once

#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace vesk {

class text_buffer {
 public:
  text_buffer() = default;
  ~text_buffer() { vesk_free(m_buf); }
  text_buffer(const text_buffer &) = delete;
  text_buffer &operator=(const text_buffer &) = delete;

  void add(const char *s, vesk_size_t n) {
    if (m_failed || n == 0) return;
    if (n > ~vesk_size_t(0) / 2 - m_len) {
      vesk_error(VESK_ERR_OUT_OF_MEMORY, "out of memory");
      return fail();
    }
    if (m_len + n + 1 > m_cap) {
      vesk_size_t cap = m_cap ? m_cap : 64;
      while (cap < m_len + n + 1) cap *= 2;
      auto *grown = static_cast<char *>(vesk_realloc(m_buf, cap));
      if (!grown) return fail();
      m_buf = grown;
      m_cap = cap;
    }
    vesk_memmove(m_buf + m_len, s, n);
    m_len += n;
  }
  void add(const char *s) { add(s, vesk_strlen(s)); }
  void add(char c) { add(&c, 1); }

  vesk_size_t size() const { return m_len; }
  bool failed() const { return m_failed; }
  // The text so far, NUL-terminated, still owned here; null after a failure.
  const char *str() {
    if (!terminate()) return nullptr;
    return m_buf ? m_buf : "";
  }
  // The text, handed to the caller (who frees it); null after a failure.
  char *take() {
    if (!terminate()) return nullptr;
    char *text = m_buf ? m_buf : vesk_strdup("");
    m_buf = nullptr;
    m_len = m_cap = 0;
    return text;
  }
  // Drops the text: a piece of it could not be made.
  void fail() {
    vesk_free(m_buf);
    m_buf = nullptr;
    m_len = m_cap = 0;
    m_failed = true;
  }

 private:
  bool terminate() {
    if (m_failed) return false;
    if (m_buf) m_buf[m_len] = '\0';
    return true;
  }

  char *m_buf = nullptr;
  vesk_size_t m_len = 0;
  vesk_size_t m_cap = 0;
  bool m_failed = false;
};

}  // namespace vesk
