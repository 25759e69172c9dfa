// Error state: the pending code and message, the error stack, fatal stops
// and debug output.
#include <vesk/efi/efi.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/term.h>

vesk_err_t vesk_errno;
char vesk_errmsg[VESK_MAX_ERRMSG];

namespace {

struct stacked_error {
  vesk_err_t code;
  char message[VESK_MAX_ERRMSG];
};

stacked_error error_stack[VESK_ERROR_STACK_SIZE];
int error_depth;
bool error_stack_overflowed;

}  // namespace

vesk_err_t vesk_error(vesk_err_t code, const char *fmt, ...) {
  // Format into a scratch buffer first: callers may pass vesk_errmsg itself
  // as an argument when they prefix an older message.
  char message[VESK_MAX_ERRMSG];
  va_list args;
  va_start(args, fmt);
  vesk_vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  vesk_memmove(vesk_errmsg, message, sizeof message);
  vesk_errno = code;
  return code;
}

void vesk_fatal(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (vesk_term_output_current()) {
    vesk_vprintf(fmt, args);
  } else {
    // Before the console exists, or after the platform was shut down on the
    // way to an operating system: the firmware's own output still says why.
    char text[VESK_MAX_ERRMSG];
    vesk_vsnprintf(text, sizeof text, fmt, args);
    vesk_console_print_raw(text);
  }
  va_end(args);
  vesk_abort();
}

void vesk_abort(void) {
  if (vesk_term_output_current()) {
    vesk_printf("\nAborted.");
    if (vesk_term_input_current()) {
      vesk_printf(" Press any key to exit.");
      vesk_getkey();
    }
  } else {
    vesk_console_print_raw("\nAborted.\n");
  }
  // The firmware learns that the system stopped on a failure.
  vesk_efi_exit(VESK_EFI_ABORTED);
}

void vesk_error_push(void) {
  if (error_depth < VESK_ERROR_STACK_SIZE) {
    stacked_error &e = error_stack[error_depth++];
    e.code = vesk_errno;
    vesk_memmove(e.message, vesk_errmsg, sizeof e.message);
  } else {
    error_stack_overflowed = true;
  }
  vesk_errno = VESK_ERR_NONE;
}

int vesk_error_pop(void) {
  if (error_depth == 0) {
    vesk_errno = VESK_ERR_NONE;
    return 0;
  }
  const stacked_error &e = error_stack[--error_depth];
  vesk_errno = e.code;
  vesk_memmove(vesk_errmsg, e.message, sizeof vesk_errmsg);
  return 1;
}

void vesk_print_error(void) {
  do {
    if (vesk_errno != VESK_ERR_NONE) vesk_err_printf("error: %s\n", vesk_errmsg);
  } while (vesk_error_pop());
  vesk_errno = VESK_ERR_NONE;
  if (error_stack_overflowed) {
    vesk_err_printf("assert: error stack overflow detected!\n");
    error_stack_overflowed = false;
  }
}

void vesk_real_dprintf(const char *file, const int line, const char *condition, const char *fmt,
                       ...) {
  const char *debug = vesk_env_get("debug");
  if (!debug) return;
  if (!vesk_strword(debug, "all") && !vesk_strword(debug, condition)) return;
  vesk_printf("%s:%d: ", file, line);
  va_list args;
  va_start(args, fmt);
  vesk_vprintf(fmt, args);
  va_end(args);
}
