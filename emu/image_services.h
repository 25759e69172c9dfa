// Image loading in the simulator: LoadImage, StartImage and UnloadImage.
//
// LoadImage from a source buffer accepts a PE32 i386 EFI image, lays it out
// in firmware memory and makes a handle with a Loaded Image protocol.
// Without a source buffer only the device paths listed in
// image_options::firmware_images load: they stand in for images kept in a
// firmware volume (Apple's legacy-boot image, for instance). The simulator
// never runs foreign code: StartImage records the call and returns the
// configured status, and an application is unloaded on its return as UEFI
// firmware does. Every call is logged for the tests.
#pragma once

#include <stdint.h>
#include <vesk/efi/api.h>

#include <string>
#include <vector>

namespace emu {

struct world;

struct image_options {
  // Not SUCCESS: every LoadImage fails with this status (e.g.
  // EFI_OUT_OF_RESOURCES), after checking its arguments.
  vesk_efi_status_t load_status = VESK_EFI_SUCCESS;
  // What StartImage returns for a loaded image.
  vesk_efi_status_t start_status = VESK_EFI_SUCCESS;
  // Exit data StartImage hands back (UTF-8 here, UTF-16 in a pool block
  // the caller frees) when has_exit_data is set.
  bool has_exit_data = false;
  std::string exit_data;
  // Device paths, as device_path_text() and image_path_text() print them,
  // that LoadImage without a source buffer loads.
  std::vector<std::string> firmware_images;
  // When set, LoadImage gives handles without a Loaded Image protocol.
  bool no_loaded_image = false;
  // Appends one line per call (image_event_text) to this file.
  std::string log_path;
};

struct image_event {
  std::string call;  // "LoadImage", "StartImage" or "UnloadImage"
  vesk_efi_status_t status = VESK_EFI_SUCCESS;
  vesk_efi_handle_t handle = nullptr;  // the image's handle (null: none made)
  unsigned image = 0;                  // its number in load order (1 first); 0: none
  // LoadImage: its arguments.
  vesk_efi_handle_t parent = nullptr;
  bool parent_is_boot_image = false;  // parent was the boot image's handle
  bool boot_policy = false;
  std::string device_path;  // the path given, as image_path_text prints it
  uint64_t source_size = 0;
  bool has_source = false;
  uint64_t image_size = 0;  // bytes of the laid-out image
  // StartImage: what the Loaded Image protocol holds at that moment.
  std::string load_options;  // UTF-16 converted to UTF-8, up to the first NUL
  uint32_t load_options_size = 0;
  bool has_load_options = false;  // LoadOptions was not null
  std::string device;             // DeviceHandle's device path as text
  bool unloaded = false;          // StartImage: the firmware unloaded the image
};

// A device path as text: device_path_text() plus the nodes of firmware
// volumes, "MemoryMapped(0xb,0xffe00000,0xfff9ffff)" and "FvFile(GUID)".
std::string image_path_text(const vesk_efi_device_path_t *dp);
// Every image service call since set-up (or the last clear), in order.
const std::vector<image_event> &image_log();
void clear_image_log();
// The line the log file gets for an event.
std::string image_event_text(const image_event &e);
// Images loaded and not yet unloaded.
size_t live_images();

// Fills the image services of the boot services table; called by setup().
void image_services_setup(world &w);
// Command-line options of this part: 1 when argv[*i] was one (and its
// argument taken), 0 when it is not, -1 with a message on bad usage.
int image_services_parse_arg(int argc, char **argv, int *i, image_options *o, std::string *error);
// Their lines in --help.
const char *image_services_usage();

}  // namespace emu
