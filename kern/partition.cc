// The partition layer: the map registry, detection of a disk's map, and the
// text form of partitions. All knowledge of on-disk layouts is in the maps.
#include <vesk/cpp/list_view.h>
#include <vesk/partition.h>

vesk_partition_map *vesk_partition_map_list;

namespace {

vesk::list_view<vesk_partition_map> maps() {
  return vesk::list_view<vesk_partition_map>(vesk_partition_map_list);
}

}  // namespace

void vesk_partition_map_register(vesk_partition_map *partmap) { maps().push_front(partmap); }

void vesk_partition_map_unregister(vesk_partition_map *partmap) { maps().remove(partmap); }

int vesk_partition_map_iterate(vesk::function_ref<int(const vesk_partition_map *)> hook) {
  for (vesk_partition_map &map : maps())
    if (hook(&map)) return 1;
  return 0;
}

vesk_partition *vesk_partition_probe(vesk_disk *disk, const char *str) {
  for (vesk_partition_map &map : maps()) {
    if (vesk_partition *p = map.probe(disk, str)) return p;
    // Only "not this kind of map" lets the next map try.
    if (vesk_errno != VESK_ERR_BAD_PART_TABLE) break;
    vesk_errno = VESK_ERR_NONE;
  }
  return nullptr;
}

int vesk_partition_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook) {
  vesk_partition_map *found = nullptr;
  for (vesk_partition_map &map : maps()) {
    vesk_dprintf("partition", "Detecting %s...\n", map.name);
    // Stops at the first partition: enough to know the map is there.
    (void)map.iterate(disk, [](vesk_disk *, const vesk_partition *) { return 1; });
    if (vesk_errno != VESK_ERR_NONE) {
      vesk_error_push();
      vesk_dprintf("partition", "%s detection failed.\n", map.name);
      vesk_error_pop();
      vesk_errno = VESK_ERR_NONE;
      continue;
    }
    vesk_dprintf("partition", "%s detection succeeded.\n", map.name);
    found = &map;
    break;
  }
  if (!found) return 0;
  return found->iterate(disk, hook);
}

char *vesk_partition_get_name(const vesk_partition *p) { return p->partmap->get_name(p); }
