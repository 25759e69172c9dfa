// A plain line editor behind the interface of the command-line editor:
// typed characters, Backspace, Enter and Escape.
// FIXME: cursor movement, the kill buffer, history and TAB completion.
#include <vesk/misc.h>
#include <vesk/normal.h>
#include <vesk/term.h>

int vesk_cmdline_get(const char *prompt, char *cmdline, unsigned max_len, int echo_char,
                     int readline) {
  if (max_len == 0) return 0;
  if ((vesk_getxy() >> 8) != 0) vesk_printf("\n");
  vesk_printf("%s", prompt);

  // The caller's text is the start of the line.
  unsigned len = 0;
  while (cmdline[len] && len + 1 < max_len) len++;
  cmdline[len] = '\0';
  for (unsigned i = 0; i < len; i++) vesk_putchar(echo_char ? echo_char : cmdline[i]);
  vesk_refresh();

  for (;;) {
    int key = vesk_getkey() & 0xff;
    if (key == '\n' || key == '\r') break;
    if (key == VESK_TERM_KEY_ESC) return 0;
    if (key == '\b') {
      if (len > 0) {
        cmdline[--len] = '\0';
        vesk_printf("\b \b");
      }
    } else if (vesk_isprint(key) && len + 1 < max_len) {
      cmdline[len++] = static_cast<char>(key);
      cmdline[len] = '\0';
      vesk_putchar(echo_char ? echo_char : key);
    }
    vesk_refresh();
  }
  vesk_printf("\n");
  vesk_refresh();

  // Leading blanks are dropped from typed (not masked) lines.
  if (!echo_char) {
    unsigned skip = 0;
    while (cmdline[skip] == ' ') skip++;
    vesk_memmove(cmdline, cmdline + skip, len - skip + 1);
  }
  return 1;
}

// FIXME: the history comes with the full editor; nothing is kept yet.
void vesk_set_history(int) {}
