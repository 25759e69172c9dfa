// Machine facilities under the simulator: forwarded to its device models.
#include <vesk/cpu.h>
#include <vesk/dl.h>

#include "../hooks.h"

// Forwards the kernel's port, CPUID, time-stamp and physical-address requests to the simulator's
// hooks. Port calls add the access width in bytes (1, 2 or 4), and narrow reads keep only the low
// bits of the 32-bit result.
uint8_t vesk_inb(uint16_t port) { return static_cast<uint8_t>(vesk_emu_port_in(port, 1)); }
uint16_t vesk_inw(uint16_t port) { return static_cast<uint16_t>(vesk_emu_port_in(port, 2)); }
uint32_t vesk_inl(uint16_t port) { return vesk_emu_port_in(port, 4); }
void vesk_outb(uint8_t value, uint16_t port) { vesk_emu_port_out(port, 1, value); }
void vesk_outw(uint16_t value, uint16_t port) { vesk_emu_port_out(port, 2, value); }
void vesk_outl(uint32_t value, uint16_t port) { vesk_emu_port_out(port, 4, value); }

int vesk_cpu_is_cpuid_supported(void) { return vesk_emu_cpuid_supported(); }

void vesk_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  // The hook gets four real variables, so a caller may pass null for registers it does not want.
  uint32_t a, b, c, d;
  vesk_emu_cpuid(leaf, &a, &b, &c, &d);
  if (eax) *eax = a;
  if (ebx) *ebx = b;
  if (ecx) *ecx = c;
  if (edx) *edx = d;
}

uint64_t vesk_rdtsc(void) { return vesk_emu_rdtsc(); }

void *vesk_phys_ptr(vesk_addr_t address) { return vesk_emu_phys_ptr(address); }

// Instruction fetch sees data writes on this processor.
void vesk_arch_sync_caches(void *, vesk_size_t) {}
