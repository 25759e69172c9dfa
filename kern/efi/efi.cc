// Thin wrappers around the firmware's boot and runtime services.
#include <vesk/efi/efi.h>
#include <vesk/kernel.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

// Reaches the firmware through one global system table and turns its status codes into null
// pointers or 0 and 1 where callers need no more. Both globals must be set before anything here
// runs. The loaded image and device path getters share vesk_efi_open_protocol. Exit, reboot and
// halt first call vesk_efi_fini, which still needs the boot services. Leaving for an operating
// system takes another path: read the memory map, then hand its key to the firmware.
vesk_efi_handle_t vesk_efi_image_handle;
vesk_efi_system_table_t *vesk_efi_system_table;

namespace {

// These stay writable objects because the lookup functions take a pointer to a non-const GUID.
constinit vesk_efi_guid_t loaded_image_guid = VESK_EFI_LOADED_IMAGE_GUID;
constinit vesk_efi_guid_t device_path_guid = VESK_EFI_DEVICE_PATH_GUID;
constinit vesk_efi_guid_t console_control_guid = VESK_EFI_CONSOLE_CONTROL_GUID;

vesk_efi_boot_services *boot_services(void) { return vesk_efi_system_table->boot_services; }

constexpr uint32_t RTC_TICKS_PER_SECOND = 0x123456;

}  // namespace

void *vesk_efi_locate_protocol(vesk_efi_guid_t *protocol, void *registration) {
  void *interface = nullptr;
  if (!vesk_efi_ok(boot_services()->locate_protocol(protocol, registration, &interface)))
    return nullptr;
  return interface;
}

// The array returned comes from vesk_malloc and is the caller's to free. Null means that memory
// ran out or the firmware reported an error, and *num_handles is then left untouched.
vesk_efi_handle_t *vesk_efi_locate_handle(vesk_efi_locate_search_type search_type,
                                          vesk_efi_guid_t *protocol, void *search_key,
                                          vesk_efi_uintn_t *num_handles) {
  // Room for 8 handles covers most machines in one call.
  vesk_efi_uintn_t size = 8 * sizeof(vesk_efi_handle_t);
  auto *buffer = static_cast<vesk_efi_handle_t *>(vesk_malloc(size));
  if (!buffer) return nullptr;

  vesk_efi_status_t status =
      boot_services()->locate_handle(search_type, protocol, search_key, &size, buffer);
  // The firmware has stored the number of bytes it needs in size, so the retry allocates exactly
  // that. A second shortage, with still more handles by then, counts as a failure.
  if (status == VESK_EFI_BUFFER_TOO_SMALL) {
    vesk_free(buffer);
    buffer = static_cast<vesk_efi_handle_t *>(vesk_malloc(size));
    if (!buffer) return nullptr;
    status = boot_services()->locate_handle(search_type, protocol, search_key, &size, buffer);
  }
  if (!vesk_efi_ok(status)) {
    vesk_free(buffer);
    return nullptr;
  }
  *num_handles = size / sizeof(vesk_efi_handle_t);
  return buffer;
}

void *vesk_efi_open_protocol(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                             uint32_t attributes) {
  void *interface = nullptr;
  vesk_efi_status_t status = boot_services()->open_protocol(
      handle, protocol, &interface, vesk_efi_image_handle, nullptr, attributes);
  if (!vesk_efi_ok(status)) return nullptr;
  return interface;
}

vesk_efi_loaded_image *vesk_efi_get_loaded_image(vesk_efi_handle_t image_handle) {
  return static_cast<vesk_efi_loaded_image *>(vesk_efi_open_protocol(
      image_handle, &loaded_image_guid, VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL));
}

vesk_efi_device_path_t *vesk_efi_get_device_path(vesk_efi_handle_t handle) {
  return static_cast<vesk_efi_device_path_t *>(
      vesk_efi_open_protocol(handle, &device_path_guid, VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL));
}

vesk_efi_status_t vesk_efi_stall(vesk_efi_uintn_t microseconds) {
  return boot_services()->stall(microseconds);
}

void vesk_exit(void) { vesk_efi_exit(VESK_EFI_SUCCESS); }

void vesk_efi_exit(vesk_efi_status_t status) {
  // Must come before the exit call, because it gives pages back through the boot services. If the
  // platform is already down it returns at once, so this path also serves a failure after
  // shutdown.
  vesk_efi_fini();
  boot_services()->exit(vesk_efi_image_handle, status, 0, nullptr);
  // Exit does not come back; if the firmware's does, there is nothing left to return to.
  for (;;) {
  }
}

void vesk_reboot(void) {
  vesk_efi_fini();
  vesk_efi_system_table->runtime_services->reset_system(VESK_EFI_RESET_COLD, VESK_EFI_SUCCESS, 0,
                                                        nullptr);
}

void vesk_halt(void) {
  vesk_efi_fini();
  vesk_efi_system_table->runtime_services->reset_system(VESK_EFI_RESET_SHUTDOWN, VESK_EFI_SUCCESS,
                                                        0, nullptr);
}

// The key must describe the current memory map. The firmware refuses a stale one, so no firmware
// pages may be allocated or freed between reading the map and this call.
int vesk_efi_exit_boot_services(vesk_efi_uintn_t map_key) {
  return vesk_efi_ok(boot_services()->exit_boot_services(vesk_efi_image_handle, map_key)) ? 1 : 0;
}

int vesk_efi_finish_boot_services(void) {
  vesk_efi_uintn_t map_size = 0, map_key, desc_size;
  uint32_t desc_version;
  // With size 0 and no buffer the expected answer is 0, "too small", with map_size set to the
  // bytes needed. Only a negative result stops here.
  if (vesk_efi_get_memory_map(&map_size, nullptr, &map_key, &desc_size, &desc_version) < 0)
    return 0;
  // Never freed: once the boot services are gone the heap is not used again.
  auto *map = static_cast<vesk_efi_memory_descriptor *>(vesk_malloc(map_size));
  if (!map) return 0;
  // The buffer is obtained first so that the key is read after that allocation. Here 0 is a
  // failure as well: the map has outgrown the buffer.
  if (vesk_efi_get_memory_map(&map_size, map, &map_key, &desc_size, &desc_version) <= 0) return 0;
  return vesk_efi_exit_boot_services(map_key);
}

uint32_t vesk_get_rtc(void) {
  vesk_efi_time time;
  if (!vesk_efi_ok(vesk_efi_system_table->runtime_services->get_time(&time, nullptr))) return 0;
  // Milliseconds into the current hour; the tick product needs 64 bits.
  uint32_t ms = (time.minute * 60u + time.second) * 1000u + time.nanosecond / 1000000u;
  // At 59:59.999 ms is 3599999, and the product divided by 1000 is 4294964406, which still fits in
  // 32 bits.
  return static_cast<uint32_t>(
      vesk_divmod64(static_cast<uint64_t>(ms) * RTC_TICKS_PER_SECOND, 1000, nullptr));
}

int vesk_efi_set_text_mode(int on) {
  auto *control = static_cast<vesk_efi_console_control_protocol *>(
      vesk_efi_locate_protocol(&console_control_guid, nullptr));
  // Without Console Control the console is always in text mode.
  if (!control) return 1;

  vesk_efi_screen_mode mode;
  if (!vesk_efi_ok(control->get_mode(control, &mode, nullptr, nullptr))) return 0;
  vesk_efi_screen_mode wanted = on ? VESK_EFI_SCREEN_TEXT : VESK_EFI_SCREEN_GRAPHICS;
  if (mode != wanted && !vesk_efi_ok(control->set_mode(control, wanted))) return 0;
  return 1;
}
