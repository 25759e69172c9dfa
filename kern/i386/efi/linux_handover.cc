// The jump into a Linux kernel's 32-bit entry point, after the boot
// services have been ended. The firmware runs identity-mapped, so turning
// paging off under this code changes no address.
#include <vesk/linux.h>

void vesk_linux_handover(uint32_t entry, void *params, const vesk_descriptor_table *gdt,
                         const vesk_descriptor_table *idt) {
  asm volatile(
      "cli\n\t"
      "lgdtl (%%eax)\n\t"
      "lidtl (%%edx)\n\t"
      "movl %%cr0, %%eax\n\t"
      "andl $0x7fffffff, %%eax\n\t"
      "movl %%eax, %%cr0\n\t"
      // A far return loads the new code selector.
      "pushl $0x10\n\t"
      "pushl $1f\n\t"
      "lretl\n"
      "1:\n\t"
      "movl $0x18, %%eax\n\t"
      "movl %%eax, %%ds\n\t"
      "movl %%eax, %%es\n\t"
      "movl %%eax, %%fs\n\t"
      "movl %%eax, %%gs\n\t"
      "movl %%eax, %%ss\n\t"
      "xorl %%ebx, %%ebx\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "xorl %%edi, %%edi\n\t"
      "jmp *%%ecx"
      :
      : "a"(gdt), "d"(idt), "c"(entry), "S"(params)
      : "memory");
  __builtin_unreachable();
}
