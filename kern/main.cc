// The entry point and the fixed start-up sequence: platform, banner,
// embedded modules, `prefix` and `root`, then normal mode or rescue.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/kernel.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

namespace {

// PE/COFF layout of the running image, as the image builder writes it.
constexpr vesk_addr_t PE_HEADER_OFFSET = 0x80;  // the "PE\0\0" signature
constexpr vesk_size_t PE_SIGNATURE_SIZE = 4;
constexpr vesk_size_t COFF_NUM_SECTIONS = 2;    // within the COFF header
constexpr vesk_size_t COFF_OPTIONAL_SIZE = 16;  // within the COFF header
constexpr vesk_size_t COFF_HEADER_SIZE = 20;
constexpr vesk_size_t SECTION_ENTRY_SIZE = 40;
constexpr vesk_size_t SECTION_NAME_SIZE = 8;
constexpr vesk_size_t SECTION_VIRTUAL_ADDRESS = 12;

uint16_t read16(vesk_addr_t a) {
  uint16_t v;
  vesk_memmove(&v, reinterpret_cast<const void *>(a), sizeof v);
  return v;
}
uint32_t read32(vesk_addr_t a) {
  uint32_t v;
  vesk_memmove(&v, reinterpret_cast<const void *>(a), sizeof v);
  return v;
}

char *root_write_hook(vesk_env_var *, const char *val) {
  vesk_size_t len = vesk_strlen(val);
  if (len >= 2 && val[0] == '(' && val[len - 1] == ')') return vesk_strndup(val + 1, len - 2);
  return vesk_strdup(val);
}

// `root` names the device of `prefix`, without the parentheses.
void set_root_from_prefix(void) {
  const char *prefix = vesk_env_get("prefix");
  if (!prefix) return;
  if (char *device = vesk_file_get_device_name(prefix)) {
    vesk_env_set("root", device);
    vesk_free(device);
  }
}

}  // namespace

extern "C" __attribute__((force_align_arg_pointer)) vesk_efi_status_t vesk_efi_main(
    vesk_efi_handle_t image_handle, vesk_efi_system_table_t *system_table) {
  vesk_efi_image_handle = image_handle;
  vesk_efi_system_table = system_table;
  vesk_main();
  // The reader loop gave up: hand the firmware back everything it lent us.
  vesk_machine_fini();
  return VESK_EFI_SUCCESS;
}

void vesk_machine_init(void) {
  vesk_efi_init();
  vesk_tsc_init();
}

void vesk_machine_fini(void) { vesk_efi_fini(); }

vesk_addr_t vesk_get_modules_area(void) {
  vesk_efi_loaded_image *image = vesk_efi_get_loaded_image(vesk_efi_image_handle);
  if (!image || !image->image_base) return 0;

  auto base = reinterpret_cast<vesk_addr_t>(image->image_base);
  // Headers or sections outside the loaded image mean it is not ours to walk.
  uint64_t limit = image->image_size;
  auto inside = [&](uint64_t off, uint64_t len) { return off + len <= limit; };

  vesk_addr_t coff = PE_HEADER_OFFSET + PE_SIGNATURE_SIZE;
  if (!inside(coff, COFF_HEADER_SIZE)) return 0;
  unsigned sections = read16(base + coff + COFF_NUM_SECTIONS);
  vesk_addr_t table = coff + COFF_HEADER_SIZE + read16(base + coff + COFF_OPTIONAL_SIZE);

  for (unsigned i = 0; i < sections; i++) {
    vesk_addr_t entry = table + i * SECTION_ENTRY_SIZE;
    if (!inside(entry, SECTION_ENTRY_SIZE)) return 0;
    const char *name = reinterpret_cast<const char *>(base + entry);
    if (vesk_strncmp(name, "mods", SECTION_NAME_SIZE) != 0) continue;

    uint32_t va = read32(base + entry + SECTION_VIRTUAL_ADDRESS);
    if (!inside(va, sizeof(vesk_module_info))) return 0;
    if (read32(base + va) != VESK_MODULE_MAGIC) return 0;
    return base + va;
  }
  return 0;
}

void vesk_module_iterate(vesk::function_ref<int(vesk_module_header *)> hook) {
  vesk_addr_t area = vesk_get_modules_area();
  if (!area) return;
  vesk_module_info info;
  vesk_memmove(&info, reinterpret_cast<const void *>(area), sizeof info);
  if (info.magic != VESK_MODULE_MAGIC) return;

  // A damaged size field ends the walk rather than leaving the area. Sizes
  // and offsets need not be multiples of 4, so headers are read by copy.
  for (vesk_size_t off = info.offset;
       off <= info.size && info.size - off >= sizeof(vesk_module_header);) {
    auto *header = reinterpret_cast<vesk_module_header *>(area + off);
    vesk_module_header h;
    vesk_memmove(&h, header, sizeof h);
    if (h.size < sizeof(vesk_module_header) || h.size > info.size - off) return;
    if (hook(header)) return;
    off += h.size;
  }
}

void vesk_load_modules(void) {
  vesk_module_iterate([](vesk_module_header *header) {
    vesk_module_header h;
    vesk_memmove(&h, header, sizeof h);
    if (h.type != VESK_MODULE_TYPE_ELF) return 0;
    if (!vesk_dl_load_core(header + 1, h.size - sizeof(vesk_module_header)))
      vesk_fatal("%s", vesk_errmsg);
    return 0;
  });
}

void vesk_machine_set_prefix(void) {
  vesk_efi_loaded_image *image = vesk_efi_get_loaded_image(vesk_efi_image_handle);
  if (!image) return;

  char *device = vesk_efidisk_get_device_name(image->device_handle);
  char *path = image->file_path ? vesk_efi_get_filename(image->file_path) : nullptr;
  if (device && path) {
    // The directory of the image; a bare file name is kept whole.
    if (char *slash = vesk_strrchr(path, '/')) *slash = '\0';
    if (char *prefix =
            static_cast<char *>(vesk_malloc(vesk_strlen(device) + vesk_strlen(path) + 3))) {
      vesk_sprintf(prefix, "(%s)%s", device, path);
      vesk_env_set("prefix", prefix);
      vesk_free(prefix);
    }
  }
  vesk_free(device);
  vesk_free(path);
}

void vesk_init_root(void) {
  vesk_env_export("prefix");
  vesk_register_variable_hook("root", nullptr, root_write_hook);
  vesk_env_export("root");
  set_root_from_prefix();
}

void vesk_main(void) {
  vesk_machine_init();

  vesk_setcolorstate(VESK_TERM_COLOR_HIGHLIGHT);
  vesk_printf("Welcome to VESK!\n\n");
  vesk_setcolorstate(VESK_TERM_COLOR_STANDARD);

  vesk_register_exported_symbols();
  vesk_load_modules();

  vesk_machine_set_prefix();
  vesk_init_root();

  vesk_register_core_commands();
  vesk_register_rescue_parser();
  vesk_register_rescue_reader();

  vesk_dl_load("normal");
  vesk_print_error();
  vesk_errno = VESK_ERR_NONE;

  char *config = const_cast<char *>(vesk_machine_config_file());
  if (vesk_command *normal = vesk_command_find("normal"))
    (void)normal->func(normal, config ? 1 : 0, config ? &config : nullptr);

  vesk_reader_loop(nullptr);
}
