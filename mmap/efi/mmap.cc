// The firmware's side of the memory map: reading it in the system's types,
// and regions made real in it by freeing and re-allocating their pages.
#include <vesk/efi/efi.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "../mmap_internal.h"

namespace {

// Reads the firmware's memory map in the machine's memory types and changes that map on request.
// Reading takes two steps: ask for the size, then copy the map into a buffer and walk the copy
// with a hook. Registering takes pages from the firmware under another type and records them in
// the overlays list; unregistering finds the record by its handle and gives the pages back. All
// page work goes through the boot services, so it must happen before they end.
constexpr uint64_t PAGE_SIZE = 4096;

constinit vesk_mmap_region *overlays = nullptr;
// Starts at 1 because a returned handle of 0 means failure.
constinit int curhandle = 1;

uint32_t translate(uint32_t firmware_type, bool quiet) {
  switch (firmware_type) {
    // Loader and boot services memory counts as available because nothing in the firmware needs it
    // once boot services have ended.
    case VESK_EFI_LOADER_CODE:
    case VESK_EFI_LOADER_DATA:
    case VESK_EFI_BOOT_SERVICES_CODE:
    case VESK_EFI_BOOT_SERVICES_DATA:
    case VESK_EFI_CONVENTIONAL_MEMORY:
      return VESK_MACHINE_MEMORY_AVAILABLE;
    case VESK_EFI_RUNTIME_SERVICES_CODE:
      return VESK_MACHINE_MEMORY_CODE;
    case VESK_EFI_ACPI_RECLAIM_MEMORY:
      return VESK_MACHINE_MEMORY_ACPI;
    case VESK_EFI_ACPI_MEMORY_NVS:
      return VESK_MACHINE_MEMORY_NVS;
    case VESK_EFI_RESERVED_MEMORY_TYPE:
    case VESK_EFI_RUNTIME_SERVICES_DATA:
    case VESK_EFI_UNUSABLE_MEMORY:
    case VESK_EFI_MEMORY_MAPPED_IO:
    case VESK_EFI_MEMORY_MAPPED_IO_PORT_SPACE:
    case VESK_EFI_PAL_CODE:
      return VESK_MACHINE_MEMORY_RESERVED;
    default:
      if (!quiet)
        vesk_printf("Unknown memory type %d, considering reserved\n",
                    static_cast<int>(firmware_type));
      return VESK_MACHINE_MEMORY_RESERVED;
  }
}

// Not an exact inverse of translate: bad and reserved memory both become unusable here, and
// unusable memory reads back as reserved.
vesk_efi_memory_type firmware_type(int type) {
  switch (type) {
    case VESK_MACHINE_MEMORY_AVAILABLE:
      return VESK_EFI_CONVENTIONAL_MEMORY;
    case VESK_MACHINE_MEMORY_ACPI:
      return VESK_EFI_ACPI_RECLAIM_MEMORY;
    case VESK_MACHINE_MEMORY_NVS:
      return VESK_EFI_ACPI_MEMORY_NVS;
    case VESK_MACHINE_MEMORY_CODE:
      return VESK_EFI_RUNTIME_SERVICES_CODE;
    default:
      return VESK_EFI_UNUSABLE_MEMORY;
  }
}

vesk_efi_boot_services *boot_services() { return vesk_efi_system_table->boot_services; }

// The list owns the region from here on. Start and page count are kept because freeing the pages
// later needs both.
void link_region(vesk_mmap_region *region, uint64_t start, uint32_t pages) {
  region->start = start;
  region->pages = pages;
  region->handle = curhandle++;
  region->next = overlays;
  overlays = region;
}

}  // namespace

namespace mmap_detail {

void walk_firmware_map(const void *map, vesk_size_t size, vesk_size_t desc_size,
                       vesk_memory_hook_t hook, bool quiet) {
  // Also rules out a step of 0, which would never end the loop.
  if (desc_size < sizeof(vesk_efi_memory_descriptor)) return;
  const auto *bytes = static_cast<const uint8_t *>(map);
  // Steps by the firmware's descriptor size, which may exceed the struct known here. A partial
  // tail is ignored: with 100 bytes and a step of 48, offsets 0 and 48 are read and the last 4
  // bytes are not.
  for (vesk_size_t off = 0; desc_size <= size - off; off += desc_size) {
    vesk_efi_memory_descriptor d;
    vesk_memmove(&d, bytes + off, sizeof d);
    if (!quiet)
      vesk_dprintf("mmap", "EFI memory region 0x%llx-0x%llx: %d\n",
                   static_cast<unsigned long long>(d.physical_start),
                   static_cast<unsigned long long>(d.physical_start + d.num_pages * PAGE_SIZE),
                   static_cast<int>(d.type));
    hook(d.physical_start, d.num_pages * PAGE_SIZE, translate(d.type, quiet));
  }
}

bool firmware_map_size(vesk_size_t *size, vesk_size_t *desc_size) {
  vesk_efi_uintn_t map_size = 0, ds = 0;
  // With no buffer the map cannot fit, so "too small" is the expected answer and just a negative
  // result is an error.
  if (vesk_efi_get_memory_map(&map_size, nullptr, nullptr, &ds, nullptr) < 0) return false;
  *size = map_size;
  *desc_size = ds;
  return true;
}

// On entry *size is the room in the buffer, on success the bytes in use. A buffer that is too
// small fails here, unlike in firmware_map_size.
bool read_firmware_map(void *buffer, vesk_size_t *size, vesk_size_t *desc_size) {
  vesk_efi_uintn_t map_size = *size, ds = 0;
  if (vesk_efi_get_memory_map(&map_size, static_cast<vesk_efi_memory_descriptor *>(buffer), nullptr,
                              &ds, nullptr) != 1)
    return false;
  *size = map_size;
  *desc_size = ds;
  return true;
}

}  // namespace mmap_detail

vesk_err_t vesk_machine_mmap_iterate(vesk_memory_hook_t hook) {
  vesk_size_t size, desc_size;
  if (!mmap_detail::firmware_map_size(&size, &desc_size)) return vesk_errno;
  void *map = vesk_malloc(size ? size : 1);
  if (!map) return vesk_errno;
  if (!mmap_detail::read_firmware_map(map, &size, &desc_size)) {
    vesk_free(map);
    return vesk_errno;
  }
  // The hook sees a copy, so a hook that changes the firmware map does not disturb the walk.
  mmap_detail::walk_firmware_map(map, size, desc_size, hook);
  vesk_free(map);
  return VESK_ERR_NONE;
}

int vesk_mmap_register(uint64_t start, uint64_t size, int type) {
  // Widens the range to whole pages: start 0x1234 with size 0x1000 gives first 0x1000 and end
  // 0x3000, so 2 pages.
  uint64_t first = start & ~(PAGE_SIZE - 1);
  uint64_t end = start + size;
  if (end < start) return 0;
  end = (end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  uint64_t pages = (end - first) / PAGE_SIZE;
  // The firmware takes a page count of 32 bits here.
  if (pages == 0 || pages > 0xffffffffu) return 0;

  // Allocated before the firmware's pages are touched, so a full heap leaves the map as it was.
  auto *region = static_cast<vesk_mmap_region *>(vesk_malloc(sizeof(vesk_mmap_region)));
  if (!region) return 0;
  vesk_efi_status_t status =
      boot_services()->free_pages(first, static_cast<vesk_efi_uintn_t>(pages));
  // Pages nobody held are fine: they are free already.
  if (!vesk_efi_ok(status) && status != VESK_EFI_NOT_FOUND) {
    vesk_free(region);
    return 0;
  }
  // The firmware allocates at a fixed address just when those pages are free, hence the release
  // above.
  vesk_efi_physical_address_t address = first;
  status = boot_services()->allocate_pages(VESK_EFI_ALLOCATE_ADDRESS, firmware_type(type),
                                           static_cast<vesk_efi_uintn_t>(pages), &address);
  if (!vesk_efi_ok(status)) {
    vesk_free(region);
    return 0;
  }
  link_region(region, first, static_cast<uint32_t>(pages));
  return region->handle;
}

void *vesk_mmap_malign_and_register(uint64_t, uint64_t size, int *handle, int type) {
  uint64_t pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
  // A size close to 2^64 wraps in the rounding above and ends up as 0 pages, which is refused here
  // as well.
  if (pages == 0 || pages > 0xfffffu) return nullptr;
  auto *region = static_cast<vesk_mmap_region *>(vesk_malloc(sizeof(vesk_mmap_region)));
  if (!region) return nullptr;

  // The address is both the upper limit going in and the result coming out, so it is set anew for
  // each attempt. The limit keeps the block below 4 GiB.
  auto take = [&](vesk_efi_physical_address_t *address) {
    *address = 0xffffffffu;
    return vesk_efi_ok(
        boot_services()->allocate_pages(VESK_EFI_ALLOCATE_MAX_ADDRESS, firmware_type(type),
                                        static_cast<vesk_efi_uintn_t>(pages), address));
  };
  vesk_efi_physical_address_t address;
  if (!take(&address)) {
    vesk_free(region);
    return nullptr;
  }
  if (address == 0) {
    // Address 0 would read as failure: take another block, give this one back.
    vesk_efi_physical_address_t again;
    // Runs while the block at 0 is still held, so the firmware cannot hand out the same one again.
    // That block is given back whether or not this succeeds.
    bool ok = take(&again);
    boot_services()->free_pages(0, static_cast<vesk_efi_uintn_t>(pages));
    if (!ok) {
      vesk_free(region);
      return nullptr;
    }
    address = again;
  }
  link_region(region, address, static_cast<uint32_t>(pages));
  *handle = region->handle;
  return reinterpret_cast<void *>(static_cast<vesk_addr_t>(address));
}

vesk_err_t vesk_mmap_unregister(int handle) {
  // Walks the links rather than the nodes, so the first region is unlinked in the same way as the
  // others.
  for (vesk_mmap_region **p = &overlays; *p; p = &(*p)->next) {
    vesk_mmap_region *region = *p;
    if (region->handle != handle) continue;
    boot_services()->free_pages(region->start, region->pages);
    *p = region->next;
    vesk_free(region);
    return VESK_ERR_NONE;
  }
  return vesk_error(VESK_ERR_BAD_ARGUMENT, "handle %d not found", handle);
}

// Unregistering already gives the pages back, so nothing is left to free separately.
vesk_err_t vesk_mmap_free_and_unregister(int handle) { return vesk_mmap_unregister(handle); }
