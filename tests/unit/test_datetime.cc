// Calendar conversion and weekdays of module normal.
#include <vesk/datetime.h>
#include <vesk/dl.h>

#include <vector>

#include "harness.h"

namespace {

// Functions looked up in the loaded module "normal" turn signed 32-bit Unix times into calendar
// records and those records into weekday names. Each time is converted first, and the weekday is
// then derived from the resulting record, so a wrong date can show up in both checks.
TEST(Datetime, ConvertsUnixTime) {
  harness::link_module("normal");
  auto conv = harness::module_fn<decltype(vesk_unixtime2datetime)>("vesk_unixtime2datetime");
  auto weekday = harness::module_fn<decltype(vesk_get_weekday_name)>("vesk_get_weekday_name");
  // 94694400 is 1096 days of 86400 seconds, the length of 1970, 1971 and the leap year 1972, so it
  // starts 1973; one second less is still 1972.
  struct {
    int32_t t;
    vesk_datetime want;
    const char *day;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}, "Thursday"},
      {94694399, {1972, 12, 31, 23, 59, 59}, "Sunday"},  // the day before a block starts
      {94694400, {1973, 1, 1, 0, 0, 0}, "Monday"},
      {951782400, {2000, 2, 29, 0, 0, 0}, "Tuesday"},
      {978220800, {2000, 12, 31, 0, 0, 0}, "Sunday"},  // the last day of a block
      {978307199, {2000, 12, 31, 23, 59, 59}, "Sunday"},
      {1234567890, {2009, 2, 13, 23, 31, 30}, "Friday"},
      {0x7fffffff, {2038, 1, 19, 3, 14, 7}, "Tuesday"},
      {-1, {1969, 12, 31, 23, 59, 59}, "Wednesday"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.t);
    vesk_datetime dt{};
    conv(c.t, &dt);
    EXPECT_EQ(dt.year, c.want.year);
    EXPECT_EQ(dt.month, c.want.month);
    EXPECT_EQ(dt.day, c.want.day);
    EXPECT_EQ(dt.hour, c.want.hour);
    EXPECT_EQ(dt.minute, c.want.minute);
    EXPECT_EQ(dt.second, c.want.second);
    EXPECT_STREQ(weekday(&dt), c.day);
  }
}

TEST(Datetime, WeekdayOfAnyRecordIsANamedDay) {
  harness::link_module("normal");
  auto weekday = harness::module_fn<decltype(vesk_get_weekday)>("vesk_get_weekday");
  // Months outside 1 to 12 must still give a number from 0 to 6.
  for (uint8_t month : {0, 13, 255}) {
    vesk_datetime dt{2024, month, 1, 0, 0, 0};
    int w = weekday(&dt);
    EXPECT_GE(w, 0);
    EXPECT_LE(w, 6);
  }
}

}  // namespace
