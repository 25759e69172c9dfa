// help [PATTERN ...]: lists the commands, or shows the help of those whose
// names begin with a pattern.
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/misc.h>
#include <vesk/term.h>
#include <vesk/cpp/list_view.h>

namespace {

// Works from the global command list and skips entries that are not active. Without arguments the
// handler prints a two-column table of summaries; otherwise it runs one pass over the list per
// pattern, so a command matching two patterns is shown twice. The screen is refreshed once, after
// the output is complete.
bool active(const vesk_command &cmd) { return cmd.prio & VESK_PRIO_LIST_FLAG_ACTIVE; }

// Two columns of summaries, each cut or padded to half the screen.
void list_commands() {
  // The high byte of vesk_getwh is the width. On 80 columns this gives 80 / 2 - 1 = 39, which
  // leaves one column for the separator.
  int width = (vesk_getwh() >> 8) / 2 - 1;
  int position = 0;
  for (vesk_command &cmd : vesk::list_view(vesk_command_list)) {
    if (!(cmd.flags & VESK_COMMAND_FLAG_CMDLINE) || !active(cmd)) continue;
    const char *summary = cmd.summary ? cmd.summary : cmd.name;
    int len = 0;
    for (; summary[len] && len < width; len++) vesk_putchar(summary[len]);
    for (; len < width; len++) vesk_putchar(' ');
    vesk_putchar(position % 2 == 0 ? ' ' : '\n');
    position++;
  }
}

// Compares just the pattern's length, so "ls" also finds "lspci", and an empty pattern matches
// each active command.
void show_matching(const char *pattern) {
  bool first = true;
  vesk_size_t len = vesk_strlen(pattern);
  for (vesk_command &cmd : vesk::list_view(vesk_command_list)) {
    if (!active(cmd) || vesk_strncmp(cmd.name, pattern, len) != 0) continue;
    if (!first) vesk_printf("\n\n");
    first = false;
    if (cmd.flags & VESK_COMMAND_FLAG_EXTCMD)
      vesk_arg_show_help(static_cast<vesk_extcmd *>(cmd.data));
    else
      vesk_printf("Usage: %s\n%s\b", cmd.summary, cmd.description ? cmd.description : "");
  }
}

vesk_err_t cmd_help(vesk_extcmd *, int argc, char **args) {
  if (argc == 0)
    list_commands();
  else
    for (int i = 0; i < argc; i++) show_matching(args[i]);
  vesk_refresh();
  return VESK_ERR_NONE;
}

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(help) {
  cmd = vesk_register_extcmd("help", cmd_help, VESK_COMMAND_FLAG_CMDLINE, "help [PATTERN ...]",
                             "Show a help message.", nullptr);
}

VESK_MOD_FINI(help) { vesk_unregister_extcmd(cmd); }
