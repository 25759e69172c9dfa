// Runtime services: GetTime, SetTime, ResetSystem.
#include <string.h>
#include <time.h>

#include "world.h"

namespace emu {
namespace {

bool valid_time(const vesk_efi_time &t) {
  static const uint8_t DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1900 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DAYS[t.month - 1] || t.hour > 23 || t.minute > 59 || t.second > 59 ||
      t.nanosecond > 999999999)
    return false;
  bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  return !(t.month == 2 && t.day == 29 && !leap);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back, in 64
// bits: the process's time_t is 32 bits wide and ends in 2038, while the
// firmware clock runs to 9999.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, vesk_efi_time *t) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  t->year = static_cast<uint16_t>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
  t->month = static_cast<uint8_t>(m);
  t->day = static_cast<uint8_t>(doy - (153 * mp + 2) / 5 + 1);
}

int64_t to_seconds(const vesk_efi_time &t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

void from_seconds(int64_t s, vesk_efi_time *t) {
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rest = s - days * 86400;
  civil_from_days(days, t);
  t->hour = static_cast<uint8_t>(rest / 3600);
  t->minute = static_cast<uint8_t>(rest / 60 % 60);
  t->second = static_cast<uint8_t>(rest % 60);
}

// The host's local time NOW as seconds on the firmware's scale.
int64_t host_local_seconds(time_t now) {
  struct tm tm;
  localtime_r(&now, &tm);
  vesk_efi_time t = {};
  t.year = static_cast<uint16_t>(tm.tm_year + 1900);
  t.month = static_cast<uint8_t>(tm.tm_mon + 1);
  t.day = static_cast<uint8_t>(tm.tm_mday);
  t.hour = static_cast<uint8_t>(tm.tm_hour);
  t.minute = static_cast<uint8_t>(tm.tm_min);
  t.second = static_cast<uint8_t>(tm.tm_sec);
  return to_seconds(t);
}

// The clock a fixed time runs on: virtual or host monotonic nanoseconds.
uint64_t clock_ns(world &w) {
  if (w.opts.deterministic) return virtual_ns();
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

vesk_efi_status_t get_time(vesk_efi_time *time, vesk_efi_time_capabilities *caps) {
  world &w = *current();
  if (!time) return VESK_EFI_INVALID_PARAMETER;
  if (w.opts.get_time_fails) return VESK_EFI_DEVICE_ERROR;
  if (caps) {
    caps->resolution = 1;
    caps->accuracy = 50000000;
    caps->sets_to_zero = 0;
  }
  if (w.opts.time == time_source::FIXED || w.opts.deterministic) {
    // The set time plus the time elapsed since (virtual time when
    // deterministic, where every reading advances it by a millisecond so
    // that a clock built on GetTime alone still moves).
    if (w.opts.deterministic) advance_virtual_ns(1000000);
    uint64_t ns = clock_ns(w) - w.fixed_origin_ns + w.opts.fixed_time.nanosecond;
    int64_t t = to_seconds(w.opts.fixed_time) + static_cast<int64_t>(ns / 1000000000u);
    *time = w.opts.fixed_time;
    from_seconds(t, time);
    time->nanosecond = static_cast<uint32_t>(ns % 1000000000u);
    return VESK_EFI_SUCCESS;
  }
  // The RTC of a PC keeps local time; the host's wall clock stands in.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  memset(time, 0, sizeof *time);
  from_seconds(host_local_seconds(ts.tv_sec) + w.time_offset, time);
  time->nanosecond = static_cast<uint32_t>(ts.tv_nsec);
  time->time_zone = 0x7ff;  // unspecified
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t set_time(vesk_efi_time *time) {
  world &w = *current();
  if (!time || !valid_time(*time)) return VESK_EFI_INVALID_PARAMETER;
  if (w.opts.get_time_fails) return VESK_EFI_DEVICE_ERROR;
  if (w.opts.time == time_source::FIXED || w.opts.deterministic) {
    w.opts.fixed_time = *time;
    w.fixed_origin_ns = clock_ns(w);
    return VESK_EFI_SUCCESS;
  }
  // Keep the difference to the host clock (both taken as local time).
  w.time_offset = to_seconds(*time) - host_local_seconds(::time(nullptr));
  return VESK_EFI_SUCCESS;
}

void reset_system(vesk_efi_reset_type type, vesk_efi_status_t status, vesk_efi_uintn_t,
                  vesk_efi_char16_t *) {
  finish(type == VESK_EFI_RESET_SHUTDOWN || status == VESK_EFI_SUCCESS ? 0 : 1);
}

}  // namespace

void runtime_setup(world &w) {
  w.fixed_origin_ns = clock_ns(w);
  w.rt.hdr.signature = 0x56524553544e5552ull;  // "RUNTSERV"
  w.rt.hdr.revision = (2 << 16) | 10;
  w.rt.hdr.header_size = sizeof w.rt;
  w.rt.get_time = get_time;
  w.rt.set_time = set_time;
  w.rt.reset_system = reset_system;
  w.st.runtime_services = &w.rt;
}

}  // namespace emu
