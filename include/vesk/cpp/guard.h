// Cleanup on scope exit. A guard closes what it holds unless released.
#pragma once

namespace vesk {

template <typename F> class scope_guard {
 public:
  explicit scope_guard(F f) : m_f(f) {}
  ~scope_guard() {
    if (m_active) m_f();
  }
  void release() { m_active = false; }
  scope_guard(const scope_guard &) = delete;
  scope_guard &operator=(const scope_guard &) = delete;

 private:
  F m_f;
  bool m_active = true;
};

// Owns a T* and hands it to CloseFn on scope exit unless released.
template <typename T, auto CloseFn> class guard {
 public:
  guard() = default;
  explicit guard(T *p) : m_p(p) {}
  ~guard() { reset(); }
  guard(const guard &) = delete;
  guard &operator=(const guard &) = delete;

  T *get() const { return m_p; }
  T *operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  T *release() {
    T *p = m_p;
    m_p = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    if (m_p) CloseFn(m_p);
    m_p = p;
  }

 private:
  T *m_p = nullptr;
};

}  // namespace vesk
