// Machine facilities on real hardware: port I/O, CPUID, the TSC.
#include <vesk/cpu.h>
#include <vesk/dl.h>

// Wraps processor instructions so that callers need no assembly of their own. The port accessors
// use the in or out instruction of the matching width, and the out forms take the value before the
// port. vesk_cpuid executes its instruction unconditionally, so on a processor that may lack it,
// vesk_cpu_is_cpuid_supported has to be asked first.
uint8_t vesk_inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint16_t vesk_inw(uint16_t port) {
  uint16_t v;
  asm volatile("inw %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
uint32_t vesk_inl(uint16_t port) {
  uint32_t v;
  asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void vesk_outb(uint8_t value, uint16_t port) { asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port)); }
void vesk_outw(uint16_t value, uint16_t port) { asm volatile("outw %0, %w1" : : "a"(value), "Nd"(port)); }
void vesk_outl(uint32_t value, uint16_t port) { asm volatile("outl %0, %w1" : : "a"(value), "Nd"(port)); }

// EFLAGS bit 21 can be toggled only where CPUID exists. The code flips it, reads the flags back,
// then restores the saved copy.
int vesk_cpu_is_cpuid_supported(void) {
  uint32_t before, after;
  asm volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %0\n\t"
      "pushl %0\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "pushl %1\n\t"
      "popfl"
      : "=&r"(after), "=&r"(before));
  return ((before ^ after) & 0x200000) != 0;
}

void vesk_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  uint32_t a, b, c, d;
  // ECX goes in as 0, so a leaf with subleaves reports subleaf 0.
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "0"(leaf), "2"(0));
  if (eax) *eax = a;
  if (ebx) *ebx = b;
  if (ecx) *ecx = c;
  if (edx) *edx = d;
}

uint64_t vesk_rdtsc(void) {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The firmware maps memory one to one.
void *vesk_phys_ptr(vesk_addr_t address) { return reinterpret_cast<void *>(address); }

// Instruction fetch sees data writes on this processor.
void vesk_arch_sync_caches(void *, vesk_size_t) {}
