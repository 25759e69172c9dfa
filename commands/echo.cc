// echo [-e|-n] ARG...: prints its arguments.
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/misc.h>
#include <vesk/term.h>

namespace {

// Prints its arguments with one space between them and, unless told otherwise, a newline at the
// end. The order of this table matters: cmd_echo reads state[0] as -n and state[1] as -e. The row
// without a doc string ends the table for the dispatcher in extcmd.cc.
const vesk_arg_option options[] = {
    {nullptr, 'n', 0, "do not output the trailing newline", nullptr, 0},
    {nullptr, 'e', 0, "enable interpretation of backslash escapes", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// The character a backslash escape stands for, or 0 for none.
char escaped(char c) {
  switch (c) {
    case '\\': return '\\';
    case 'a': return '\a';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return 0;
  }
}

vesk_err_t cmd_echo(vesk_extcmd *ext, int argc, char **args) {
  bool newline = !ext->state[0].set;
  bool escapes = ext->state[1].set;
  for (int i = 0; i < argc; i++) {
    for (const char *p = args[i]; *p; p++) {
      if (!escapes || *p != '\\') {
        vesk_putchar(*p);
        continue;
      }
      // A backslash at the end of an argument ends it.
      if (!*++p) break;
      // "\c" prints nothing and drops only the final newline; text after it still appears.
      if (*p == 'c') newline = false;
      // Unknown escapes give 0, so "\q" prints neither the backslash nor the letter.
      if (char c = escaped(*p)) vesk_putchar(c);
    }
    if (i + 1 < argc) vesk_putchar(' ');
  }
  if (newline) vesk_putchar('\n');
  vesk_refresh();
  return VESK_ERR_NONE;
}

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(echo) {
  cmd = vesk_register_extcmd("echo", cmd_echo, VESK_COMMAND_FLAG_BOTH, "echo [-e|-n] FILE",
                             "Display a line of text.", options);
}

VESK_MOD_FINI(echo) { vesk_unregister_extcmd(cmd); }
