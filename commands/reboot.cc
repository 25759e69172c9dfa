// reboot: restarts the machine through the firmware.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>

namespace {

vesk_err_t cmd_reboot(vesk_command *, int, char **) {
  vesk_reboot();
  return VESK_ERR_NONE;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(reboot) {
  cmd = vesk_register_command_prio("reboot", cmd_reboot, nullptr, "Reboot the computer", 0);
}

VESK_MOD_FINI(reboot) { vesk_unregister_command(cmd); }
