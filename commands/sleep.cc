// sleep [-v] [-i] SECONDS.
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/kernel.h>
#include <vesk/misc.h>
#include <vesk/term.h>

namespace {

// Counts down in steps of one second, either with a plain delay or by polling the keyboard, and
// redraws the remaining time in place when asked. The handler reads the parsed options by
// position, so verbose must stay at 0 and interruptible at 1. Escape ends the wait with
// INTERRUPTED, a nonzero result that callers can tell from a finished sleep.
const vesk_arg_option options[] = {
    {"verbose", 'v', 0, "verbose countdown", nullptr, 0},
    {"interruptible", 'i', 0, "interruptible with ESC", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// The result of a sleep that Escape cut short.
constexpr vesk_err_t INTERRUPTED = static_cast<vesk_err_t>(1);

// Waits one second, polling the keyboard; true when Escape was pressed.
bool interrupted_second() {
  uint64_t start = vesk_get_time_ms();
  while (vesk_get_time_ms() - start < 1000)
    if (vesk_checkkey() >= 0 && (vesk_getkey() & 0xff) == VESK_TERM_KEY_ESC) return true;
  return false;
}

vesk_err_t cmd_sleep(vesk_extcmd *ext, int argc, char **args) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "missing operand");
  unsigned long n = vesk_strtoul(args[0], nullptr, 10);
  if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
  if (n == 0) return VESK_ERR_NONE;

  bool verbose = ext->state[0].set;
  bool interruptible = ext->state[1].set;
  // Column in the high byte, row in the low byte; saved once so that each redraw starts at the
  // same place.
  uint16_t pos = vesk_getxy();
  auto show = [&](unsigned long left) {
    if (!verbose) return;
    vesk_gotoxy(static_cast<uint8_t>(pos >> 8), static_cast<uint8_t>(pos));
    // The trailing spaces wipe digits left from a longer number, as when 10 becomes 9.
    vesk_printf("%d    ", static_cast<int>(left));
    vesk_refresh();
  };
  for (unsigned long left = n; left > 0; left--) {
    show(left);
    if (interruptible) {
      if (interrupted_second()) return INTERRUPTED;
    } else {
      vesk_millisleep(1000);
    }
  }
  show(0);
  return VESK_ERR_NONE;
}

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(sleep) {
  cmd = vesk_register_extcmd("sleep", cmd_sleep, VESK_COMMAND_FLAG_BOTH, "sleep NUMBER_OF_SECONDS",
                             "Wait for a specified number of seconds", options);
}

VESK_MOD_FINI(sleep) { vesk_unregister_extcmd(cmd); }
