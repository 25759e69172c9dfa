// Sets the pending error aside for a scope: code in between starts with no
// error, and whatever it leaves behind is replaced by the old error again.
// For work whose failures are told by its result alone.
#pragma once

#include <vesk/err.h>

namespace vesk {

class error_scope {
 public:
  error_scope() : m_code(vesk_errno) {
    __builtin_memcpy(m_msg, vesk_errmsg, sizeof m_msg);
    vesk_errno = VESK_ERR_NONE;
  }
  ~error_scope() {
    vesk_errno = m_code;
    __builtin_memcpy(vesk_errmsg, m_msg, sizeof m_msg);
  }
  error_scope(const error_scope &) = delete;
  error_scope &operator=(const error_scope &) = delete;

 private:
  vesk_err_t m_code;
  char m_msg[VESK_MAX_ERRMSG];
};

}  // namespace vesk
