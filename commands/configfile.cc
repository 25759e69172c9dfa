// configfile FILE, source FILE, . FILE: run another configuration file, in
// a new context (with a menu of its own) or in the caller's.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/normal.h>
#include <vesk/term.h>

namespace {

// Runs a configuration file for three command names that share this handler. The first letter of
// the registered name picks the mode: `configfile' clears the screen and runs the file in a
// context opened for it and closed afterwards, while `source' and `.' use the caller's. Renaming a
// command can therefore change what it does.
vesk_err_t vesk_cmd_source(vesk_command *cmd, int argc, char **args) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "file name required");
  if (cmd->name[0] == 'c') {
    vesk_cls();
    // If no context can be opened, the file is not run and there is nothing to close.
    if (vesk_env_context_open(1) != VESK_ERR_NONE) return vesk_errno;
    vesk_normal_execute(args[0], 1, 0);
    (void)vesk_env_context_close();
  } else {
    vesk_normal_execute(args[0], 1, 1);
  }
  return VESK_ERR_NONE;
}

constinit vesk_command *cmd_configfile = nullptr;
constinit vesk_command *cmd_source = nullptr;
constinit vesk_command *cmd_dot = nullptr;

}  // namespace

VESK_MOD_INIT(configfile) {
  cmd_configfile = vesk_register_command_prio("configfile", vesk_cmd_source, "configfile FILE",
                                              "Load another config file.", 0);
  cmd_source = vesk_register_command_prio("source", vesk_cmd_source, "source FILE",
                                          "Load another config file without changing context.", 0);
  cmd_dot = vesk_register_command_prio(".", vesk_cmd_source, ". FILE",
                                       "Load another config file without changing context.", 0);
}

VESK_MOD_FINI(configfile) {
  vesk_command *cmds[] = {cmd_configfile, cmd_source, cmd_dot};
  // Null entries are skipped, so the others are still removed.
  for (vesk_command *c : cmds)
    if (c) vesk_unregister_command(c);
}
