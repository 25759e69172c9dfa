// Error state: one pending code and message, a small stack, debug output.
#pragma once

#include <stdarg.h>
#include <vesk/types.h>

enum vesk_err_t : int32_t {
  VESK_ERR_NONE = 0,
  VESK_ERR_TEST_FAILURE,
  VESK_ERR_BAD_MODULE,
  VESK_ERR_OUT_OF_MEMORY,
  VESK_ERR_BAD_FILE_TYPE,
  VESK_ERR_FILE_NOT_FOUND,
  VESK_ERR_FILE_READ_ERROR,
  VESK_ERR_BAD_FILENAME,
  VESK_ERR_UNKNOWN_FS,
  VESK_ERR_BAD_FS,
  VESK_ERR_BAD_NUMBER,
  VESK_ERR_OUT_OF_RANGE,
  VESK_ERR_UNKNOWN_DEVICE,
  VESK_ERR_BAD_DEVICE,
  VESK_ERR_READ_ERROR,
  VESK_ERR_WRITE_ERROR,
  VESK_ERR_UNKNOWN_COMMAND,
  VESK_ERR_INVALID_COMMAND,
  VESK_ERR_BAD_ARGUMENT,
  VESK_ERR_BAD_PART_TABLE,
  VESK_ERR_UNKNOWN_OS,
  VESK_ERR_BAD_OS,
  VESK_ERR_NO_KERNEL,
  VESK_ERR_BAD_FONT,
  VESK_ERR_NOT_IMPLEMENTED_YET,
  VESK_ERR_SYMLINK_LOOP,
  VESK_ERR_BAD_GZIP_DATA,
  VESK_ERR_MENU,
};

#define VESK_MAX_ERRMSG 256
#define VESK_ERROR_STACK_SIZE 10

// The pending error code; 0 when none.
VESK_EXPORT vesk_err_t vesk_errno;
// The pending error message.
VESK_EXPORT char vesk_errmsg[VESK_MAX_ERRMSG];

// Records CODE with a formatted message; returns CODE.
VESK_EXPORT vesk_err_t vesk_error(vesk_err_t code, const char *fmt, ...) VESK_PRINTF(2, 3);
// Prints the message and stops the system.
VESK_EXPORT void vesk_fatal(const char *fmt, ...) VESK_PRINTF(1, 2) VESK_NORETURN;
// Stops the system, waiting for a key when a terminal exists; the firmware
// gets a failure status.
VESK_EXPORT void vesk_abort(void) VESK_NORETURN;
// Saves the pending error on the stack and clears it.
VESK_EXPORT void vesk_error_push(void);
// Restores the newest stacked error; 0 when the stack was empty.
VESK_EXPORT int vesk_error_pop(void);
// Prints the pending and stacked errors and clears them.
VESK_EXPORT void vesk_print_error(void);
// Debug line, printed when `debug' names CONDITION or "all".
VESK_EXPORT void vesk_real_dprintf(const char *file, const int line, const char *condition,
                                   const char *fmt, ...) VESK_PRINTF(4, 5);

#define vesk_dprintf(condition, ...) vesk_real_dprintf(__FILE__, __LINE__, condition, __VA_ARGS__)
