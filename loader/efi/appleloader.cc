// appleloader [OPTION ...]: starts the legacy (BIOS-compatible) boot image
// that Apple Intel machines keep in a firmware volume of their boot ROM.
#include <vesk/command.h>
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/efi/chainloader.h>
#include <vesk/efi/efi.h>
#include <vesk/loader.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "load_options.h"

namespace {

// Memory-mapped range of the ROM, then the legacy image's file in the
// firmware volume there.
struct apple_path {
  uint8_t mm_type, mm_subtype;
  vesk::le16 mm_length;
  vesk::le32 memory_type;
  vesk::le64 start, end;
  uint8_t fv_type, fv_subtype;
  vesk::le16 fv_length;
  uint8_t fv_name[16];
  uint8_t end_type, end_subtype;
  vesk::le16 end_length;
  uint8_t pad[16];
};
static_assert(sizeof(apple_path) == 64);
static_assert(__builtin_offsetof(apple_path, fv_type) == 24);
static_assert(__builtin_offsetof(apple_path, end_type) == 44);

constexpr uint32_t EFI_MEMORY_MAPPED_IO = 11;
constexpr uint8_t MEMORY_MAPPED_SUBTYPE = 3;

// 2B0585EB-D8B8-49A9-8B8C-E21B01AEF2B7 in its in-memory byte order.
constexpr uint8_t LEGACY_IMAGE_NAME[16] = {0xeb, 0x85, 0x05, 0x2b, 0xb8, 0xd8, 0xa9, 0x49,
                                           0x8b, 0x8c, 0xe2, 0x1b, 0x01, 0xae, 0xf2, 0xb7};

constexpr apple_path make_path(uint64_t start, uint64_t end) {
  apple_path p{};
  p.mm_type = VESK_EFI_HARDWARE_DEVICE_PATH_TYPE;
  p.mm_subtype = MEMORY_MAPPED_SUBTYPE;
  p.mm_length.set(24);
  p.memory_type.set(EFI_MEMORY_MAPPED_IO);
  p.start.set(start);
  p.end.set(end);
  p.fv_type = VESK_EFI_MEDIA_DEVICE_PATH_TYPE;
  p.fv_subtype = VESK_EFI_PIWG_DEVICE_PATH_SUBTYPE;
  p.fv_length.set(20);
  for (int i = 0; i < 16; i++) p.fv_name[i] = LEGACY_IMAGE_NAME[i];
  p.end_type = VESK_EFI_END_DEVICE_PATH_TYPE;
  p.end_subtype = VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
  p.end_length.set(4);
  return p;
}

constexpr apple_path PATHS[] = {
    make_path(0xffe00000, 0xfff9ffff), make_path(0xffe00000, 0xfff7ffff),
    make_path(0xffe00000, 0xfff8ffff), make_path(0xffc00000, 0xfff8ffff),
    make_path(0xffcb4000, 0xffffbfff),
};

struct model {
  const char *name;
  const apple_path *devpath;
};

// Tried in this order; the first whose image loads names the machine.
constexpr model devs[] = {
    {"Core Duo/Solo", &PATHS[0]}, {"Mac Pro", &PATHS[1]}, {"MBP", &PATHS[2]},
    {"MBA", &PATHS[3]},           {"MB NV", &PATHS[4]},   {nullptr, nullptr},
};

// What one loaded legacy image holds; null or false when not held.
struct legacy_image {
  vesk_efi_handle_t image_handle;
  vesk_efi_char16_t *cmdline;
  bool module_ref;
};

// The image the loader framework boots; a new command fills it only after
// vesk_loader_set has let the previous one go.
constinit legacy_image held = {};
constinit vesk_dl *my_mod = nullptr;
constinit vesk_command *cmd = nullptr;

vesk_efi_boot_services *boot_services() { return vesk_efi_system_table->boot_services; }

void release(legacy_image &image) {
  if (image.image_handle) boot_services()->unload_image(image.image_handle);
  vesk_free(image.cmdline);
  if (image.module_ref && my_mod) vesk_dl_unref(my_mod);
  image = {};
}

vesk_err_t unload_image() {
  release(held);
  return VESK_ERR_NONE;
}

vesk_err_t boot_image() {
  // Started and released at an earlier boot.
  if (!held.image_handle) return vesk_error(VESK_ERR_NO_KERNEL, "no loaded kernel");
  boot_services()->start_image(held.image_handle, nullptr, nullptr);
  // The firmware unloaded the image when it returned.
  held.image_handle = nullptr;
  unload_image();
  return vesk_errno;
}

VESK_NODISCARD vesk_err_t prepare(legacy_image &image, int argc, char **argv) {
  const model *m;
  for (m = devs; m->devpath; m++) {
    vesk_efi_handle_t handle = nullptr;
    auto *dp = reinterpret_cast<vesk_efi_device_path_t *>(const_cast<apple_path *>(m->devpath));
    if (vesk_efi_ok(
            boot_services()->load_image(0, vesk_efi_image_handle, dp, nullptr, 0, &handle))) {
      image.image_handle = handle;
      break;
    }
  }
  if (!image.image_handle) return vesk_error(VESK_ERR_BAD_OS, "can't find model");
  vesk_printf("Model : %s\n", m->name);

  vesk_efi_loaded_image *loaded_image = vesk_efi_get_loaded_image(image.image_handle);
  if (!loaded_image) return vesk_error(VESK_ERR_BAD_OS, "no loaded image available");
  return attach_load_options(loaded_image, argc, argv, &image.cmdline);
}

vesk_err_t cmd_appleloader(vesk_command *, int argc, char **argv) {
  legacy_image image = {};
  if (my_mod) vesk_dl_ref(my_mod);
  image.module_ref = true;
  if (vesk_err_t err = prepare(image, argc, argv)) {
    release(image);
    return err;
  }
  vesk_loader_set(boot_image, unload_image, 0);
  held = image;
  return VESK_ERR_NONE;
}

void init(vesk_dl *mod) {
  cmd = vesk_register_command_prio("appleloader", cmd_appleloader, "appleloader [OPTS]",
                                   "Boot legacy system.", 0);
  my_mod = mod;
}

void fini() { vesk_unregister_command(cmd); }

}  // namespace

void vesk_appleloader_init(void) { init(nullptr); }
void vesk_appleloader_fini(void) { fini(); }

VESK_MOD_INIT(appleldr) { init(mod); }
VESK_MOD_FINI(appleldr) { fini(); }
