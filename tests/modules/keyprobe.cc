// Test module: shows what the firmware's console input makes of typed
// bytes, so that tests can hold the simulator to what real firmware does.
//
//   keyprobe N    read N keystrokes from the firmware and print each as
//                 "key SCAN CHAR" (hexadecimal)
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/misc.h>

namespace {

vesk_command *cmd;

vesk_err_t cmd_keyprobe(vesk_command *, int argc, char **argv) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "usage: keyprobe N");
  unsigned long n = vesk_strtoul(argv[0], nullptr, 0);
  vesk_efi_simple_input_interface *in = vesk_efi_system_table->con_in;
  vesk_printf("keyprobe: ready\n");
  for (unsigned long i = 0; i < n; i++) {
    vesk_efi_uintn_t index;
    vesk_efi_event_t ev = in->wait_for_key;
    if (vesk_efi_system_table->boot_services->wait_for_event(1, &ev, &index) != VESK_EFI_SUCCESS)
      return vesk_error(VESK_ERR_BAD_DEVICE, "WaitForEvent failed");
    vesk_efi_input_key key;
    if (in->read_key_stroke(in, &key) != VESK_EFI_SUCCESS) {
      i--;
      continue;
    }
    vesk_printf("key %02x %04x\n", key.scan_code, key.unicode_char);
  }
  return VESK_ERR_NONE;
}

}  // namespace

VESK_MOD_INIT(keyprobe) {
  cmd = vesk_register_command("keyprobe", cmd_keyprobe, "keyprobe N",
                              "Print the firmware's keystrokes.");
}
VESK_MOD_FINI(keyprobe) { vesk_unregister_command(cmd); }
