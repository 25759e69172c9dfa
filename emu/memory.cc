// Boot services memory: the memory map, pages at exact addresses, pool.
//
// "Physical" memory is this process's address space. A page block handed
// out is mapped there (MAP_FIXED_NOREPLACE, so nothing of the process is
// ever overwritten) and unmapped when freed; the map itself may describe
// far more memory than is ever backed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "world.h"

namespace emu {
namespace {

// Serves the page, pool, memory map and exit calls of the boot services from an address-ordered
// list of blocks in world::map. memory_setup builds that list and installs the functions; an
// allocation maps host memory at the address it reports and then splits a free block, and a
// release unmaps it and joins free neighbours. Page changes raise map_key, which
// exit_boot_services compares with its caller's key, so the map must be fetched after the last
// page call. Pool blocks come from malloc, are tracked in world::pools and leave the key alone.
constexpr uint64_t PAGE = 4096;
constexpr uint64_t LIMIT = 1ull << 32;  // the process cannot map above

// Default map: low conventional memory, the legacy hole, memory up to just
// below the program (non-PIE at 0x08048000), and a large block above it.
const mem_range DEFAULT_MAP[] = {
    {VESK_EFI_BOOT_SERVICES_DATA, 0x0, 0x10},
    {VESK_EFI_CONVENTIONAL_MEMORY, 0x10000, 0x8f},
    {VESK_EFI_RESERVED_MEMORY_TYPE, 0x9f000, 0x61},
    {VESK_EFI_CONVENTIONAL_MEMORY, 0x100000, 0x7e00},
    {VESK_EFI_BOOT_SERVICES_DATA, 0x7f00000, 0x100},
    {VESK_EFI_CONVENTIONAL_MEMORY, 0x10000000, 0x20000},
    {VESK_EFI_RUNTIME_SERVICES_DATA, 0x30000000, 0x10},
};

// Succeeds only if the block lands at exactly ADDRESS. When mmap fails its errno is left for
// take_top, which uses it to tell an occupied range from other failures.
bool map_pages(uint64_t address, uint64_t pages) {
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
  void *p = mmap(want, pages * PAGE, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  if (p != want) {  // kernels before 4.17 treat the flag as a hint
    munmap(p, pages * PAGE);
    return false;
  }
  return true;
}

void unmap_pages(uint64_t address, uint64_t pages) {
  munmap(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), pages * PAGE);
}

// Joins neighbouring free conventional blocks.
void coalesce(world &w) {
  // Each block is compared with the last one written, so a run of free blocks merges in one pass:
  // 0x10 pages at 0x10000 followed by 5 pages at 0x20000 become 0x15 pages at 0x10000. Allocated
  // blocks stay separate because free_pages finds them by their start.
  std::vector<mem_block> out;
  for (const mem_block &b : w.map) {
    if (!out.empty()) {
      mem_block &p = out.back();
      if (!p.allocated && !b.allocated && p.type == b.type &&
          p.type == VESK_EFI_CONVENTIONAL_MEMORY && p.start + p.pages * PAGE == b.start) {
        p.pages += b.pages;
        continue;
      }
    }
    out.push_back(b);
  }
  w.map.swap(out);
}

// Splits the free block holding [start, start + pages) and marks the range.
void carve(world &w, size_t i, uint64_t start, uint64_t pages, uint32_t type, bool firmware,
           bool backed) {
  // A copy, since the erase below destroys the entry. Taking 0x10 pages at 0x180000 from a free
  // block of 0x100 pages at 0x100000 leaves 0x80 free pages before it and 0x70 from 0x190000 on.
  // The caller must have checked that the range lies inside block i.
  mem_block b = w.map[i];
  std::vector<mem_block> parts;
  if (start > b.start)
    parts.push_back({b.type, b.start, (start - b.start) / PAGE, false, false, false});
  parts.push_back({type, start, pages, true, firmware, backed});
  uint64_t end = start + pages * PAGE, bend = b.start + b.pages * PAGE;
  if (bend > end) parts.push_back({b.type, end, (bend - end) / PAGE, false, false, false});
  w.map.erase(w.map.begin() + i);
  w.map.insert(w.map.begin() + i, parts.begin(), parts.end());
}

// Turns host mappings inside conventional ranges into reserved memory, so
// that AllocatePages never hands out what the process already uses.
void exclude_host_mappings(world &w) {
  FILE *f = fopen("/proc/self/maps", "r");
  if (!f) return;
  unsigned long lo, hi;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "%lx-%lx", &lo, &hi) != 2) continue;
    // Widened to 64 bits before rounding up, so an end near 4 GiB cannot wrap to 0 where long has
    // 32 bits.
    uint64_t s = lo & ~(PAGE - 1), e = (static_cast<uint64_t>(hi) + PAGE - 1) & ~(PAGE - 1);
    // The size is read again on each pass because carve can add entries. The pieces it makes are
    // visited too, but the reserved one is allocated and the free tail starts at or after e, so
    // both are skipped.
    for (size_t i = 0; i < w.map.size(); i++) {
      mem_block b = w.map[i];
      uint64_t bend = b.start + b.pages * PAGE;
      if (b.allocated || b.type != VESK_EFI_CONVENTIONAL_MEMORY || e <= b.start || s >= bend)
        continue;
      uint64_t cs = std::max(s, b.start), ce = std::min(e, bend);
      // Marked as firmware so that free_pages refuses it, and as not backed so that
      // memory_teardown does not unmap memory the process is using.
      carve(w, i, cs, (ce - cs) / PAGE, VESK_EFI_RESERVED_MEMORY_TYPE, true, false);
    }
  }
  fclose(f);
}

bool usable(const mem_block &b) { return !b.allocated && b.type == VESK_EFI_CONVENTIONAL_MEMORY; }

void changed(world &w) { w.map_key++; }

// Finds and maps `pages` pages, the highest that end at or below `limit`.
bool take_top(world &w, uint64_t pages, uint64_t limit, uint32_t type, bool firmware,
              uint64_t *out) {
  // Runs from the last entry down; as the list is ordered by address, the highest suitable block
  // is tried first.
  for (size_t k = w.map.size(); k-- > 0;) {
    const mem_block b = w.map[k];
    if (!usable(b) || b.pages < pages) continue;
    // The limit may cut the block: with a limit of 0x180000, four pages from a block spanning
    // 0x100000 to 0x200000 start at 0x17c000. If too little is left below the limit, the inner
    // loop does not run.
    uint64_t end = std::min(b.start + b.pages * PAGE, limit);
    // Walk down past parts the host took since set-up.
    for (uint64_t top = end; top >= b.start + pages * PAGE; top -= pages * PAGE) {
      uint64_t start = top - pages * PAGE;
      if (start == 0) break;  // never hand out address 0
      if (!map_pages(start, pages)) {
        // EEXIST means the host occupies part of this range, so a lower one may still work;
        // another error ends the whole search.
        if (errno == EEXIST) continue;
        return false;
      }
      // The list changes only after the mapping succeeded, and the function returns at once, so k
      // is not used after entries have moved.
      carve(w, k, start, pages, type, firmware, true);
      *out = start;
      return true;
    }
  }
  return false;
}

// Accepts the types UEFI defines and the range from 0x80000000 that it leaves to OS loaders.
bool valid_type(uint32_t t) { return t < VESK_EFI_MAX_MEMORY_TYPE || t >= 0x80000000u; }

// Picks an address by the allocation type, maps it, then records it. *memory is written only on
// success, so a failed call leaves the caller's value as it was.
vesk_efi_status_t allocate_pages(vesk_efi_allocate_type type, vesk_efi_memory_type memory_type,
                                 vesk_efi_uintn_t pages, vesk_efi_physical_address_t *memory) {
  world &w = *current();
  if (!memory || !valid_type(memory_type) || memory_type == VESK_EFI_CONVENTIONAL_MEMORY ||
      memory_type == VESK_EFI_PERSISTENT_MEMORY)
    return VESK_EFI_INVALID_PARAMETER;
  if (pages == 0) return VESK_EFI_INVALID_PARAMETER;
  if (w.count.boot_services_exited) return VESK_EFI_INVALID_PARAMETER;
  uint64_t address = 0;
  switch (type) {
    case VESK_EFI_ALLOCATE_ANY_PAGES:
      if (!take_top(w, pages, LIMIT, memory_type, false, &address))
        return VESK_EFI_OUT_OF_RESOURCES;
      break;
    case VESK_EFI_ALLOCATE_MAX_ADDRESS: {
      // A maximum of 0x1fffff gives a limit of 0x200000, while 0x1ff000 gives 0x1ff000, because
      // the page holding that byte would reach past the maximum.
      uint64_t limit = (*memory + 1) & ~(PAGE - 1);  // the last byte may be *memory
      // For the largest 64-bit value the sum above wraps to 0, so that case is tested on *memory
      // itself.
      if (*memory == ~0ull || limit > LIMIT) limit = LIMIT;
      if (!take_top(w, pages, limit, memory_type, false, &address))
        return VESK_EFI_OUT_OF_RESOURCES;
      break;
    }
    case VESK_EFI_ALLOCATE_ADDRESS: {
      address = *memory;
      if (address & (PAGE - 1)) return VESK_EFI_INVALID_PARAMETER;
      // The cast makes the product 64 bits wide, so a large page count is caught by the LIMIT test
      // instead of wrapping.
      uint64_t end = address + static_cast<uint64_t>(pages) * PAGE;
      if (end > LIMIT) return VESK_EFI_NOT_FOUND;
      size_t k = 0;
      for (; k < w.map.size(); k++) {
        const mem_block &b = w.map[k];
        if (address >= b.start && address < b.start + b.pages * PAGE) break;
      }
      // The whole range must fit in one free block, which is one reason releases join neighbours.
      if (k == w.map.size() || !usable(w.map[k]) || end > w.map[k].start + w.map[k].pages * PAGE)
        return VESK_EFI_NOT_FOUND;
      // Memory the host mapped since set-up is reported like any other range that is not free.
      if (!map_pages(address, pages)) return VESK_EFI_NOT_FOUND;
      carve(w, k, address, pages, memory_type, false, true);
      break;
    }
    default:
      return VESK_EFI_INVALID_PARAMETER;
  }
  *memory = address;
  // Counts successful calls, not pages; get_counters works out the number of live pages from the
  // map.
  w.count.pages_allocated++;
  w.count.live_page_blocks++;
  changed(w);
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t free_pages(vesk_efi_physical_address_t memory, vesk_efi_uintn_t pages) {
  world &w = *current();
  for (size_t k = 0; k < w.map.size(); k++) {
    mem_block &b = w.map[k];
    // Only the exact start of a block matches, and firmware blocks are passed over, so the image
    // cannot free the simulator's own pages.
    if (!b.allocated || b.firmware || b.start != memory) continue;
    // Firmware frees a whole block or part of one at its start; partial
    // frees are allowed as long as they stay inside the block.
    if (pages == 0 || pages > b.pages) return VESK_EFI_NOT_FOUND;
    unmap_pages(memory, pages);
    // Freeing 3 pages of an 8-page block at 0x200000 leaves 5 allocated pages at 0x203000. The
    // remainder counts as a block, so live_page_blocks rises here, falls below and ends unchanged.
    if (pages < b.pages) {
      mem_block rest = b;
      rest.start += static_cast<uint64_t>(pages) * PAGE;
      rest.pages -= pages;
      b.pages = pages;
      // The insert can move the vector's storage, so b must not be used after it; the lines below
      // index w.map[k] again.
      w.map.insert(w.map.begin() + k + 1, rest);
      w.count.live_page_blocks++;
    }
    w.map[k].type = VESK_EFI_CONVENTIONAL_MEMORY;
    w.map[k].allocated = false;
    w.map[k].backed = false;
    // Must follow the flag changes above, since only blocks already marked free and conventional
    // are joined.
    coalesce(w);
    w.count.pages_freed++;
    w.count.live_page_blocks--;
    changed(w);
    return VESK_EFI_SUCCESS;
  }
  return VESK_EFI_NOT_FOUND;
}

vesk_efi_status_t get_memory_map(vesk_efi_uintn_t *size, vesk_efi_memory_descriptor *map,
                                 vesk_efi_uintn_t *key, vesk_efi_uintn_t *desc_size,
                                 uint32_t *desc_version) {
  world &w = *current();
  if (!size) return VESK_EFI_INVALID_PARAMETER;
  uint32_t stride = w.opts.descriptor_size;
  uint64_t need = static_cast<uint64_t>(w.map.size()) * stride;
  // Filled in before the size test, so a caller whose buffer is too small still learns the stride.
  if (desc_size) *desc_size = stride;
  if (desc_version) *desc_version = 1;
  // Comes before the null checks on purpose of the usual first call: size 0 and a null map yield
  // the needed size, not a parameter error.
  if (*size < need) {
    *size = static_cast<vesk_efi_uintn_t>(need);
    return VESK_EFI_BUFFER_TOO_SMALL;
  }
  if (!map || !key || !desc_size) return VESK_EFI_INVALID_PARAMETER;
  auto *p = reinterpret_cast<uint8_t *>(map);
  for (const mem_block &b : w.map) {
    // The stride may exceed the structure, so the extra bytes are zeroed. Callers must step by
    // desc_size, not by the size of their own structure.
    memset(p, 0, stride);
    vesk_efi_memory_descriptor d = {};
    d.type = b.type;
    d.physical_start = b.start;
    d.num_pages = b.pages;
    d.attribute = b.type == VESK_EFI_MEMORY_MAPPED_IO ? 1 : 0xf;  // UC | WC | WT | WB
    memcpy(p, &d, sizeof d);
    p += stride;
  }
  *size = static_cast<vesk_efi_uintn_t>(need);
  *key = w.map_key;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t allocate_pool(vesk_efi_memory_type type, vesk_efi_uintn_t size, void **buffer) {
  world &w = *current();
  if (!buffer || !valid_type(type) || type == VESK_EFI_CONVENTIONAL_MEMORY)
    return VESK_EFI_INVALID_PARAMETER;
  // A request for 0 bytes still gets an address of its own, which can serve as a key in w.pools
  // and be freed later.
  void *p = malloc(size ? size : 1);
  if (!p) return VESK_EFI_OUT_OF_RESOURCES;
  w.pools[p] = size;
  w.count.pool_live++;
  *buffer = p;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t free_pool(void *buffer) {
  world &w = *current();
  // Looking the pointer up first turns a null, foreign or already freed one into an error instead
  // of passing it to free.
  auto it = w.pools.find(buffer);
  if (it == w.pools.end()) return VESK_EFI_INVALID_PARAMETER;
  free(buffer);
  w.pools.erase(it);
  w.count.pool_live--;
  return VESK_EFI_SUCCESS;
}

// Only sets a flag: the blocks stay mapped, and allocate_pages refuses further requests. After a
// stale key the caller can fetch the map again and retry.
vesk_efi_status_t exit_boot_services(vesk_efi_handle_t image, vesk_efi_uintn_t key) {
  world &w = *current();
  if (image != w.image) return VESK_EFI_INVALID_PARAMETER;
  if (key != w.map_key) return VESK_EFI_INVALID_PARAMETER;  // the map changed since
  w.count.boot_services_exited = true;
  return VESK_EFI_SUCCESS;
}

}  // namespace

bool memory_setup(world &w, std::string *error) {
  // Either way this yields a temporary vector, which the const reference keeps alive until the
  // function returns.
  const std::vector<mem_range> &src =
      w.opts.memmap.empty() ? std::vector<mem_range>(std::begin(DEFAULT_MAP), std::end(DEFAULT_MAP))
                            : w.opts.memmap;
  // get_memory_map copies a full descriptor into each stride, so a smaller stride would write past
  // the caller's buffer.
  if (w.opts.descriptor_size < sizeof(vesk_efi_memory_descriptor) || w.opts.descriptor_size % 8) {
    *error = "descriptor size must be a multiple of 8 and at least 40";
    return false;
  }
  w.map.clear();
  for (const mem_range &r : src) {
    if (r.start % PAGE || r.pages == 0) {
      *error = "memory range not page aligned or empty";
      return false;
    }
    bool conv = r.type == VESK_EFI_CONVENTIONAL_MEMORY;
    // Ranges that are not conventional start out allocated to the firmware but not backed, so they
    // cannot be freed, do not count as live and need no unmapping.
    w.map.push_back({r.type, r.start, r.pages, !conv, !conv, false});
  }
  // A script may list ranges in any order, but the overlap check, coalesce and take_top depend on
  // ascending addresses.
  std::sort(w.map.begin(), w.map.end(),
            [](const mem_block &a, const mem_block &b) { return a.start < b.start; });
  for (size_t i = 1; i < w.map.size(); i++)
    if (w.map[i - 1].start + w.map[i - 1].pages * PAGE > w.map[i].start) {
      *error = "memory ranges overlap";
      return false;
    }
  // Other types count as the firmware's own allocations, never handed out.
  exclude_host_mappings(w);
  // Installed last, so a rejected map returns before the table is touched.
  w.bs.allocate_pages = allocate_pages;
  w.bs.free_pages = free_pages;
  w.bs.get_memory_map = get_memory_map;
  w.bs.allocate_pool = allocate_pool;
  w.bs.free_pool = free_pool;
  w.bs.exit_boot_services = exit_boot_services;
  return true;
}

void memory_teardown(world &w) {
  // Only backed blocks were mapped here; the others describe memory that was never mapped or that
  // belongs to the host process.
  for (const mem_block &b : w.map)
    if (b.backed) unmap_pages(b.start, b.pages);
  w.map.clear();
  for (auto &p : w.pools) free(p.first);
  w.pools.clear();
}

// Page allocation for the simulator's own use. With FIRMWARE set, the block is hidden from
// free_pages and the live counts, and memory_release is the way to give it back.
bool memory_take(world &w, uint64_t pages, uint32_t type, bool firmware, uint64_t *address) {
  if (!take_top(w, pages, LIMIT, type, firmware, address)) return false;
  changed(w);
  return true;
}

void memory_release(world &w, uint64_t address, uint64_t pages) {
  for (mem_block &b : w.map)
    if (b.backed && b.firmware && b.start == address) {
      unmap_pages(address, b.pages);
      b.type = VESK_EFI_CONVENTIONAL_MEMORY;
      b.allocated = false;
      b.firmware = false;
      b.backed = false;
      coalesce(w);
      changed(w);
      // coalesce has replaced the vector this loop walks, so going on would use dead iterators.
      return;
    }
}

counters get_counters() {
  world *w = current();
  if (!w) return {};
  counters c = w->count;
  // The key and the live pages are filled into the copy at each call; firmware blocks are left
  // out, so the count covers what the image holds.
  c.map_key = w->map_key;
  c.live_pages = 0;
  for (const mem_block &b : w->map)
    if (b.allocated && !b.firmware) c.live_pages += b.pages;
  return c;
}

std::vector<allocation> live_allocations() {
  std::vector<allocation> out;
  if (world *w = current())
    for (const mem_block &b : w->map)
      if (b.allocated && !b.firmware) out.push_back({b.start, b.pages, b.type});
  return out;
}

std::vector<mem_range> memory_map() {
  std::vector<mem_range> out;
  if (world *w = current())
    for (const mem_block &b : w->map) out.push_back({b.type, b.start, b.pages});
  return out;
}

}  // namespace emu
