// PCI configuration space through ports 0xcf8 (address) and 0xcfc (data).
#include <vesk/cpu.h>
#include <vesk/dl.h>
#include <vesk/pci.h>

namespace {

// Bit 23 of register 3: the multi-function bit of the header-type byte.
constexpr uint32_t MULTI_FUNCTION = 1u << 23;

}  // namespace

vesk_pci_address_t vesk_pci_make_address(int bus, int device, int function, int reg) {
  return 0x80000000u | static_cast<uint32_t>(bus) << 16 | static_cast<uint32_t>(device) << 11 |
         static_cast<uint32_t>(function) << 8 | static_cast<uint32_t>(reg) << 2;
}

void vesk_pci_iterate(vesk_pci_iterate_hook_t hook) {
  for (int bus = 0; bus < 256; bus++)
    for (int device = 0; device < 32; device++)
      for (int function = 0; function < 8; function++) {
        vesk_pci_id_t id = vesk_pci_read_register(bus, device, function, VESK_PCI_REG_PCI_ID);
        if ((id >> 16) == 0xffff) continue;
        if (hook(bus, device, function, id)) return;
        // A single-function device may answer for every function number.
        if (function == 0 &&
            !(vesk_pci_read_register(bus, device, function, VESK_PCI_REG_CACHELINE) & MULTI_FUNCTION))
          break;
      }
}

VESK_MOD_INIT(pci) {}

VESK_MOD_FINI(pci) {}
