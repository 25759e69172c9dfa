// fakebios and loadbios: a legacy video BIOS image and the BIOS data an
// operating system expects of a PC, placed in low memory. They write only
// the legacy areas named here: the interrupt vector of int 10h, the ROM
// window at 0xc0000, and (when no BIOS data is there yet) the EBDA pointer,
// the base memory size, the EBDA itself and the SMBIOS anchor at 0xf0000.
#include <vesk/command.h>
#include <vesk/cpu.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/pci.h>

namespace {

constexpr vesk_addr_t INT10_VECTOR = 0x40;
constexpr vesk_addr_t EBDA_SEGMENT_WORD = 0x40e;
constexpr vesk_addr_t BASE_MEMORY_WORD = 0x413;
constexpr vesk_addr_t EBDA = 0x9fc00;
constexpr vesk_addr_t EBDA_ACPI = 0x9fc10;
constexpr vesk_size_t ACPI_COPY = 0x3f0;
constexpr vesk_addr_t ROM_AREA = 0xc0000;
constexpr vesk_addr_t SMBIOS_ANCHOR = 0xf0000;
constexpr vesk_size_t INT10_SIZE = 4;
constexpr vesk_off_t BIOS_MIN = 0x10000;
constexpr vesk_off_t BIOS_MAX = 0x40000;

// The host bridge's shadow registers over 0xc0000-0xfffff.
constexpr unsigned SHADOW_FIRST = 0x90;
constexpr uint8_t SHADOW_OPEN[] = {0x30, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x00};
constexpr uint8_t SHADOW_CLOSED[] = {0x10, 0x11, 0x11, 0x11, 0x11};

const vesk_efi_guid_t ACPI20_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
const vesk_efi_guid_t ACPI_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
const vesk_efi_guid_t SMBIOS_GUID = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

template <typename T>
volatile T *at(vesk_addr_t addr) {
  return static_cast<volatile T *>(vesk_phys_ptr(addr));
}

void write_shadow(const uint8_t *values, unsigned count) {
  for (unsigned i = 0; i < count; i++) vesk_pci_write_byte(0, 0, 0, SHADOW_FIRST + i, values[i]);
}

// Makes the ROM window writable, unless a ROM image is already there.
bool open_rom_area() {
  uint32_t first = *at<uint32_t>(ROM_AREA);
  if (first != 0 && first != 0xffffffffu) {
    vesk_printf("ROM image present.\n");
    return false;
  }
  write_shadow(SHADOW_OPEN, sizeof SHADOW_OPEN);
  *at<uint32_t>(ROM_AREA) = 0;
  vesk_dprintf("loadbios", "ROM area 0x%x-0xfffff opened for writing\n",
               static_cast<unsigned>(ROM_AREA));
  return true;
}

void close_rom_area() { write_shadow(SHADOW_CLOSED, sizeof SHADOW_CLOSED); }

bool guid_eq(const vesk_efi_guid_t &a, const vesk_efi_guid_t &b) {
  return vesk_memcmp(&a, &b, sizeof a) == 0;
}

void copy_to(vesk_addr_t dest, const void *src, vesk_size_t len) {
  vesk_memcpy(vesk_phys_ptr(dest), src, len);
}

// BIOS data for an operating system that looks for it, where there is none.
void fake_bios_data(bool rom_open) {
  if (*at<uint16_t>(EBDA_SEGMENT_WORD) || *at<uint16_t>(BASE_MEMORY_WORD)) return;

  void *acpi = nullptr, *smbios = nullptr;
  vesk_efi_system_table_t *st = vesk_efi_system_table;
  for (vesk_efi_uintn_t i = 0; i < st->num_table_entries; i++) {
    const vesk_efi_configuration_table &t = st->configuration_table[i];
    if (guid_eq(t.vendor_guid, ACPI20_GUID)) {
      acpi = t.vendor_table;
      vesk_dprintf("efi", "ACPI2: %p\n", acpi);
    } else if (guid_eq(t.vendor_guid, ACPI_GUID)) {
      vesk_dprintf("efi", "ACPI: %p\n", t.vendor_table);
      if (!acpi) acpi = t.vendor_table;
    } else if (guid_eq(t.vendor_guid, SMBIOS_GUID)) {
      smbios = t.vendor_table;
      vesk_dprintf("efi", "SMBIOS: %p\n", smbios);
    }
  }

  *at<uint16_t>(EBDA_SEGMENT_WORD) = 0x9fc0;
  *at<uint16_t>(BASE_MEMORY_WORD) = 0x27f;  // KiB below the EBDA
  *at<uint16_t>(EBDA) = 1;                  // its size in KiB
  // Without an ACPI table there is nothing to copy (the EBDA stays empty).
  if (acpi) copy_to(EBDA_ACPI, acpi, ACPI_COPY);
  if (smbios && rom_open) copy_to(SMBIOS_ANCHOR, static_cast<const char *>(smbios) + 16, 16);
  vesk_dprintf("loadbios", "BIOS data written: EBDA at 0x%x%s%s\n", static_cast<unsigned>(EBDA),
               acpi ? ", ACPI table copied" : "",
               smbios && rom_open ? ", SMBIOS anchor at 0xf0000" : "");
}

// Reads the whole of FILE to physical address DEST.
vesk_err_t read_to(vesk_file *file, vesk_addr_t dest, const char *name) {
  auto size = static_cast<vesk_size_t>(vesk_file_size(file));
  vesk_ssize_t n = vesk_file_read(file, vesk_phys_ptr(dest), size);
  if (n != static_cast<vesk_ssize_t>(size) && vesk_errno == VESK_ERR_NONE)
    vesk_error(VESK_ERR_FILE_READ_ERROR, "premature end of file %s", name);
  return vesk_errno;
}

vesk_err_t cmd_fakebios(vesk_command *, int, char **) {
  bool open = open_rom_area();
  fake_bios_data(open);
  if (open) close_rom_area();
  return VESK_ERR_NONE;
}

vesk_err_t cmd_loadbios(vesk_command *, int argc, char **argv) {
  if (argc == 0) return vesk_error(VESK_ERR_BAD_ARGUMENT, "No rom image specified");

  if (argc > 1) {
    vesk::file_guard file(vesk_file_open(argv[1]));
    if (!file) return vesk_errno;
    if (vesk_file_size(file.get()) != INT10_SIZE)
      return vesk_error(VESK_ERR_BAD_ARGUMENT, "Invalid int10 dump size");
    // Read first, so that a failed read leaves the vector as it was.
    uint8_t vector[INT10_SIZE];
    if (vesk_file_read(file.get(), vector, INT10_SIZE) != INT10_SIZE) {
      if (vesk_errno == VESK_ERR_NONE)
        vesk_error(VESK_ERR_FILE_READ_ERROR, "premature end of file %s", argv[1]);
      return vesk_errno;
    }
    copy_to(INT10_VECTOR, vector, INT10_SIZE);
  }

  vesk::file_guard file(vesk_file_open(argv[0]));
  if (!file) return vesk_errno;
  vesk_off_t size = vesk_file_size(file.get());
  if (size < BIOS_MIN || size > BIOS_MAX)
    return vesk_error(VESK_ERR_BAD_ARGUMENT, "Invalid bios dump size");
  if (open_rom_area()) {
    if (read_to(file.get(), ROM_AREA, argv[0]) == VESK_ERR_NONE) {
      vesk_dprintf("loadbios", "%u bytes of %s at 0x%x\n", static_cast<unsigned>(size), argv[0],
                   static_cast<unsigned>(ROM_AREA));
      fake_bios_data(true);
    }
    close_rom_area();
  }
  return vesk_errno;
}

vesk_command *cmd_fake;
vesk_command *cmd_load;

}  // namespace

VESK_MOD_INIT(loadbios) {
  cmd_fake = vesk_register_command("fakebios", cmd_fakebios, nullptr, "fake bios.");
  cmd_load = vesk_register_command("loadbios", cmd_loadbios, "loadbios BIOS_DUMP [INT10_DUMP]",
                                   "Load bios dump.");
}

VESK_MOD_FINI(loadbios) {
  vesk_unregister_command(cmd_load);
  vesk_unregister_command(cmd_fake);
}
