// fix_video: clears a register that some firmware leaves set on two Intel
// graphics chips, which keeps the display dark.
#include <vesk/command.h>
#include <vesk/cpu.h>
#include <vesk/dl.h>
#include <vesk/misc.h>
#include <vesk/pci.h>

namespace {

// Walks the PCI devices, picks out display controllers and, for a chip in the patch table, clears
// one memory-mapped register. find_patch matches the id, and apply checks the BAR and the
// register's present value before it writes. Problems are only printed; the command itself returns
// success.
struct video_patch {
  const char *name;
  vesk_pci_id_t id;  // device << 16 | vendor
  unsigned bar;
  uint32_t offset;
  uint32_t expected;
};

constexpr video_patch PATCHES[] = {
    {"Intel 945GM", 0x27a28086, 0, 0x71184, 0x1000000},
    {"Intel 965GM", 0x2a028086, 0, 0x7119c, 0x1000000},
};

constexpr uint8_t CLASS_DISPLAY = 3;

const video_patch *find_patch(vesk_pci_id_t id) {
  for (const video_patch &p : PATCHES)
    if (p.id == id) return &p;
  return nullptr;
}

void apply(const video_patch &p, int bus, int device, int function) {
  uint32_t bar =
      vesk_pci_read_register(bus, device, function, VESK_PCI_REG_BAR0 + static_cast<int>(p.bar));
  // Only a plain 32-bit memory BAR names the registers.
  if (!bar || (bar & 1) || (bar & 8)) {
    vesk_printf("Invalid MMIO bar %d\n", p.bar);
    return;
  }
  // The low four bits of a memory BAR are flags, not address: 0xfeb00000 with offset 0x71184 gives
  // 0xfeb71184.
  auto *reg = static_cast<volatile uint32_t *>(vesk_phys_ptr((bar & ~0xfu) + p.offset));
  // Nothing but the exact expected value is cleared, so a run after a successful one finds 0 and
  // writes nothing.
  if (*reg != p.expected) {
    vesk_printf("Old value don't match\n");
    return;
  }
  *reg = 0;
  if (*reg != 0) vesk_printf("Set MMIO fails\n");
}

vesk_err_t cmd_fix_video(vesk_command *, int, char **) {
  vesk_pci_iterate([](int bus, int device, int function, vesk_pci_id_t id) {
    uint32_t cls = vesk_pci_read_register(bus, device, function, VESK_PCI_REG_CLASS);
    // The top byte of this register is the base class; other devices are passed over without a
    // message.
    if ((cls >> 24) != CLASS_DISPLAY) return 0;
    const video_patch *p = find_patch(id);
    if (!p) {
      vesk_printf("Unknown graphic card: %x\n", id);
      return 0;
    }
    vesk_printf("Found graphic card: %s\n", p->name);
    apply(*p, bus, device, function);
    return 1;
  });
  return VESK_ERR_NONE;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(fixvideo) {
  cmd = vesk_register_command("fix_video", cmd_fix_video, nullptr, "Fix video problem.");
}

VESK_MOD_FINI(fixvideo) { vesk_unregister_command(cmd); }
