// Extended commands: commands that declare an option table and receive
// their options already parsed.
#pragma once

#include <vesk/command.h>

// The option's argument may be omitted.
#define VESK_ARG_OPTION_OPTIONAL 2

enum vesk_arg_type {
  VESK_ARG_TYPE_NONE = 0,
  VESK_ARG_TYPE_STRING = 1,
  VESK_ARG_TYPE_INT = 2,
};

// One row of an option table; a row with a null doc ends the table.
struct vesk_arg_option {
  const char *longarg;
  int shortarg;  // the key; a printable key is also the short letter
  int flags;
  const char *doc;
  const char *arg;
  int type;
};

// The parsed state of one row; ARG points into the caller's argv.
struct vesk_arg_state {
  int set;
  char *arg;
};

struct vesk_extcmd;
typedef vesk_err_t (*vesk_extcmd_func_t)(vesk_extcmd *cmd, int argc, char **args);

struct vesk_extcmd {
  vesk_command *cmd;
  vesk_extcmd_func_t func;
  const vesk_arg_option *options;
  void *data;
  vesk_arg_state *state;  // valid while func runs
};

// Registers NAME at priority 1 with the dispatcher; null on failure.
VESK_EXPORT vesk_extcmd *vesk_register_extcmd(const char *name, vesk_extcmd_func_t func,
                                              unsigned flags, const char *summary,
                                              const char *description,
                                              const vesk_arg_option *options);
VESK_EXPORT void vesk_unregister_extcmd(vesk_extcmd *ext);
// 1 with the plain arguments in a new array (*ARGS, *ARGC); 0 on an error
// or after --help/--usage was answered (no error then).
VESK_EXPORT int vesk_arg_parse(vesk_extcmd *ext, int argc, char **argv, vesk_arg_state *state,
                               char ***args, int *argc_out);
VESK_EXPORT void vesk_arg_show_help(vesk_extcmd *ext);
// The command function of every extended command.
VESK_EXPORT vesk_err_t vesk_extcmd_dispatcher(vesk_command *cmd, int argc, char **argv);
