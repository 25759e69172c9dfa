// The simulator's answers to the kernel's machine seam (emu/kern/*.cc).
// Plain C functions only: the seam is compiled with the kernel's
// freestanding flags and must not see any hosted header.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t vesk_emu_port_in(uint16_t port, int size);
void vesk_emu_port_out(uint16_t port, int size, uint32_t value);
int vesk_emu_cpuid_supported(void);
void vesk_emu_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
uint64_t vesk_emu_rdtsc(void);
void *vesk_emu_phys_ptr(uint64_t address);
// A prompt is due: runs the -c text (once) and ends the run.
void vesk_emu_prompt(void);
// The --script file as a kernel path, or null.
const char *vesk_emu_config_file(void);
}
