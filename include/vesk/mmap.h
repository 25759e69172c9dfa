// One sorted view of physical memory, built from the firmware's map, and
// regions registered into the firmware's map itself.
#pragma once

#include <vesk/cpp/function_ref.h>
#include <vesk/err.h>

enum {
  VESK_MACHINE_MEMORY_AVAILABLE = 1,
  VESK_MACHINE_MEMORY_RESERVED = 2,
  VESK_MACHINE_MEMORY_ACPI = 3,
  VESK_MACHINE_MEMORY_NVS = 4,
  VESK_MACHINE_MEMORY_CODE = 5,
  VESK_MACHINE_MEMORY_BADRAM = 6,
};

// Start, length in bytes, memory type; non-zero stops the walk.
typedef vesk::function_ref<int(uint64_t start, uint64_t size, uint32_t type)> vesk_memory_hook_t;

struct vesk_mmap_region {
  vesk_mmap_region *next;
  uint64_t start;
  uint32_t pages;
  int handle;
};

// Every firmware descriptor in firmware order, with translated types.
VESK_EXPORT vesk_err_t vesk_machine_mmap_iterate(vesk_memory_hook_t hook);
// The merged map: sorted, overlaps resolved by priority, neighbours of a type joined.
VESK_EXPORT vesk_err_t vesk_mmap_iterate(vesk_memory_hook_t hook);
// The same without the heap and without printing: the firmware map and the
// working table go into WORK (SIZE bytes), for callers that run after the
// platform is shut down.
VESK_EXPORT vesk_err_t vesk_mmap_iterate_in(void *work, vesk_size_t size, vesk_memory_hook_t hook);
// Bytes of WORK that vesk_mmap_iterate_in needs for a firmware map of MAP_SIZE bytes.
VESK_EXPORT vesk_size_t vesk_mmap_work_size(vesk_size_t map_size);

// Handle of the new region, 0 when the firmware refused it.
VESK_EXPORT int vesk_mmap_register(uint64_t start, uint64_t size, int type);
VESK_EXPORT void *vesk_mmap_malign_and_register(uint64_t align, uint64_t size, int *handle,
                                                int type);
VESK_EXPORT vesk_err_t vesk_mmap_unregister(int handle);
VESK_EXPORT vesk_err_t vesk_mmap_free_and_unregister(int handle);

VESK_EXPORT uint64_t vesk_mmap_get_lower(void);
VESK_EXPORT uint64_t vesk_mmap_get_upper(void);
VESK_EXPORT uint64_t vesk_mmap_get_post64(void);

// Register and unregister the `badram` command.
VESK_EXPORT void vesk_mmap_init(void);
VESK_EXPORT void vesk_mmap_fini(void);
