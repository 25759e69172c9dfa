// The sector cache. Direct-mapped: a unit lives only in its own slot, and a
// new unit simply replaces whatever was there. A slot without a buffer holds
// nothing, whatever its key says.
#include <vesk/disk.h>
#include <vesk/disk_cache.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

struct cache_entry {
  uint32_t dev_id;
  uint32_t disk_id;
  uint64_t sector;
  char *data;
  int lock;  // set while the slot's data are copied out or replaced
};

cache_entry cache_table[VESK_DISK_CACHE_NUM];

cache_entry *matching(uint32_t dev_id, uint32_t disk_id, uint64_t sector) {
  cache_entry &e = cache_table[vesk_disk_cache_get_index(dev_id, disk_id, sector)];
  if (e.dev_id == dev_id && e.disk_id == disk_id && e.sector == sector) return &e;
  return nullptr;
}

void release(cache_entry &e) {
  e.lock = 1;
  vesk_free(e.data);
  e.data = nullptr;
  e.lock = 0;
}

}  // namespace

unsigned vesk_disk_cache_get_index(uint32_t dev_id, uint32_t disk_id, uint64_t sector) {
  // Unsigned 32-bit arithmetic that wraps, by design of the key mix.
  uint32_t unit = static_cast<uint32_t>(sector >> VESK_DISK_CACHE_BITS);
  return (dev_id * 524287u + disk_id * 2606459u + unit) % VESK_DISK_CACHE_NUM;
}

const char *vesk_disk_cache_fetch(uint32_t dev_id, uint32_t disk_id, uint64_t sector) {
  cache_entry *e = matching(dev_id, disk_id, sector);
  if (!e) return nullptr;
  e->lock = 1;
  return e->data;
}

int vesk_disk_cache_contains(uint32_t dev_id, uint32_t disk_id, uint64_t sector) {
  cache_entry *e = matching(dev_id, disk_id, sector);
  return e && e->data;
}

void vesk_disk_cache_unlock(uint32_t dev_id, uint32_t disk_id, uint64_t sector) {
  if (cache_entry *e = matching(dev_id, disk_id, sector)) e->lock = 0;
}

void vesk_disk_cache_store(uint32_t dev_id, uint32_t disk_id, uint64_t sector, const char *data) {
  cache_entry &e = cache_table[vesk_disk_cache_get_index(dev_id, disk_id, sector)];
  // The old unit's buffer takes the new one: it is what a free and a new
  // allocation would give back anyway, without the trip through the heap.
  if (!e.data) {
    e.data = static_cast<char *>(vesk_malloc(VESK_DISK_CACHE_SIZE));
    if (!e.data) return;
  }
  e.lock = 1;
  vesk_memcpy(e.data, data, VESK_DISK_CACHE_SIZE);
  e.lock = 0;
  e.dev_id = dev_id;
  e.disk_id = disk_id;
  e.sector = sector;
}

void vesk_disk_cache_drop(uint32_t dev_id, uint32_t disk_id, uint64_t sector) {
  uint64_t unit = sector & ~static_cast<uint64_t>(VESK_DISK_CACHE_SECTORS - 1);
  cache_entry *e = matching(dev_id, disk_id, unit);
  if (e && e->data) release(*e);
}

void vesk_disk_cache_invalidate_all(void) {
  for (cache_entry &e : cache_table)
    if (e.data && !e.lock) {
      vesk_free(e.data);
      e.data = nullptr;
    }
}

unsigned vesk_disk_cache_count(void) {
  unsigned n = 0;
  for (const cache_entry &e : cache_table)
    if (e.data) n++;
  return n;
}
