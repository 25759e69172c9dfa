// What a PC keeps below 1 MiB and in its firmware tables: legacy low
// memory (served from a block of our own, since the process cannot map
// page 0), the ROM window with its shadow control, and the ACPI and SMBIOS
// entry points the configuration table lists.
#include <string.h>
#include <sys/mman.h>

#include "world.h"

namespace emu {
namespace {

constexpr uint64_t LOW_END = 0x100000;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t ROM_START = 0xc0000;
constexpr unsigned SHADOW_REGS = 8;
// The bytes the shadow registers hold at reset: the whole window read-only.
constexpr uint8_t SHADOW_RESET[SHADOW_REGS] = {0x10, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x00};

const vesk_efi_guid_t ACPI20_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
const vesk_efi_guid_t SMBIOS_GUID = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct legacy_state {
  uint8_t *low = nullptr;              // LOW_END bytes, page aligned
  bool identity[LOW_END / PAGE] = {};  // pages a conventional range covers
  uint8_t shadow[SHADOW_REGS] = {};
  vesk_efi_configuration_table tables[2] = {};
  // An RSDP followed by bytes that a copy of more than its 36 bytes reads.
  alignas(16) uint8_t acpi[0x400] = {};
  alignas(16) uint8_t smbios[0x20] = {};
} g_legacy;

uint8_t checksum(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + p[i]);
  return static_cast<uint8_t>(-sum);
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void make_tables() {
  uint8_t *r = g_legacy.acpi;
  for (size_t i = 0; i < sizeof g_legacy.acpi; i++) r[i] = static_cast<uint8_t>(i * 7 + 3);
  memcpy(r, "RSD PTR ", 8);
  memcpy(r + 9, "VESKEM", 6);
  r[15] = 2;             // revision: ACPI 2.0
  put32(r + 16, 0);      // no RSDT
  put32(r + 20, 36);     // length
  memset(r + 24, 0, 8);  // no XSDT
  r[8] = 0;
  r[8] = checksum(r, 20);
  r[32] = 0;
  r[32] = checksum(r, 36);

  uint8_t *s = g_legacy.smbios;
  memcpy(s, "_SM_", 4);
  s[5] = 0x1f;  // length
  s[6] = 2;     // version 2.4
  s[7] = 4;
  memcpy(s + 16, "_DMI_", 5);
  s[22] = 0x40;               // table length 0x40
  put32(s + 24, 0x000f1000);  // table address
  s[28] = 2;                  // structures
  s[30] = 0x24;               // BCD revision
  s[21] = checksum(s + 16, 15);
  s[4] = checksum(s, 0x1f);
}

// The shadow register and nibble that control the ROM window byte at ADDR
// (0xc0000 and up): 16 KiB segments from 0xc0000, one 64 KiB segment at
// 0xf0000 in the high nibble of register 0.
void segment_of(uint64_t addr, unsigned *reg, unsigned *shift, uint64_t *start, uint64_t *len) {
  if (addr >= 0xf0000) {
    *reg = 0, *shift = 4, *start = 0xf0000, *len = 0x10000;
    return;
  }
  unsigned seg = static_cast<unsigned>((addr - ROM_START) / 0x4000);
  *reg = 1 + seg / 2, *shift = seg % 2 ? 4 : 0, *start = ROM_START + seg * 0x4000ull, *len = 0x4000;
}

void apply_protection() {
  if (!g_legacy.low) return;
  for (uint64_t a = ROM_START; a < LOW_END;) {
    unsigned reg, shift;
    uint64_t start, len;
    segment_of(a, &reg, &shift, &start, &len);
    bool writable = (g_legacy.shadow[reg] >> shift) & 2;
    mprotect(g_legacy.low + start, len, writable ? PROT_READ | PROT_WRITE : PROT_READ);
    a = start + len;
  }
}

}  // namespace

bool legacy_setup(world &w, std::string *error) {
  void *p = mmap(nullptr, LOW_END, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    *error = "cannot map legacy low memory";
    return false;
  }
  g_legacy.low = static_cast<uint8_t *>(p);
  memset(g_legacy.identity, 0, sizeof g_legacy.identity);
  for (const mem_block &b : w.map) {
    if (b.type != VESK_EFI_CONVENTIONAL_MEMORY) continue;
    for (uint64_t a = b.start; a < b.start + b.pages * PAGE && a < LOW_END; a += PAGE)
      g_legacy.identity[a / PAGE] = true;
  }
  memcpy(g_legacy.shadow, SHADOW_RESET, sizeof g_legacy.shadow);
  apply_protection();

  make_tables();
  if (w.opts.firmware_tables) {
    g_legacy.tables[0] = {ACPI20_GUID, g_legacy.acpi};
    g_legacy.tables[1] = {SMBIOS_GUID, g_legacy.smbios};
    w.st.num_table_entries = 2;
    w.st.configuration_table = g_legacy.tables;
  }
  return true;
}

void legacy_teardown(world &) {
  if (g_legacy.low) munmap(g_legacy.low, LOW_END);
  g_legacy.low = nullptr;
}

uint8_t rom_shadow_read(unsigned index) { return index < SHADOW_REGS ? g_legacy.shadow[index] : 0; }

void rom_shadow_write(unsigned index, uint8_t value) {
  if (index >= SHADOW_REGS) return;
  g_legacy.shadow[index] = value;
  apply_protection();
}

void *phys_ptr(uint64_t address) {
  if (address < LOW_END && g_legacy.low && !g_legacy.identity[address / PAGE])
    return g_legacy.low + address;
  return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

void legacy_write(uint64_t address, const void *data, size_t len) {
  if (!g_legacy.low || address >= LOW_END || len > LOW_END - address) return;
  mprotect(g_legacy.low + ROM_START, LOW_END - ROM_START, PROT_READ | PROT_WRITE);
  memcpy(phys_ptr(address), data, len);
  apply_protection();
}

uint8_t rom_shadow(unsigned index) { return rom_shadow_read(index); }

uint32_t acpi20_table() {
  world *w = current();
  return w && w->opts.firmware_tables
             ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_legacy.acpi))
             : 0;
}

uint32_t smbios_table() {
  world *w = current();
  return w && w->opts.firmware_tables
             ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_legacy.smbios))
             : 0;
}

}  // namespace emu

extern "C" void *vesk_emu_phys_ptr(uint64_t address) { return emu::phys_ptr(address); }
