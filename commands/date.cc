// date [[year-]month-day] [hour:minute[:second]]: shows or sets the clock.
#include <vesk/command.h>
#include <vesk/datetime.h>
#include <vesk/dl.h>
#include <vesk/misc.h>

namespace {

// Shows the clock when there are no arguments, otherwise changes just the fields the arguments
// name. The groups are parsed into the values and given arrays, indexed by this enum; after that
// the current time is read, patched and set. The order of the enum matters, because a group fills
// consecutive fields and the limits table follows the same order.
enum field { YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, FIELDS };

constexpr struct {
  unsigned low, high;
} LIMITS[FIELDS] = {{1980, 2079}, {1, 12}, {1, 31}, {0, 23}, {0, 59}, {0, 59}};

vesk_err_t invalid() { return vesk_error(VESK_ERR_BAD_ARGUMENT, "invalid datetime"); }

// Reads one group ("2024-12-25", "12-25", "10:30", "10:30:15") into
// VALUES, marking in GIVEN the fields it sets.
vesk_err_t parse_group(const char *p, unsigned values[FIELDS], bool given[FIELDS]) {
  unsigned nums[3];
  int count = 0;
  char sep = 0;
  for (;;) {
    if (!vesk_isdigit(*p) || count == 3) return invalid();
    unsigned v = 0;
    // Longer numbers are out of every range anyway; stop before overflow.
    for (; vesk_isdigit(*p); p++) v = v < 100000 ? v * 10 + static_cast<unsigned>(*p - '0') : v;
    nums[count++] = v;
    if (!*p) break;
    // The first separator holds for the whole group, so "12-25:10" is refused.
    if (!sep && (*p == '-' || *p == ':')) sep = *p;
    if (*p != sep) return invalid();
    p++;
  }
  int first;
  // Separator and count choose the starting field: "12-25" begins at MONTH, "10:30" at HOUR, and a
  // lone number is refused.
  if (sep == '-')
    first = count == 3 ? YEAR : MONTH;
  else if (sep == ':')
    first = HOUR;
  else
    return invalid();
  for (int i = 0; i < count; i++) {
    int f = first + i;
    if (nums[i] < LIMITS[f].low || nums[i] > LIMITS[f].high) return invalid();
    values[f] = nums[i];
    given[f] = true;
  }
  return VESK_ERR_NONE;
}

vesk_err_t cmd_date(vesk_command *, int argc, char **argv) {
  vesk_datetime dt;
  if (argc == 0) {
    if (vesk_get_datetime(&dt) != VESK_ERR_NONE) return vesk_errno;
    vesk_printf("%d-%02d-%02d %02d:%02d:%02d %s\n", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                dt.second, vesk_get_weekday_name(&dt));
    return VESK_ERR_NONE;
  }

  unsigned values[FIELDS] = {};
  bool given[FIELDS] = {};
  // A bad argument returns before the clock is touched. A field given twice keeps the later value.
  for (int i = 0; i < argc; i++)
    if (parse_group(argv[i], values, given) != VESK_ERR_NONE) return vesk_errno;

  if (vesk_get_datetime(&dt) != VESK_ERR_NONE) return vesk_errno;
  if (given[YEAR]) dt.year = static_cast<uint16_t>(values[YEAR]);
  // The year does not fit a byte and is set above; its slot is null, so the loop must start at
  // MONTH.
  uint8_t *small[FIELDS] = {nullptr, &dt.month, &dt.day, &dt.hour, &dt.minute, &dt.second};
  for (int f = MONTH; f < FIELDS; f++)
    if (given[f]) *small[f] = static_cast<uint8_t>(values[f]);
  return vesk_set_datetime(&dt);
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(date) {
  cmd = vesk_register_command("date", cmd_date, "date [[year-]month-day] [hour:minute[:second]]",
                              "Command to display/set current datetime.");
}

VESK_MOD_FINI(date) { vesk_unregister_command(cmd); }
