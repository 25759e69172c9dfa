// PCI configuration space behind the ports 0xcf8/0xcfc: the host bridge
// and the display controller of --display, the functions scripted with
// --pci-device, and the host bridge's ROM shadow registers.
#include "world.h"

namespace emu {
namespace {

constexpr unsigned SHADOW_FIRST = 0x90;  // byte offsets of the shadow registers
constexpr unsigned SHADOW_END = 0x98;

const pci_function *scripted(const world &w, unsigned bus, unsigned device, unsigned function) {
  for (const pci_function &f : w.opts.pci)
    if (f.bus == bus && f.device == device && f.function == function) return &f;
  return nullptr;
}

// A scripted function's registers; header type byte with the
// multi-function bit when its device has other functions.
uint32_t scripted_register(const world &w, const pci_function &f, unsigned reg) {
  switch (reg) {
    case 0:
      return f.id;
    case 2:
      return f.class_code << 8;
    case 3: {
      bool multi = false;
      for (const pci_function &g : w.opts.pci)
        if (g.bus == f.bus && g.device == f.device && g.function != f.function) multi = true;
      return multi ? 0x800000u : 0;
    }
    default:
      return reg >= 4 && reg < 10 ? f.bars[reg - 4] : 0;
  }
}

uint32_t shadow_register(unsigned reg) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; i++) {
    unsigned off = reg * 4 + i;
    if (off >= SHADOW_FIRST && off < SHADOW_END)
      v |= static_cast<uint32_t>(rom_shadow_read(off - SHADOW_FIRST)) << (8 * i);
  }
  return v;
}

}  // namespace

uint32_t pci_config_read32(uint32_t address) {
  world *w = current();
  unsigned bus = (address >> 16) & 0xff, device = (address >> 11) & 0x1f,
           function = (address >> 8) & 7, reg = (address >> 2) & 0x3f;
  if (!w) return 0xffffffffu;
  if (const pci_function *f = scripted(*w, bus, device, function))
    return scripted_register(*w, *f, reg);
  // The chipset's shadow control is there whatever else answers.
  if (bus == 0 && device == 0 && function == 0 && reg * 4 + 3 >= SHADOW_FIRST &&
      reg * 4 < SHADOW_END)
    return shadow_register(reg);
  if (!w->opts.display || bus != 0) return 0xffffffffu;
  if (device == 0) {  // host bridge; it decodes no function number
    switch (reg) {
      case 0:
        return 0x12378086;
      case 2:
        return 0x06000000;
      default:
        return 0;
    }
  }
  if (function != 0) return 0xffffffffu;
  if (device == 2) return display_register(*w, reg);
  return 0xffffffffu;
}

void pci_config_write(uint32_t address, unsigned offset, int size, uint32_t value) {
  unsigned bus = (address >> 16) & 0xff, device = (address >> 11) & 0x1f,
           function = (address >> 8) & 7;
  if (bus != 0 || device != 0 || function != 0) return;
  for (int i = 0; i < size; i++) {
    unsigned off = offset + static_cast<unsigned>(i);
    if (off >= SHADOW_FIRST && off < SHADOW_END)
      rom_shadow_write(off - SHADOW_FIRST, static_cast<uint8_t>(value >> (8 * i)));
  }
}

}  // namespace emu
