// The firmware clock as a date-time record: GetTime and SetTime.
#include <vesk/datetime.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>

namespace {

vesk_err_t read_clock(vesk_efi_time *t) {
  vesk_efi_runtime_services *rt = vesk_efi_system_table->runtime_services;
  if (!vesk_efi_ok(rt->get_time(t, nullptr)))
    return vesk_error(VESK_ERR_INVALID_COMMAND, "can't get datetime using efi");
  return VESK_ERR_NONE;
}

}  // namespace

vesk_err_t vesk_get_datetime(vesk_datetime *dt) {
  vesk_efi_time t;
  if (read_clock(&t) != VESK_ERR_NONE) return vesk_errno;
  dt->year = t.year;
  dt->month = t.month;
  dt->day = t.day;
  dt->hour = t.hour;
  dt->minute = t.minute;
  dt->second = t.second;
  return VESK_ERR_NONE;
}

vesk_err_t vesk_set_datetime(const vesk_datetime *dt) {
  // The read keeps the time zone and daylight fields as the firmware has them.
  vesk_efi_time t;
  if (read_clock(&t) != VESK_ERR_NONE) return vesk_errno;
  t.year = dt->year;
  t.month = dt->month;
  t.day = dt->day;
  t.hour = dt->hour;
  t.minute = dt->minute;
  t.second = dt->second;
  t.nanosecond = 0;
  if (!vesk_efi_ok(vesk_efi_system_table->runtime_services->set_time(&t)))
    return vesk_error(VESK_ERR_INVALID_COMMAND, "can't set datetime using efi");
  return VESK_ERR_NONE;
}

VESK_MOD_INIT(datetime) {}

VESK_MOD_FINI(datetime) {}
