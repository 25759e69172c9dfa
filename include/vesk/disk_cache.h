// The sector cache behind the disk layer: a direct-mapped table of 4096-byte
// units keyed by (driver id, disk id, first absolute sector).
#pragma once

#include <vesk/types.h>

#define VESK_DISK_CACHE_NUM 1021
#define VESK_DISK_CACHE_BITS 3  // log2 of sectors per unit
#define VESK_DISK_CACHE_SECTORS (1u << VESK_DISK_CACHE_BITS)
#define VESK_DISK_CACHE_SIZE (VESK_DISK_CACHE_SECTORS << 9)

// Slot of a unit key; SECTOR is the unit's first sector.
VESK_INTERNAL unsigned vesk_disk_cache_get_index(uint32_t dev_id, uint32_t disk_id,
                                                 uint64_t sector);
// The unit's data, or null; on a key match the slot is locked either way.
VESK_INTERNAL const char *vesk_disk_cache_fetch(uint32_t dev_id, uint32_t disk_id, uint64_t sector);
// Whether the unit is cached; unlike a fetch, locks nothing.
VESK_INTERNAL int vesk_disk_cache_contains(uint32_t dev_id, uint32_t disk_id, uint64_t sector);
// Unlocks the unit's slot when it still holds that key.
VESK_INTERNAL void vesk_disk_cache_unlock(uint32_t dev_id, uint32_t disk_id, uint64_t sector);
// Replaces the slot's content with a copy of DATA (4096 bytes). A failed
// allocation leaves the slot empty and the error set.
VESK_INTERNAL void vesk_disk_cache_store(uint32_t dev_id, uint32_t disk_id, uint64_t sector,
                                         const char *data);
// Drops the unit holding SECTOR, when cached.
VESK_INTERNAL void vesk_disk_cache_drop(uint32_t dev_id, uint32_t disk_id, uint64_t sector);
// Units currently held (for tests and diagnostics).
VESK_INTERNAL unsigned vesk_disk_cache_count(void);
