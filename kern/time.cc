// The millisecond clock: the time-stamp counter calibrated against the 8254
// timer, or the firmware's real-time clock on processors without a TSC.
#include <vesk/cpu.h>
#include <vesk/efi/efi.h>
#include <vesk/kernel.h>
#include <vesk/misc.h>

namespace {

using time_source_fn = uint64_t (*)(void);
constinit time_source_fn get_time_ms_fn = nullptr;

// The counter at calibration, kept as a fixed offset of the clock.
constinit uint64_t tsc_boot_time = 0;
constinit uint64_t tsc_ticks_per_ms = 0;

constexpr uint16_t PIT_CHANNEL2 = 0x42;
constexpr uint16_t PIT_COMMAND = 0x43;
constexpr uint16_t PIT_GATE_PORT = 0x61;
constexpr uint8_t PIT_GATE = 0x01;
constexpr uint8_t PIT_SPEAKER = 0x02;
constexpr uint8_t PIT_OUTPUT = 0x20;
// Channel 2, low byte then high byte, mode 0 (interrupt on terminal count), binary.
constexpr uint8_t PIT_CH2_MODE0 = 0xb0;

// The RTC ticks at this rate and restarts every hour.
constexpr uint32_t RTC_TICKS_PER_SECOND = 0x123456;

constexpr uint32_t CPUID_FEATURE_TSC = 1u << 4;

// CPUID serialises, so the counter is not read ahead of earlier work.
uint64_t read_tsc(void) {
  uint32_t a, b, c, d;
  vesk_cpuid(0, &a, &b, &c, &d);
  return vesk_rdtsc();
}

bool have_tsc(void) {
  if (!vesk_cpu_is_cpuid_supported()) return false;
  uint32_t a, b, c, d;
  vesk_cpuid(1, &a, &b, &c, &d);
  return (d & CPUID_FEATURE_TSC) != 0;
}

}  // namespace

uint64_t vesk_get_time_ms(void) { return get_time_ms_fn ? get_time_ms_fn() : 0; }

void vesk_install_get_time_ms(uint64_t (*get_time_ms)(void)) { get_time_ms_fn = get_time_ms; }

void vesk_millisleep(uint32_t ms) {
  uint64_t start = vesk_get_time_ms();
  while (vesk_get_time_ms() - start < ms) {
  }
}

void vesk_pit_wait(uint16_t count) {
  vesk_outb(vesk_inb(PIT_GATE_PORT) & ~(PIT_GATE | PIT_SPEAKER), PIT_GATE_PORT);
  vesk_outb(PIT_CH2_MODE0, PIT_COMMAND);
  vesk_outb(static_cast<uint8_t>(count), PIT_CHANNEL2);
  vesk_outb(static_cast<uint8_t>(count >> 8), PIT_CHANNEL2);
  vesk_outb((vesk_inb(PIT_GATE_PORT) & ~PIT_SPEAKER) | PIT_GATE, PIT_GATE_PORT);
  while (!(vesk_inb(PIT_GATE_PORT) & PIT_OUTPUT)) {
  }
  vesk_outb(vesk_inb(PIT_GATE_PORT) & ~(PIT_GATE | PIT_SPEAKER), PIT_GATE_PORT);
}

uint64_t vesk_tsc_get_time_ms(void) {
  return vesk_divmod64(read_tsc(), static_cast<uint32_t>(tsc_ticks_per_ms), nullptr) +
         tsc_boot_time;
}

// The RTC reading starts again every hour: whenever it goes back, the
// hour is carried over, so that the clock keeps rising across it (and
// across days). A gap of more than an hour between two readings is not seen.
constinit uint32_t rtc_last_ticks = 0;
constinit uint64_t rtc_hours_ms = 0;

uint64_t vesk_rtc_get_time_ms(void) {
  uint32_t ticks = vesk_get_rtc();
  if (ticks < rtc_last_ticks) rtc_hours_ms += 3600000;
  rtc_last_ticks = ticks;
  return rtc_hours_ms +
         vesk_divmod64(static_cast<uint64_t>(ticks) * 1000, RTC_TICKS_PER_SECOND, nullptr);
}

void vesk_tsc_init(void) {
  if (!have_tsc()) {
    vesk_install_get_time_ms(vesk_rtc_get_time_ms);
    return;
  }
  tsc_boot_time = read_tsc();
  uint64_t start = read_tsc();
  // 0xffff ticks of the 1193182 Hz clock last about 54.9 ms.
  vesk_pit_wait(0xffff);
  uint64_t end = read_tsc();
  tsc_ticks_per_ms = vesk_divmod64(end - start, 55, nullptr);
  // A counter too slow to measure would make every reading divide by zero.
  if (static_cast<uint32_t>(tsc_ticks_per_ms) == 0) {
    vesk_install_get_time_ms(vesk_rtc_get_time_ms);
    return;
  }
  vesk_install_get_time_ms(vesk_tsc_get_time_ms);
}
