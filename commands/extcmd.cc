// Registration and dispatch of extended commands.
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/mm.h>

// Lets commands with options run through the ordinary command table. Registration hangs the
// vesk_extcmd on the command's data; the dispatcher takes it from there, parses the options into
// state made for this one call, runs the function, and frees state and arguments. The function
// must not keep pointers to either.
vesk_err_t vesk_extcmd_dispatcher(vesk_command *cmd, int argc, char **argv) {
  vesk_extcmd *ext = static_cast<vesk_extcmd *>(cmd->data);
  vesk_size_t rows = 0;
  if (ext->options)
    while (ext->options[rows].doc) rows++;

  // At least one element is requested, so a command without options does not ask for zero bytes.
  vesk_arg_state *state =
      static_cast<vesk_arg_state *>(vesk_zalloc((rows ? rows : 1) * sizeof(vesk_arg_state)));
  if (!state) return vesk_errno;

  char **args = nullptr;
  int nargs = 0;
  if (!vesk_arg_parse(ext, argc, argv, state, &args, &nargs)) {
    vesk_free(state);
    return vesk_errno;
  }
  // A script may run the same command from inside itself.
  vesk_arg_state *outer = ext->state;
  ext->state = state;
  vesk_err_t ret = ext->func(ext, nargs, args);
  ext->state = outer;
  vesk_free(args);
  vesk_free(state);
  return ret;
}

vesk_extcmd *vesk_register_extcmd(const char *name, vesk_extcmd_func_t func, unsigned flags,
                                  const char *summary, const char *description,
                                  const vesk_arg_option *options) {
  vesk_extcmd *ext = static_cast<vesk_extcmd *>(vesk_malloc(sizeof(vesk_extcmd)));
  if (!ext) return nullptr;
  vesk_command *cmd =
      vesk_register_command_prio(name, vesk_extcmd_dispatcher, summary, description, 1);
  if (!cmd) {
    vesk_free(ext);
    return nullptr;
  }
  cmd->flags = flags | VESK_COMMAND_FLAG_EXTCMD;
  cmd->data = ext;
  ext->cmd = cmd;
  ext->func = func;
  // Only the pointer is kept, so the table must outlive the registration.
  ext->options = options;
  ext->data = nullptr;
  ext->state = nullptr;
  return ext;
}

void vesk_unregister_extcmd(vesk_extcmd *ext) {
  // The command's data points to ext, so the command goes first.
  vesk_unregister_command(ext->cmd);
  vesk_free(ext);
}
