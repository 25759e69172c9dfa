// read [ENVVAR]: a line typed by the user, into a variable.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

namespace {

// Collects keys into a heap buffer until Enter, echoing just the printable ones, then stores the
// text if a variable was named and frees it.
vesk_err_t cmd_read(vesk_command *, int argc, char **args) {
  vesk_size_t size = 5, len = 0;
  auto *line = static_cast<char *>(vesk_malloc(size));
  if (!line) return vesk_errno;
  for (;;) {
    int key = vesk_getkey() & 0xff;
    if (key == '\n' || key == '\r') break;
    // One byte stays reserved for the terminator: 5 bytes hold four characters, and the fifth key
    // grows the buffer to 6.
    if (len + 1 >= size) {
      auto *grown = static_cast<char *>(vesk_realloc(line, size + 1));
      // A failed realloc leaves the old block allocated, so it is freed here.
      if (!grown) {
        vesk_free(line);
        return vesk_errno;
      }
      line = grown;
      size++;
    }
    line[len++] = static_cast<char>(key);
    if (vesk_isprint(key)) {
      vesk_putchar(key);
      vesk_refresh();
    }
  }
  line[len] = '\0';
  if (argc > 0) (void)vesk_env_set(args[0], line);
  vesk_free(line);
  return vesk_errno;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(read) {
  cmd = vesk_register_command_prio("read", cmd_read, "read [ENVVAR]",
                                   "Set variable with user input", 0);
}

VESK_MOD_FINI(read) { vesk_unregister_command(cmd); }
