// cat FILE: shows a file, marking bytes that are not text.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/gzio.h>
#include <vesk/misc.h>
#include <vesk/term.h>

#include "cat_text.h"

namespace {

constexpr vesk_size_t CHUNK = 512;

vesk_err_t cmd_cat(vesk_command *, int argc, char **argv) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "file name required");
  vesk_file *file = vesk_gzfile_open(argv[0], 1);
  if (!file) return vesk_errno;

  char buf[CHUNK];
  bool stop = false;
  vesk_ssize_t n;
  while (!stop && (n = vesk_file_read(file, buf, sizeof(buf))) > 0) {
    cat_print_bytes(buf, n);
    while (vesk_checkkey() >= 0)
      if ((vesk_getkey() & 0xff) == VESK_TERM_KEY_ESC) stop = true;
  }
  vesk_printf("\n");
  vesk_refresh();
  vesk_file_close(file);
  // A read error stays pending and is the command's result.
  return vesk_errno;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(cat) {
  cmd = vesk_register_command_prio("cat", cmd_cat, "cat FILE", "Show the contents of a file.", 1);
}

VESK_MOD_FINI(cat) { vesk_unregister_command(cmd); }
