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

time_t to_seconds(const vesk_efi_time &t) {
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return timegm(&tm);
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
    time_t t = to_seconds(w.opts.fixed_time) + static_cast<time_t>(ns / 1000000000u);
    struct tm tm;
    gmtime_r(&t, &tm);
    *time = w.opts.fixed_time;
    time->year = static_cast<uint16_t>(tm.tm_year + 1900);
    time->month = static_cast<uint8_t>(tm.tm_mon + 1);
    time->day = static_cast<uint8_t>(tm.tm_mday);
    time->hour = static_cast<uint8_t>(tm.tm_hour);
    time->minute = static_cast<uint8_t>(tm.tm_min);
    time->second = static_cast<uint8_t>(tm.tm_sec);
    time->nanosecond = static_cast<uint32_t>(ns % 1000000000u);
    return VESK_EFI_SUCCESS;
  }
  // The RTC of a PC keeps local time; the host's wall clock stands in.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t now = ts.tv_sec + static_cast<time_t>(w.time_offset);
  struct tm tm;
  localtime_r(&now, &tm);
  memset(time, 0, sizeof *time);
  time->year = static_cast<uint16_t>(tm.tm_year + 1900);
  time->month = static_cast<uint8_t>(tm.tm_mon + 1);
  time->day = static_cast<uint8_t>(tm.tm_mday);
  time->hour = static_cast<uint8_t>(tm.tm_hour);
  time->minute = static_cast<uint8_t>(tm.tm_min);
  time->second = static_cast<uint8_t>(tm.tm_sec);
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
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  vesk_efi_time host = {};
  host.year = static_cast<uint16_t>(tm.tm_year + 1900);
  host.month = static_cast<uint8_t>(tm.tm_mon + 1);
  host.day = static_cast<uint8_t>(tm.tm_mday);
  host.hour = static_cast<uint8_t>(tm.tm_hour);
  host.minute = static_cast<uint8_t>(tm.tm_min);
  host.second = static_cast<uint8_t>(tm.tm_sec);
  w.time_offset = static_cast<int64_t>(to_seconds(*time)) - static_cast<int64_t>(to_seconds(host));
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
