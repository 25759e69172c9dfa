// Calendar dates and times, and their conversion from seconds since 1970.
#pragma once

#include <vesk/err.h>

struct vesk_datetime {
  uint16_t year;
  uint8_t month;  // 1-12
  uint8_t day;    // 1-31
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};
static_assert(sizeof(vesk_datetime) == 8);

// "Sunday" to "Saturday".
VESK_EXPORT const char *const vesk_weekday_names[7];

// Fills DT from a count of seconds since 1970-01-01 00:00:00.
VESK_EXPORT void vesk_unixtime2datetime(int32_t nix, vesk_datetime *dt);
// 0 (Sunday) to 6 (Saturday).
VESK_EXPORT int vesk_get_weekday(const vesk_datetime *dt);
VESK_EXPORT const char *vesk_get_weekday_name(const vesk_datetime *dt);

// The firmware clock (module datetime).
VESK_EXPORT vesk_err_t vesk_get_datetime(vesk_datetime *dt);
VESK_EXPORT vesk_err_t vesk_set_datetime(const vesk_datetime *dt);
