// Start-up, the embedded module area, machine set-up and time.
#pragma once

#include <vesk/cpp/function_ref.h>
#include <vesk/err.h>

#define VESK_MODULE_MAGIC 0x676d696du  // "mimg"

// Head of the embedded module area (the image's "mods" section).
struct vesk_module_info {
  uint32_t magic;
  uint32_t offset;  // from the area's start to the first object header
  uint32_t size;    // of the whole area, this header included
};
static_assert(sizeof(vesk_module_info) == 12);

enum { VESK_MODULE_TYPE_ELF = 0 };

// Precedes each object of the area; the object's bytes follow it.
struct vesk_module_header {
  uint8_t type;
  uint8_t unused[7];
  uint32_t size;  // object size, this header included
};
static_assert(sizeof(vesk_module_header) == 12);

// The fixed start-up sequence; ends in the reader loop.
VESK_INTERNAL void vesk_main(void);
// Console, heap and disks, then the millisecond clock.
VESK_INTERNAL void vesk_machine_init(void);
// Platform shutdown before an operating system starts: disks, heap, console.
VESK_EXPORT void vesk_machine_fini(void);
// Sets `prefix` to the directory the firmware loaded the image from.
VESK_INTERNAL void vesk_machine_set_prefix(void);
// Exports `prefix`, creates and exports `root` (with its write hook) and
// sets it to the device of `prefix`.
VESK_INTERNAL void vesk_init_root(void);
// Links every object of the module area in order; a failure is fatal.
VESK_INTERNAL void vesk_load_modules(void);
// Calls HOOK for every object of the module area until it returns non-zero.
VESK_EXPORT void vesk_module_iterate(vesk::function_ref<int(vesk_module_header *)> hook);
// Address of the module area, or 0 when the image has none.
VESK_INTERNAL vesk_addr_t vesk_get_modules_area(void);

// Where the simulator feeds scripted input; the firmware build does nothing.
// Called before the reader loop asks the current reader for a line.
VESK_INTERNAL void vesk_machine_prompt(void);
// The configuration start-up hands to `normal`, or null for the one under `prefix`.
VESK_INTERNAL const char *vesk_machine_config_file(void);

// Milliseconds from the installed time source (0 before one exists).
VESK_EXPORT uint64_t vesk_get_time_ms(void);
VESK_INTERNAL void vesk_install_get_time_ms(uint64_t (*get_time_ms)(void));
// Busy-waits until the clock has advanced by at least MS.
VESK_EXPORT void vesk_millisleep(uint32_t ms);
// Waits for the 8254 timer's channel 2 to count COUNT ticks of 1193182 Hz.
VESK_EXPORT void vesk_pit_wait(uint16_t count);
// Calibrates the TSC against the timer, or falls back to the RTC.
VESK_INTERNAL void vesk_tsc_init(void);
VESK_INTERNAL uint64_t vesk_tsc_get_time_ms(void);
VESK_INTERNAL uint64_t vesk_rtc_get_time_ms(void);
