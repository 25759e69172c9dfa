// PCI configuration space through the legacy mechanism (ports 0xcf8, 0xcfc).
#pragma once

#include <vesk/cpp/function_ref.h>
#include <vesk/cpu.h>
#include <vesk/types.h>

#define VESK_PCI_ADDRESS_PORT 0xcf8
#define VESK_PCI_DATA_PORT 0xcfc

// Register indexes (32-bit registers, not byte offsets).
#define VESK_PCI_REG_PCI_ID 0
#define VESK_PCI_REG_CLASS 2
#define VESK_PCI_REG_CACHELINE 3
#define VESK_PCI_REG_BAR0 4

typedef uint32_t vesk_pci_id_t;
typedef uint32_t vesk_pci_address_t;
// Bus, device, function, PCI id; non-zero stops the walk.
typedef vesk::function_ref<int(int bus, int device, int function, vesk_pci_id_t id)>
    vesk_pci_iterate_hook_t;

VESK_EXPORT vesk_pci_address_t vesk_pci_make_address(int bus, int device, int function, int reg);
// Calls HOOK for every present function, bus 0..255, device 0..31, function 0..7.
VESK_EXPORT void vesk_pci_iterate(vesk_pci_iterate_hook_t hook);

// Register access through the ports, done by each caller itself.
static inline uint32_t vesk_pci_read(vesk_pci_address_t address) {
  vesk_outl(address & ~3u, VESK_PCI_ADDRESS_PORT);
  return vesk_inl(VESK_PCI_DATA_PORT);
}
static inline uint32_t vesk_pci_read_register(int bus, int device, int function, int reg) {
  return vesk_pci_read(vesk_pci_make_address(bus, device, function, reg));
}
// Writes the byte at byte offset OFFSET of the function's configuration space.
static inline void vesk_pci_write_byte(int bus, int device, int function, unsigned offset,
                                       uint8_t value) {
  vesk_outl(vesk_pci_make_address(bus, device, function, static_cast<int>(offset / 4)),
            VESK_PCI_ADDRESS_PORT);
  vesk_outb(value, static_cast<uint16_t>(VESK_PCI_DATA_PORT + offset % 4));
}
