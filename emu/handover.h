// The simulator's side of the Linux hand-over seam (emu/kern/handover.cc).
// Plain C only: the seam is compiled with the kernel's freestanding flags.
#pragma once

#include <stdint.h>

extern "C" void vesk_emu_linux_handover(uint32_t entry, void *params, const void *gdt_desc,
                                        const void *idt_desc) __attribute__((noreturn));
