// Bringing the platform up and down: console, heap, firmware disks.
#include <vesk/efi/efi.h>

namespace {

// The shutdown runs once: a failure on the way out (vesk_fatal after an
// operating system's boot function gave up) must not free everything twice.
constinit bool platform_up = false;

}  // namespace

void vesk_efi_init(void) {
  vesk_console_init();
  vesk_efi_mm_init();
  vesk_efidisk_init();
  platform_up = true;
}

void vesk_efi_fini(void) {
  if (!platform_up) return;
  platform_up = false;
  vesk_efidisk_fini();
  vesk_efi_mm_fini();
  vesk_console_fini();
}
