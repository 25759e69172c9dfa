// Machine devices behind the kernel's port I/O, CPUID and TSC seam: the
// 8254 timer's channel 2 with its gate on port 0x61, the PCI configuration
// ports, and the processor identification and time-stamp counter.
#include <cpuid.h>
#include <time.h>
#include <x86intrin.h>

#include "hooks.h"
#include "world.h"

namespace emu {
namespace {

constexpr uint64_t PIT_HZ = 1193182;
// Virtual TSC in deterministic mode: 1 GHz, advanced per read by this much.
constexpr uint64_t TSC_STEP_NS = 10000;

uint64_t g_virtual_ns = 0;


// 8254 channel 2 (mode 0 only: output rises when the count has run out).
struct pit_state {
  uint8_t port61 = 0;  // bit 0 gate, bit 1 speaker
  uint16_t count = 0;
  bool low_next = true;  // lobyte/hibyte access: which byte comes next
  bool armed = false;    // count loaded
  bool counting = false;
  uint64_t start_ns = 0;
} g_pit;

bool deterministic() {
  world *w = current();
  return w && w->opts.deterministic;
}

uint64_t now_ns() { return deterministic() ? g_virtual_ns : host_ns(); }

uint64_t pit_duration_ns(uint16_t count) {
  uint64_t ticks = count ? count : 0x10000;
  return ticks * 1000000000ull / PIT_HZ;
}

bool pit_output() {
  if (!g_pit.counting) return false;
  uint64_t need = pit_duration_ns(g_pit.count);
  if (deterministic()) {
    // Time jumps to the end of the count on the first poll.
    if (g_virtual_ns - g_pit.start_ns < need) g_virtual_ns = g_pit.start_ns + need;
    return true;
  }
  return host_ns() - g_pit.start_ns >= need;
}

void pit_port61(uint8_t v) {
  bool gate_was = g_pit.port61 & 1, gate = v & 1;
  g_pit.port61 = v & 0x0f;
  if (gate && !gate_was && g_pit.armed) {
    g_pit.counting = true;
    g_pit.start_ns = now_ns();
  }
  if (!gate) g_pit.counting = false;  // mode 0 stops counting with the gate low
}

// PCI configuration space: the registers come from pci.cc; narrower
// reads take their bytes from the 32-bit register.
uint32_t g_pci_address = 0;
uint32_t pci_config_read(uint32_t address, unsigned offset, int size) {
  uint32_t v = pci_config_read32(address & ~3u) >> (8 * (offset & 3));
  return size == 1 ? v & 0xff : size == 2 ? v & 0xffff : v;
}

}  // namespace

uint64_t host_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t virtual_ns() { return g_virtual_ns; }
void advance_virtual_ns(uint64_t ns) { g_virtual_ns += ns; }

void sleep_us(uint64_t us) {
  if (deterministic()) {
    advance_virtual_ns(us * 1000);
    return;
  }
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void ports_setup(world &w) {
  g_pit = pit_state();
  g_pci_address = 0;
  g_virtual_ns = 0;
}

}  // namespace emu

using namespace emu;

extern "C" uint32_t vesk_emu_port_in(uint16_t port, int size) {
  switch (port) {
    case 0x61:
      return g_pit.port61 | (pit_output() ? 0x20 : 0);
    case 0x42:
      return 0;  // counter latch reads are not modelled
    case 0xcf8:
      if (size == 4) return g_pci_address;
      break;
    case 0xcfc:
    case 0xcfd:
    case 0xcfe:
    case 0xcff:
      if (g_pci_address & 0x80000000u)
        return pci_config_read(g_pci_address, (g_pci_address & 0xfc) + (port - 0xcfc), size);
      break;
  }
  return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu;
}

extern "C" void vesk_emu_port_out(uint16_t port, int size, uint32_t value) {
  switch (port) {
    case 0x61:
      pit_port61(static_cast<uint8_t>(value));
      break;
    case 0x43:
      // Channel 2, lobyte/hibyte: reload; output low until the count runs out.
      if ((value & 0xc0) == 0x80) {
        g_pit.low_next = true;
        g_pit.armed = false;
        g_pit.counting = false;
      }
      break;
    case 0x42:
      if (g_pit.low_next) {
        g_pit.count = static_cast<uint16_t>((g_pit.count & 0xff00) | (value & 0xff));
      } else {
        g_pit.count = static_cast<uint16_t>((g_pit.count & 0xff) | ((value & 0xff) << 8));
        g_pit.armed = true;
        if (g_pit.port61 & 1) {
          g_pit.counting = true;
          g_pit.start_ns = now_ns();
        }
      }
      g_pit.low_next = !g_pit.low_next;
      break;
    case 0xcf8:
      if (size == 4) g_pci_address = value;
      break;
    case 0xcfc:
    case 0xcfd:
    case 0xcfe:
    case 0xcff:
      if (g_pci_address & 0x80000000u)
        pci_config_write(g_pci_address, (g_pci_address & 0xfc) + (port - 0xcfc), size, value);
      break;
  }
}

extern "C" int vesk_emu_cpuid_supported(void) {
  world *w = current();
  return w && w->opts.no_cpuid ? 0 : 1;
}

extern "C" void vesk_emu_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                               uint32_t *edx) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, 0, a, b, c, d);
  world *w = current();
  if (leaf == 1 && w && w->opts.no_tsc) d &= ~(1u << 4);
  *eax = a;
  *ebx = b;
  *ecx = c;
  *edx = d;
}

extern "C" uint64_t vesk_emu_rdtsc(void) {
  if (deterministic()) {
    g_virtual_ns += TSC_STEP_NS;
    return g_virtual_ns;
  }
  return __rdtsc();
}
