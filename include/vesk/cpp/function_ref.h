// A non-owning reference to a callable: two pointers, never allocates.
// Iterator hooks take one so that a lambda can see its creator's locals.
#pragma once

namespace vesk {

template <typename T> struct remove_ref { using type = T; };
template <typename T> struct remove_ref<T &> { using type = T; };
template <typename T> struct remove_ref<T &&> { using type = T; };

template <typename T> struct remove_cv { using type = T; };
template <typename T> struct remove_cv<const T> { using type = T; };
template <typename T> struct remove_cv<volatile T> { using type = T; };
template <typename T> struct remove_cv<const volatile T> { using type = T; };

template <typename A, typename B> inline constexpr bool is_same_v = false;
template <typename A> inline constexpr bool is_same_v<A, A> = true;

template <typename Sig> class function_ref;

template <typename R, typename... Args> class function_ref<R(Args...)> {
 public:
  function_ref() = default;
  function_ref(decltype(nullptr)) {}

  // Plain function pointers are stored as such, so a hook can outlive the
  // caller's frame when it names a function.
  function_ref(R (*fn)(Args...))
      : m_obj(reinterpret_cast<void *>(fn)), m_call(fn ? &call_fn : nullptr) {}

  // Copies of a function_ref are plain copies, not references to the original.
  template <typename F>
    requires(!is_same_v<typename remove_cv<typename remove_ref<F>::type>::type, function_ref>)
  function_ref(F &&f)
      : m_obj(const_cast<void *>(static_cast<const void *>(&f))),
        m_call(&call_obj<typename remove_ref<F>::type>) {}

  R operator()(Args... args) const { return m_call(m_obj, static_cast<Args &&>(args)...); }
  explicit operator bool() const { return m_call != nullptr; }

 private:
  static R call_fn(void *obj, Args... args) {
    return reinterpret_cast<R (*)(Args...)>(obj)(static_cast<Args &&>(args)...);
  }
  template <typename F> static R call_obj(void *obj, Args... args) {
    return (*static_cast<F *>(obj))(static_cast<Args &&>(args)...);
  }

  void *m_obj = nullptr;
  R (*m_call)(void *, Args...) = nullptr;
};

}  // namespace vesk
