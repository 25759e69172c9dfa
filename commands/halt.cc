// halt: switches the machine off through the firmware.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>

namespace {

// Loading the module registers `halt` at priority 0 and keeps the handle for unloading; the
// handler ignores its arguments and reports success if vesk_halt comes back.
vesk_err_t cmd_halt(vesk_command *, int, char **) {
  vesk_halt();
  return VESK_ERR_NONE;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(halt) {
  cmd = vesk_register_command_prio("halt", cmd_halt, nullptr,
                                   "halts the computer.  This command does not work on all firmware.",
                                   0);
}

VESK_MOD_FINI(halt) { vesk_unregister_command(cmd); }
