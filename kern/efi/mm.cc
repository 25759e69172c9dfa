// Pages from the firmware, the table of every block handed out, and the
// choice of memory that becomes the heap.
#include <vesk/efi/efi.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// Gets page blocks from the firmware, keeps a one-page table of them so that shutdown can return
// them, and builds the heap at start-up. Set-up allocates the table first, then reads the memory
// map, keeps the usable parts, sorts them by size and feeds the largest to vesk_mm_init_region
// until the target is met. The allocations pointer is the shared state: while it is null, blocks
// are neither recorded nor looked up. Shutdown frees what is recorded, then the table itself.
constexpr unsigned PAGE_SHIFT = 12;
constexpr uint64_t PAGE_SIZE = 1u << PAGE_SHIFT;
constexpr uint64_t FOUR_GIB = 1ull << 32;

// The raw map and its filtered copy, each in 0x3000 bytes of one 6-page block.
constexpr vesk_efi_uintn_t MEMORY_MAP_SIZE = 0x3000;
// 2 * 0x3000 / 0x1000 gives the 6 pages.
constexpr vesk_efi_uintn_t MEMORY_MAP_PAGES = 2 * MEMORY_MAP_SIZE / PAGE_SIZE;

constexpr uint64_t LOWEST_ADDRESS = 0x100000;
constexpr uint64_t HIGHEST_PAGE = 0x100000;  // 4 GiB in pages
constexpr uint64_t MIN_HEAP_PAGES = 0x100;
constexpr uint64_t MAX_HEAP_PAGES = 0x64000;

// An address of 0 can mark a free entry because vesk_efi_allocate_pages does not hand out a block
// at 0.
struct allocation {
  vesk_efi_uint64_t address;  // 0 when the entry is free
  vesk_efi_uint64_t pages;
};
constexpr unsigned TABLE_ENTRIES = 256;
// With 16-byte entries, 256 of them fill the single page that vesk_efi_mm_init allocates and
// clears.
static_assert(TABLE_ENTRIES * sizeof(allocation) == PAGE_SIZE);

// Every page block handed out since the heap set-up; its own page is not in it.
constinit allocation *allocations = nullptr;

void *address_to_pointer(uint64_t address) {
  return reinterpret_cast<void *>(static_cast<vesk_addr_t>(address));
}
uint64_t pointer_to_address(const void *p) { return reinterpret_cast<vesk_addr_t>(p); }

void record_allocation(uint64_t address, uint64_t pages) {
  // True while the table's own page is being allocated, which is why that page is not listed.
  if (!allocations) return;
  for (unsigned i = 0; i < TABLE_ENTRIES; i++)
    if (allocations[i].address == 0) {
      allocations[i].address = address;
      allocations[i].pages = pages;
      return;
    }
  vesk_fatal("too many page allocations");
}

// *address is read and written: it carries the limit or the exact address in, and the block's
// address out.
vesk_efi_status_t firmware_allocate(vesk_efi_allocate_type type, vesk_efi_uintn_t pages,
                                    uint64_t *address) {
  vesk_efi_physical_address_t a = *address;
  vesk_efi_status_t status =
      vesk_efi_system_table->boot_services->allocate_pages(type, VESK_EFI_LOADER_DATA, pages, &a);
  *address = a;
  return status;
}

// Conventional memory between 1 MiB and 4 GiB, as [start, start + pages).
bool usable_part(const vesk_efi_memory_descriptor &d, uint64_t *start, uint64_t *pages) {
  if (d.type != VESK_EFI_CONVENTIONAL_MEMORY || d.physical_start >= FOUR_GIB || d.num_pages == 0)
    return false;
  uint64_t first = d.physical_start >> PAGE_SHIFT;
  // Pages in the block, limited so that the end cannot wrap around.
  uint64_t count = d.num_pages < HIGHEST_PAGE ? d.num_pages : HIGHEST_PAGE;
  // Rejects blocks that end at or below 1 MiB. It also keeps the subtraction below from going
  // under zero.
  if (((first + count) << PAGE_SHIFT) <= LOWEST_ADDRESS) return false;

  uint64_t s = d.physical_start;
  if (s < LOWEST_ADDRESS) {
    // A block at 0 with 0x200 pages loses its first 0x100 and becomes 0x100 pages starting at
    // 0x100000.
    count -= (LOWEST_ADDRESS - s) >> PAGE_SHIFT;
    s = LOWEST_ADDRESS;
  }
  if ((s >> PAGE_SHIFT) + count > HIGHEST_PAGE) count = HIGHEST_PAGE - (s >> PAGE_SHIFT);
  if (count == 0) return false;
  *start = s;
  *pages = count;
  return true;
}

// Largest first; among equals the earlier block keeps its place.
void sort_by_size(vesk_efi_memory_descriptor *blocks, unsigned count) {
  for (unsigned i = 0; i < count; i++) {
    unsigned largest = i;
    for (unsigned j = i + 1; j < count; j++)
      if (blocks[j].num_pages > blocks[largest].num_pages) largest = j;
    if (largest != i) {
      vesk_efi_memory_descriptor t = blocks[i];
      blocks[i] = blocks[largest];
      blocks[largest] = t;
    }
  }
}

}  // namespace

void *vesk_efi_allocate_pages(vesk_efi_physical_address_t address, vesk_efi_uintn_t pages) {
  if (address >= FOUR_GIB) return nullptr;

  // Address 0 asks for a block anywhere below 4 GiB, with the highest permitted address as the
  // limit. Any other value demands exactly that place.
  vesk_efi_allocate_type type =
      address == 0 ? VESK_EFI_ALLOCATE_MAX_ADDRESS : VESK_EFI_ALLOCATE_ADDRESS;
  uint64_t a = address == 0 ? 0xffffffffu : address;
  if (!vesk_efi_ok(firmware_allocate(type, pages, &a))) return nullptr;

  if (a == 0) {
    // Address 0 looks like a null pointer: take another block, then give this one back.
    uint64_t again = 0xffffffffu;
    // The second block is taken while the first is still held, so the firmware cannot offer
    // address 0 again.
    vesk_efi_status_t status = firmware_allocate(type, pages, &again);
    vesk_efi_free_pages(0, pages);
    if (!vesk_efi_ok(status)) return nullptr;
    a = again;
  }

  record_allocation(a, pages);
  return address_to_pointer(a);
}

void vesk_efi_free_pages(vesk_efi_physical_address_t address, vesk_efi_uintn_t pages) {
  // The table's own page has no entry, so there is nothing to look up for it.
  if (allocations && address != pointer_to_address(allocations))
    for (unsigned i = 0; i < TABLE_ENTRIES; i++)
      if (allocations[i].address == address) {
        allocations[i].address = 0;
        break;
      }
  vesk_efi_system_table->boot_services->free_pages(address, pages);
}

// Returns 1 on success, 0 when the buffer is too small and -1 on any other error. On 0 the
// firmware has stored the needed size in *memory_map_size. The key and version may be null here;
// local variables then take the firmware's output.
int vesk_efi_get_memory_map(vesk_efi_uintn_t *memory_map_size,
                            vesk_efi_memory_descriptor *memory_map, vesk_efi_uintn_t *map_key,
                            vesk_efi_uintn_t *descriptor_size, uint32_t *descriptor_version) {
  vesk_efi_uintn_t key;
  uint32_t version;
  vesk_efi_status_t status = vesk_efi_system_table->boot_services->get_memory_map(
      memory_map_size, memory_map, map_key ? map_key : &key, descriptor_size,
      descriptor_version ? descriptor_version : &version);
  if (vesk_efi_ok(status)) return 1;
  if (status == VESK_EFI_BUFFER_TOO_SMALL) return 0;
  return -1;
}

void vesk_efi_mm_init(void) {
  void *table = vesk_efi_allocate_pages(0, 1);
  if (!table) vesk_fatal("cannot allocate memory");
  // Cleared before it is published, since leftover bytes would read as used entries.
  vesk_memset(table, 0, PAGE_SIZE);
  allocations = static_cast<allocation *>(table);

  auto *maps = static_cast<uint8_t *>(vesk_efi_allocate_pages(0, MEMORY_MAP_PAGES));
  if (!maps) vesk_fatal("cannot allocate memory");
  auto *filtered = reinterpret_cast<vesk_efi_memory_descriptor *>(maps + MEMORY_MAP_SIZE);

  vesk_efi_uintn_t map_size = MEMORY_MAP_SIZE, desc_size = 0;
  if (vesk_efi_get_memory_map(&map_size, reinterpret_cast<vesk_efi_memory_descriptor *>(maps),
                              nullptr, &desc_size, nullptr) != 1 ||
      desc_size < sizeof(vesk_efi_memory_descriptor) || map_size > MEMORY_MAP_SIZE)
    vesk_fatal("cannot get memory map");

  unsigned count = 0;
  uint64_t total_pages = 0;
  // Steps by the firmware's descriptor size, which may be larger than the structure. Since it is
  // at least that large, the packed filtered copy cannot outgrow its half. off never passes
  // map_size, so the subtraction does not wrap.
  for (vesk_efi_uintn_t off = 0; desc_size <= map_size - off; off += desc_size) {
    vesk_efi_memory_descriptor d;
    vesk_memmove(&d, maps + off, sizeof d);
    uint64_t start, pages;
    if (!usable_part(d, &start, &pages)) continue;
    d.physical_start = start;
    d.num_pages = pages;
    filtered[count++] = d;
    total_pages += pages;
  }

  // The heap target is a quarter of the usable pages, held between 1 MiB and 1600 MiB. With
  // 0x40000 usable pages (1 GiB) it is 0x10000 pages, or 256 MiB.
  uint64_t required = total_pages >> 2;
  if (required < MIN_HEAP_PAGES) required = MIN_HEAP_PAGES;
  if (required > MAX_HEAP_PAGES) required = MAX_HEAP_PAGES;

  sort_by_size(filtered, count);

  for (unsigned i = 0; i < count && required > 0; i++) {
    uint64_t start = filtered[i].physical_start, pages = filtered[i].num_pages;
    // Take the top of a block, leaving its lower part to the firmware.
    if (pages > required) {
      // With 0x30000 pages in the block and 0x10000 required, the start moves up by 0x20000 pages.
      start += (pages - required) << PAGE_SHIFT;
      pages = required;
    }
    // usable_part keeps start at 1 MiB or above, so it cannot be taken for the "anywhere" request.
    void *region = vesk_efi_allocate_pages(start, static_cast<vesk_efi_uintn_t>(pages));
    if (!region)
      vesk_fatal("cannot allocate conventional memory %p with %u pages", address_to_pointer(start),
                 static_cast<unsigned>(pages));
    vesk_mm_init_region(region, static_cast<vesk_size_t>(pages << PAGE_SHIFT));
    required -= pages;
  }
  if (required > 0) vesk_fatal("too little memory");

  // Waits until the loop is done, because the filtered list lies in these pages.
  vesk_efi_free_pages(pointer_to_address(maps), MEMORY_MAP_PAGES);
}

// When nonzero, vesk_efi_mm_fini forgets the table without freeing any page, so the heap's
// contents stay in place.
int vesk_efi_keep_pages;

void vesk_efi_mm_fini(void) {
  if (!allocations) return;
  if (vesk_efi_keep_pages) {
    allocations = nullptr;
    return;
  }
  for (unsigned i = 0; i < TABLE_ENTRIES; i++)
    if (allocations[i].address)
      vesk_efi_free_pages(allocations[i].address,
                          static_cast<vesk_efi_uintn_t>(allocations[i].pages));
  allocation *table = allocations;
  // Cleared first, so the last free goes straight to the firmware without searching the table
  // being released.
  allocations = nullptr;
  vesk_efi_free_pages(pointer_to_address(table), 1);
}
