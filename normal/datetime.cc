// Calendar conversions for listings and the date command.
#include <vesk/datetime.h>

namespace {

constexpr uint32_t SECS_PER_DAY = 86400;
constexpr uint32_t SECS_PER_YEAR = 365 * SECS_PER_DAY;
constexpr uint32_t SECS_PER_4YEARS = 1461 * SECS_PER_DAY;
// 1970-01-01 to 1973-01-01: blocks of four years start after a leap year.
constexpr uint32_t SECS_1970_TO_1973 = 1096 * SECS_PER_DAY;

const uint8_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

const char *const vesk_weekday_names[7] = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
};

void vesk_unixtime2datetime(int32_t nix, vesk_datetime *dt) {
  const uint32_t u = static_cast<uint32_t>(nix) - SECS_1970_TO_1973;
  // Times before 1973 fall into the block that starts in 1969.
  int32_t block = static_cast<int32_t>(u) / static_cast<int32_t>(SECS_PER_4YEARS);
  if (u >= 0x80000000u) block--;
  uint32_t r = u - static_cast<uint32_t>(block) * SECS_PER_4YEARS;
  uint32_t year = 1973 + 4 * static_cast<uint32_t>(block);

  if (r >= 1460 * SECS_PER_DAY) {
    year = 1976 + 4 * static_cast<uint32_t>(block);
    r -= 1095 * SECS_PER_DAY;
  } else {
    year += r / SECS_PER_YEAR;
    r %= SECS_PER_YEAR;
  }

  unsigned month = 0;
  for (; month < 12; month++) {
    uint32_t len = month_days[month] * SECS_PER_DAY;
    if (month == 1 && year % 4 == 0) len += SECS_PER_DAY;
    if (r < len) break;
    r -= len;
  }

  dt->year = static_cast<uint16_t>(year);
  dt->month = static_cast<uint8_t>(month + 1);
  dt->day = static_cast<uint8_t>(r / SECS_PER_DAY + 1);
  dt->hour = static_cast<uint8_t>((r % SECS_PER_DAY) / 3600);
  dt->minute = static_cast<uint8_t>((r % 3600) / 60);
  dt->second = static_cast<uint8_t>(r % 60);
}

int vesk_get_weekday(const vesk_datetime *dt) {
  const int a = (14 - dt->month) / 12;
  const int y = dt->year - a;
  const int m = dt->month + 12 * a - 2;
  const int w = (dt->day + y + y / 4 - y / 100 + y / 400 + (31 * m / 12)) % 7;
  return w < 0 ? w + 7 : w;  // a month out of range must not index outside the names
}

const char *vesk_get_weekday_name(const vesk_datetime *dt) {
  return vesk_weekday_names[vesk_get_weekday(dt)];
}
