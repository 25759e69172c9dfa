// Machine facilities outside the firmware: port I/O, CPUID, the TSC.
// On hardware they are instructions; under the simulator they are answered
// by its device models. Modules call these too, so they are exported.
#pragma once

#include <vesk/types.h>

VESK_EXPORT uint8_t vesk_inb(uint16_t port);
VESK_EXPORT uint16_t vesk_inw(uint16_t port);
VESK_EXPORT uint32_t vesk_inl(uint16_t port);
VESK_EXPORT void vesk_outb(uint8_t value, uint16_t port);
VESK_EXPORT void vesk_outw(uint16_t value, uint16_t port);
VESK_EXPORT void vesk_outl(uint32_t value, uint16_t port);

// 1 when the ID bit of EFLAGS can be toggled.
VESK_EXPORT int vesk_cpu_is_cpuid_supported(void);
VESK_EXPORT void vesk_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
// Reads the time-stamp counter.
VESK_EXPORT uint64_t vesk_rdtsc(void);

// Where code reaches physical address ADDRESS: the address itself, as the
// firmware maps memory one to one; under the simulator legacy low memory
// (the BIOS data area, the EBDA, the ROM window) lives elsewhere.
VESK_EXPORT void *vesk_phys_ptr(vesk_addr_t address);
