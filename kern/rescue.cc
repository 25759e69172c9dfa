// The rescue shell: a bare line editor and a parser that runs commands
// from the registry, usable when no module could be loaded.
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

namespace {

constexpr vesk_size_t RESCUE_LINE_SIZE = 256;
constinit char rescue_line[RESCUE_LINE_SIZE] = {};

vesk_err_t rescue_reader_init(void) {
  vesk_printf("Entering rescue mode...\n");
  return VESK_ERR_NONE;
}

vesk_err_t rescue_read_line(char **line, int cont) {
  vesk_printf(cont ? "> " : "vesk rescue> ");
  vesk_memset(rescue_line, 0, sizeof(rescue_line));
  vesk_size_t pos = 0;

  for (;;) {
    int c = vesk_getkey() & 0xff;
    if (c == '\n' || c == '\r') break;
    if (c >= 0x20 && c <= 0x7e) {
      // One byte stays for the NUL; further keys are dropped.
      if (pos < RESCUE_LINE_SIZE - 1) {
        rescue_line[pos++] = static_cast<char>(c);
        vesk_putchar(c);
      }
    } else if (c == '\b' && pos > 0) {
      rescue_line[--pos] = '\0';
      vesk_putchar('\b');
      vesk_putchar(' ');
      vesk_putchar('\b');
    }
    vesk_refresh();
  }

  vesk_putchar('\n');
  vesk_refresh();
  *line = vesk_strdup(rescue_line);
  return VESK_ERR_NONE;
}

vesk_err_t rescue_parse_line(char *line, vesk_reader_getline_t getline) {
  int argc;
  char **args;
  if (vesk_parser_split_cmdline(line, getline, &argc, &args) != VESK_ERR_NONE) return vesk_errno;

  char *word = args[0];
  char *eq = argc == 0 ? vesk_strchr(word, '=') : nullptr;
  if (eq) {
    // NAME=VALUE alone on a line is an assignment.
    *eq = '\0';
    (void)vesk_env_set(word, eq + 1);
    *eq = '=';
  } else if (*word) {
    if (vesk_command *cmd = vesk_command_find(word)) {
      (void)cmd->func(cmd, argc, args + 1);
    } else {
      vesk_printf("Unknown command `%s'\n", word);
      vesk_printf("Try `help' for usage\n");
    }
  }

  vesk_free(args[0]);
  vesk_free(args);
  return vesk_errno;
}

constinit vesk_reader rescue_reader = {nullptr, "rescue", rescue_reader_init, nullptr,
                                       rescue_read_line};
constinit vesk_parser rescue_parser = {nullptr, "rescue", nullptr, nullptr, rescue_parse_line};

}  // namespace

void vesk_register_rescue_parser(void) { vesk_parser_register(&rescue_parser); }

void vesk_register_rescue_reader(void) { vesk_reader_register(&rescue_reader); }
