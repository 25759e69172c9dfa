// Common wrappers around the firmware's services.
#pragma once

#include <vesk/efi/api.h>
#include <vesk/err.h>

// True for the one status that means the call did what was asked. Every
// firmware result is judged here, so warnings count as failures throughout.
static inline bool vesk_efi_ok(vesk_efi_status_t status) { return status == VESK_EFI_SUCCESS; }

// The firmware's image handle and system table, stored by the entry point.
VESK_EXPORT vesk_efi_handle_t vesk_efi_image_handle;
VESK_EXPORT vesk_efi_system_table_t *vesk_efi_system_table;

// The image entry point called by the firmware.
VESK_EXPORT vesk_efi_status_t vesk_efi_main(vesk_efi_handle_t image_handle,
                                            struct vesk_efi_system_table *system_table);

VESK_EXPORT void *vesk_efi_locate_protocol(vesk_efi_guid_t *protocol, void *registration);
VESK_EXPORT vesk_efi_handle_t *vesk_efi_locate_handle(vesk_efi_locate_search_type search_type,
                                                     vesk_efi_guid_t *protocol, void *search_key,
                                                     vesk_efi_uintn_t *num_handles);
VESK_EXPORT void *vesk_efi_open_protocol(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                                         uint32_t attributes);
VESK_EXPORT vesk_efi_loaded_image *vesk_efi_get_loaded_image(vesk_efi_handle_t image_handle);
VESK_EXPORT vesk_efi_device_path_t *vesk_efi_get_device_path(vesk_efi_handle_t handle);
VESK_EXPORT char *vesk_efi_get_filename(vesk_efi_device_path_t *dp);
VESK_EXPORT void vesk_efi_print_device_path(vesk_efi_device_path_t *dp);
VESK_EXPORT vesk_efi_status_t vesk_efi_stall(vesk_efi_uintn_t microseconds);
VESK_EXPORT void vesk_exit(void) VESK_NORETURN;
// Platform shutdown, then Exit with STATUS (vesk_exit: success).
VESK_INTERNAL void vesk_efi_exit(vesk_efi_status_t status) VESK_NORETURN;
VESK_EXPORT void vesk_reboot(void);
VESK_EXPORT void vesk_halt(void);
VESK_EXPORT int vesk_efi_exit_boot_services(vesk_efi_uintn_t map_key);
VESK_EXPORT int vesk_efi_finish_boot_services(void);
VESK_EXPORT uint32_t vesk_get_rtc(void);
VESK_EXPORT int vesk_efi_set_text_mode(int on);

// Page allocation and the memory map.
VESK_EXPORT void *vesk_efi_allocate_pages(vesk_efi_physical_address_t address, vesk_efi_uintn_t pages);
VESK_EXPORT void vesk_efi_free_pages(vesk_efi_physical_address_t address, vesk_efi_uintn_t pages);
VESK_EXPORT int vesk_efi_get_memory_map(vesk_efi_uintn_t *memory_map_size,
                                        vesk_efi_memory_descriptor *memory_map,
                                        vesk_efi_uintn_t *map_key, vesk_efi_uintn_t *descriptor_size,
                                        uint32_t *descriptor_version);
VESK_INTERNAL void vesk_efi_mm_init(void);
VESK_INTERNAL void vesk_efi_mm_fini(void);
// Set by a loader whose image takes the machine over: the heap release then
// forgets its blocks instead of freeing them. The loader runs from and
// writes to them until the hand-over, and firmware reuses freed pages at
// once (for its own memory map entries, for one).
VESK_EXPORT int vesk_efi_keep_pages;

// The console terminal.
VESK_INTERNAL void vesk_console_init(void);
VESK_INTERNAL void vesk_console_fini(void);
// Writes TEXT (ASCII; other bytes show as "?") straight to the firmware's
// text output, for fatal stops when no terminal is registered: before the
// console exists or after the platform was shut down.
VESK_INTERNAL void vesk_console_print_raw(const char *text);

// The firmware disk driver.
VESK_INTERNAL void vesk_efidisk_init(void);
VESK_INTERNAL void vesk_efidisk_fini(void);
VESK_EXPORT char *vesk_efidisk_get_device_name(vesk_efi_handle_t handle);
struct vesk_disk;
VESK_EXPORT vesk_efi_handle_t vesk_efidisk_get_device_handle(vesk_disk *disk);

// Platform initialisation and shutdown (console, heap, disks).
VESK_INTERNAL void vesk_efi_init(void);
VESK_INTERNAL void vesk_efi_fini(void);
