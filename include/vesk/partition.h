// The partition layer: map drivers, probing, names.
#pragma once

#include <vesk/disk.h>

struct vesk_partition_map;

struct vesk_partition {
  vesk_disk_addr_t start;
  uint64_t len;
  vesk_disk_addr_t offset;
  int index;
  void *data;
  vesk_partition_map *partmap;
};

// The map data of a PC partition (the record's `data').
struct vesk_pc_partition_data {
  int32_t dos_part;  // 0-3 primary, 4 up logical; -1 none or any
  int32_t bsd_part;  // -1 for the DOS partition itself
  int32_t dos_type;
  int32_t bsd_type;
  int32_t ext_offset;  // start of the outermost extended partition
};
static_assert(sizeof(vesk_pc_partition_data) == 20);

// A GPT partition's `data' is its 128-byte entry as read (valid during the
// iterate hook only), the type GUID in its first 16 bytes.
#define VESK_GPT_ENTRY_TYPE_SIZE 16

typedef vesk::function_ref<int(vesk_disk *disk, const vesk_partition *partition)>
    vesk_partition_iterate_hook_t;

struct vesk_partition_map {
  const char *name;
  vesk_err_t (*iterate)(vesk_disk *disk, vesk_partition_iterate_hook_t hook);
  vesk_partition *(*probe)(vesk_disk *disk, const char *str);
  char *(*get_name)(const vesk_partition *p);
  vesk_partition_map *next;
};

// The map list, newest first.
VESK_INTERNAL vesk_partition_map *vesk_partition_map_list;

// Puts PARTMAP at the head of the map list.
VESK_EXPORT void vesk_partition_map_register(vesk_partition_map *partmap);
// Unlinks PARTMAP; nothing when it is not registered.
VESK_EXPORT void vesk_partition_map_unregister(vesk_partition_map *partmap);
// Calls HOOK with each map; 1 as soon as a call returns non-zero.
VESK_EXPORT int vesk_partition_map_iterate(
    vesk::function_ref<int(const vesk_partition_map *)> hook);
// The partition named STR on DISK, a fresh record; null when none.
VESK_EXPORT vesk_partition *vesk_partition_probe(vesk_disk *disk, const char *str);
// Lists the partitions of the map DISK carries; 0 when it carries none.
VESK_EXPORT int vesk_partition_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook);
// The partition's name as its map writes it, freshly allocated.
VESK_EXPORT char *vesk_partition_get_name(const vesk_partition *p);

// Exported by the modules `pc' and `gpt': register and unregister their maps.
VESK_EXPORT void vesk_pc_partition_map_init(void);
VESK_EXPORT void vesk_pc_partition_map_fini(void);
VESK_EXPORT void vesk_gpt_partition_map_init(void);
VESK_EXPORT void vesk_gpt_partition_map_fini(void);
