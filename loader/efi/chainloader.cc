// chainloader FILE [ARGUMENT ...]: has the firmware load another UEFI image
// from a file and starts it on `boot'; when the image returns, the system
// carries on.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/efi/chainloader.h>
#include <vesk/efi/efi.h>
#include <vesk/fs.h>
#include <vesk/loader.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "file_path.h"
#include "load_options.h"

namespace {

constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGE_SIZE = 1u << PAGE_SHIFT;
// Largest piece asked of the file layer at once (its result is signed).
constexpr vesk_size_t READ_CHUNK = 1u << 30;

// What one prepared image holds; every member is null or 0 when not held.
struct chain_image {
  vesk_efi_physical_address_t address;
  vesk_efi_uintn_t pages;
  vesk_efi_device_path_t *file_path;
  vesk_efi_handle_t image_handle;
  vesk_efi_char16_t *cmdline;
  bool module_ref;
};

// The image the loader framework boots. A new command prepares its image
// aside and moves it here only after vesk_loader_set has let the old one go.
constinit chain_image held = {};
constinit vesk_dl *my_mod = nullptr;
constinit vesk_command *cmd = nullptr;

vesk_efi_boot_services *boot_services() { return vesk_efi_system_table->boot_services; }

// Gives back everything IMAGE holds and clears it, firmware statuses
// ignored; the error state is left as it is.
void release(chain_image &image) {
  if (image.image_handle) boot_services()->unload_image(image.image_handle);
  if (image.address) boot_services()->free_pages(image.address, image.pages);
  vesk_free(image.file_path);
  vesk_free(image.cmdline);
  if (image.module_ref && my_mod) vesk_dl_unref(my_mod);
  image = {};
}

vesk_err_t unload_image() {
  release(held);
  return VESK_ERR_NONE;
}

vesk_err_t boot_image() {
  // The image returned (or failed) at an earlier boot and was released.
  if (!held.image_handle) return vesk_error(VESK_ERR_NO_KERNEL, "no loaded kernel");

  vesk_efi_uintn_t exit_data_size = 0;
  vesk_efi_char16_t *exit_data = nullptr;
  vesk_efi_status_t status =
      boot_services()->start_image(held.image_handle, &exit_data_size, &exit_data);
  // Once StartImage returns, the firmware has unloaded an application (and
  // any image that failed); a driver stays. Either way it is no longer ours.
  held.image_handle = nullptr;
  if (!vesk_efi_ok(status) && exit_data) {
    vesk_size_t chars = 0;
    while (chars < exit_data_size / 2 && exit_data[chars]) chars++;
    uint8_t *text = chars <= (0xffffffffu - 1) / 4
                        ? static_cast<uint8_t *>(vesk_malloc(chars * 4 + 1))
                        : nullptr;
    if (text) {
      *vesk_utf16_to_utf8(text, exit_data, chars) = 0;
      vesk_error(VESK_ERR_BAD_OS, "%s", reinterpret_cast<char *>(text));
      vesk_free(text);
    } else {
      vesk_error(VESK_ERR_BAD_OS, "unknown error");
    }
  }
  if (exit_data) boot_services()->free_pool(exit_data);
  unload_image();
  return vesk_errno;
}

// Reads the whole file into freshly allocated pages of IMAGE.
VESK_NODISCARD vesk_err_t read_into_pages(vesk_file *file, chain_image &image) {
  vesk_off_t size = vesk_file_size(file);
  // An empty file holds no image, and the firmware gets no 0-page request.
  if (size == 0) return vesk_error(VESK_ERR_BAD_OS, "too small");
  vesk_off_t pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  if (size > 0xffffffffu - (PAGE_SIZE - 1) ||
      !vesk_efi_ok(
          boot_services()->allocate_pages(VESK_EFI_ALLOCATE_ANY_PAGES, VESK_EFI_LOADER_CODE,
                                          static_cast<vesk_efi_uintn_t>(pages), &image.address))) {
    image.address = 0;
    return vesk_error(VESK_ERR_OUT_OF_MEMORY, "cannot allocate %u pages",
                      static_cast<unsigned>(pages));
  }
  image.pages = static_cast<vesk_efi_uintn_t>(pages);

  auto *dest = reinterpret_cast<uint8_t *>(static_cast<vesk_addr_t>(image.address));
  vesk_off_t done = 0;
  while (done < size) {
    vesk_off_t left = size - done;
    vesk_ssize_t n = vesk_file_read(
        file, dest + done, left < READ_CHUNK ? static_cast<vesk_size_t>(left) : READ_CHUNK);
    if (n <= 0) break;
    done += static_cast<vesk_off_t>(n);
  }
  if (done != size) {
    if (vesk_errno == VESK_ERR_NONE) vesk_error(VESK_ERR_BAD_OS, "too small");
    return vesk_errno;
  }
  return VESK_ERR_NONE;
}

// Everything of the command but the hand-over to the loader framework.
VESK_NODISCARD vesk_err_t prepare(chain_image &image, int argc, char **argv) {
  vesk::file_guard file(vesk_file_open(argv[0]));
  if (!file) return vesk_errno;
  // The image's device is the root device, whatever device FILE names.
  vesk::device_guard device(vesk_device_open(nullptr));
  if (!device) return vesk_errno;
  vesk_efi_handle_t device_handle =
      device->disk ? vesk_efidisk_get_device_handle(device->disk) : nullptr;
  vesk_efi_device_path_t *root = device_handle ? vesk_efi_get_device_path(device_handle) : nullptr;
  if (!root) return vesk_error(VESK_ERR_BAD_DEVICE, "not a valid root device");

  image.file_path = make_file_path(root, argv[0]);
  if (!image.file_path) return vesk_errno;
  vesk_printf("file path: ");
  vesk_efi_print_device_path(image.file_path);

  if (vesk_err_t err = read_into_pages(file.get(), image)) return err;

  vesk_efi_status_t status = boot_services()->load_image(
      0, vesk_efi_image_handle, image.file_path,
      reinterpret_cast<void *>(static_cast<vesk_addr_t>(image.address)),
      static_cast<vesk_efi_uintn_t>(vesk_file_size(file.get())), &image.image_handle);
  if (!vesk_efi_ok(status)) {
    image.image_handle = nullptr;
    if (status == VESK_EFI_OUT_OF_RESOURCES)
      return vesk_error(VESK_ERR_OUT_OF_MEMORY, "out of resources");
    return vesk_error(VESK_ERR_BAD_OS, "cannot load image");
  }

  vesk_efi_loaded_image *loaded_image = vesk_efi_get_loaded_image(image.image_handle);
  if (!loaded_image) return vesk_error(VESK_ERR_BAD_OS, "no loaded image available");
  loaded_image->device_handle = device_handle;

  return attach_load_options(loaded_image, argc - 1, argv + 1, &image.cmdline);
}

vesk_err_t cmd_chainloader(vesk_command *, int argc, char **argv) {
  if (argc == 0) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no file specified");

  chain_image image = {};
  if (my_mod) vesk_dl_ref(my_mod);
  image.module_ref = true;
  if (vesk_err_t err = prepare(image, argc, argv)) {
    release(image);
    return err;
  }
  // The previous loader (perhaps an earlier image of this module, which
  // `held' still describes) is unloaded here, before the new one is kept.
  vesk_loader_set(boot_image, unload_image, 0);
  held = image;
  return VESK_ERR_NONE;
}

void init(vesk_dl *mod) {
  cmd = vesk_register_command_prio("chainloader", cmd_chainloader, nullptr,
                                   "load another boot loader", 0);
  my_mod = mod;
}

void fini() { vesk_unregister_command(cmd); }

}  // namespace

void vesk_chainloader_init(void) { init(nullptr); }
void vesk_chainloader_fini(void) { fini(); }

VESK_MOD_INIT(chain) { init(mod); }
VESK_MOD_FINI(chain) { fini(); }
