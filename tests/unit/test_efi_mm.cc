// Page allocation with its table of blocks, the memory map wrapper and the
// heap set-up, on scripted memory maps of the simulated firmware.
//
// The simulator hands out real process memory, so scripted conventional
// ranges sit where a 32-bit test process has nothing mapped (around
// 0x40000000); ranges it cannot hand out (above 4 GiB) are only described.
#include <string.h>
#include <vesk/mm.h>

#include <vector>

#include "efi_world.h"
#include "harness.h"

namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint32_t CONV = VESK_EFI_CONVENTIONAL_MEMORY;

// Spies on the boot services, forwarding to the simulator's own.
struct page_call {
  vesk_efi_allocate_type type;
  uint64_t address;  // as asked
  uint64_t pages;
  uint64_t result;  // 0 when it failed
};
std::vector<page_call> g_allocs;
std::vector<std::pair<uint64_t, uint64_t>> g_frees;
std::vector<emu::mem_range> g_seen_map;  // the last map the kernel was given
vesk_efi_status_t (*g_allocate_pages)(vesk_efi_allocate_type, vesk_efi_memory_type,
                                      vesk_efi_uintn_t, vesk_efi_physical_address_t *);
vesk_efi_status_t (*g_free_pages)(vesk_efi_physical_address_t, vesk_efi_uintn_t);
vesk_efi_status_t (*g_get_memory_map)(vesk_efi_uintn_t *, vesk_efi_memory_descriptor *,
                                      vesk_efi_uintn_t *, vesk_efi_uintn_t *, uint32_t *);

vesk_efi_status_t spy_allocate_pages(vesk_efi_allocate_type type, vesk_efi_memory_type mt,
                                     vesk_efi_uintn_t pages, vesk_efi_physical_address_t *memory) {
  page_call c = {type, *memory, pages, 0};
  vesk_efi_status_t s = g_allocate_pages(type, mt, pages, memory);
  if (s == VESK_EFI_SUCCESS) c.result = *memory;
  g_allocs.push_back(c);
  return s;
}
vesk_efi_status_t spy_free_pages(vesk_efi_physical_address_t memory, vesk_efi_uintn_t pages) {
  g_frees.push_back({memory, pages});
  return g_free_pages(memory, pages);
}
vesk_efi_status_t spy_get_memory_map(vesk_efi_uintn_t *size, vesk_efi_memory_descriptor *map,
                                     vesk_efi_uintn_t *key, vesk_efi_uintn_t *desc_size,
                                     uint32_t *version) {
  vesk_efi_status_t s = g_get_memory_map(size, map, key, desc_size, version);
  if (s == VESK_EFI_SUCCESS) {
    g_seen_map.clear();
    auto *p = reinterpret_cast<const uint8_t *>(map);
    for (vesk_efi_uintn_t off = 0; off + *desc_size <= *size; off += *desc_size) {
      vesk_efi_memory_descriptor d;
      memcpy(&d, p + off, sizeof d);
      g_seen_map.push_back({d.type, d.physical_start, d.num_pages});
    }
  }
  return s;
}

// Exact-address requests of the heap set-up: the heap regions.
std::vector<page_call> heap_regions() {
  std::vector<page_call> out;
  for (const page_call &c : g_allocs)
    if (c.type == VESK_EFI_ALLOCATE_ADDRESS) out.push_back(c);
  return out;
}

// Free conventional pages below 4 GiB (above 1 MiB) in the map the kernel saw.
uint64_t seen_usable_pages() {
  uint64_t total = 0;
  for (const emu::mem_range &r : g_seen_map) {
    if (r.type != CONV || r.start >= (1ull << 32)) continue;
    uint64_t s = r.start < 0x100000 ? 0x100000 : r.start;
    uint64_t e = r.start + r.pages * PAGE;
    if (e > (1ull << 32)) e = 1ull << 32;
    if (e > s) total += (e - s) / PAGE;
  }
  return total;
}
// The free block of the seen map that holds ADDRESS.
emu::mem_range seen_block_of(uint64_t address) {
  for (const emu::mem_range &r : g_seen_map)
    if (r.type == CONV && address >= r.start && address < r.start + r.pages * PAGE) return r;
  return {0, 0, 0};
}

emu::options map_options(std::vector<emu::mem_range> map, uint32_t stride = 48) {
  emu::options o;
  o.memmap = std::move(map);
  o.descriptor_size = stride;
  o.capture_output = true;
  return o;
}

class EfiMmTest : public ::testing::Test {
 protected:
  explicit EfiMmTest(const emu::options &o) : m_world(o) {}
  EfiMmTest() : EfiMmTest(map_options({{CONV, 0x40000000, 0x800}})) {}

  void SetUp() override {
    ASSERT_TRUE(m_world.ok());
    g_allocs.clear();
    g_frees.clear();
    g_seen_map.clear();
    vesk_efi_boot_services *bs = m_world.bs();
    g_allocate_pages = bs->allocate_pages;
    g_free_pages = bs->free_pages;
    g_get_memory_map = bs->get_memory_map;
    bs->allocate_pages = spy_allocate_pages;
    bs->free_pages = spy_free_pages;
    bs->get_memory_map = spy_get_memory_map;
    harness::use_capture_terminal();
  }
  // The table lives in the simulator's memory: give it all back before that goes.
  void TearDown() override { vesk_efi_mm_fini(); }

  // Runs the heap set-up with the heap made of its regions only.
  void heap_init() {
    m_heap = std::make_unique<harness::scoped_heap>();
    vesk_efi_mm_init();
  }

  efi_world m_world;
  std::unique_ptr<harness::scoped_heap> m_heap;
};

// ---- page allocation ----

TEST_F(EfiMmTest, AllocateAndFree) {
  void *any = vesk_efi_allocate_pages(0, 3);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(any) % PAGE, 0u);
  ASSERT_EQ(g_allocs.size(), 1u);
  EXPECT_EQ(g_allocs[0].type, VESK_EFI_ALLOCATE_MAX_ADDRESS);
  EXPECT_EQ(g_allocs[0].address, 0xffffffffu);
  memset(any, 0xaa, 3 * PAGE);  // really mapped

  void *exact = vesk_efi_allocate_pages(0x40001000, 2);
  EXPECT_EQ(exact, reinterpret_cast<void *>(0x40001000));
  EXPECT_EQ(g_allocs[1].type, VESK_EFI_ALLOCATE_ADDRESS);
  // Taken already: the firmware refuses.
  EXPECT_EQ(vesk_efi_allocate_pages(0x40001000, 1), nullptr);
  // Nothing at or above 4 GiB is ever asked for.
  size_t calls = g_allocs.size();
  EXPECT_EQ(vesk_efi_allocate_pages(1ull << 32, 1), nullptr);
  EXPECT_EQ(g_allocs.size(), calls);

  EXPECT_EQ(emu::live_allocations().size(), 2u);
  vesk_efi_free_pages(reinterpret_cast<uintptr_t>(any), 3);
  vesk_efi_free_pages(0x40001000, 2);
  EXPECT_TRUE(emu::live_allocations().empty());
}

// First answer address 0, then the given one (0: fail).
uint64_t g_second_address;
vesk_efi_status_t zero_then(vesk_efi_allocate_type type, vesk_efi_memory_type,
                            vesk_efi_uintn_t pages, vesk_efi_physical_address_t *memory) {
  g_allocs.push_back({type, *memory, pages, 0});
  if (g_allocs.size() == 1) {
    *memory = 0;
    return VESK_EFI_SUCCESS;
  }
  if (!g_second_address) return VESK_EFI_OUT_OF_RESOURCES;
  *memory = g_second_address;
  return VESK_EFI_SUCCESS;
}

TEST_F(EfiMmTest, AddressZeroIsNeverHandedOut) {
  m_world.bs()->allocate_pages = zero_then;
  for (uint64_t second : {uint64_t(0x40000000), uint64_t(0)}) {
    SCOPED_TRACE(second);
    g_allocs.clear();
    g_frees.clear();
    g_second_address = second;
    void *p = vesk_efi_allocate_pages(0, 4);
    EXPECT_EQ(p, reinterpret_cast<void *>(uintptr_t(second)));
    ASSERT_EQ(g_allocs.size(), 2u);
    EXPECT_EQ(g_allocs[1].type, VESK_EFI_ALLOCATE_MAX_ADDRESS);
    EXPECT_EQ(g_allocs[1].address, 0xffffffffu);
    // The block at 0 goes back either way.
    ASSERT_EQ(g_frees.size(), 1u);
    EXPECT_EQ(g_frees[0], (std::pair<uint64_t, uint64_t>(0, 4)));
  }
}

vesk_efi_status_t failing_get_memory_map(vesk_efi_uintn_t *, vesk_efi_memory_descriptor *,
                                         vesk_efi_uintn_t *, vesk_efi_uintn_t *, uint32_t *) {
  return VESK_EFI_DEVICE_ERROR;
}

TEST_F(EfiMmTest, GetMemoryMapResults) {
  vesk_efi_uintn_t size = 0, desc_size = 0;
  EXPECT_EQ(vesk_efi_get_memory_map(&size, nullptr, nullptr, &desc_size, nullptr), 0);
  EXPECT_GT(size, 0u);
  std::vector<uint8_t> buf(size);
  auto *map = reinterpret_cast<vesk_efi_memory_descriptor *>(buf.data());
  EXPECT_EQ(vesk_efi_get_memory_map(&size, map, nullptr, &desc_size, nullptr), 1);
  EXPECT_EQ(desc_size, 48u);
  m_world.bs()->get_memory_map = failing_get_memory_map;
  EXPECT_EQ(vesk_efi_get_memory_map(&size, map, nullptr, &desc_size, nullptr), -1);
}

// ---- the table ----

TEST_F(EfiMmTest, ReleaseGivesEverythingBack) {
  heap_init();
  EXPECT_EQ(heap_regions().size(), 1u);
  ASSERT_NE(vesk_efi_allocate_pages(0, 2), nullptr);
  ASSERT_NE(vesk_efi_allocate_pages(0, 1), nullptr);
  // Table, heap region and the two blocks; the set-up's own maps are gone.
  EXPECT_EQ(emu::live_allocations().size(), 4u);
  vesk_efi_mm_fini();
  EXPECT_TRUE(emu::live_allocations().empty());
  // A second release finds nothing to do.
  size_t frees = g_frees.size();
  vesk_efi_mm_fini();
  EXPECT_EQ(g_frees.size(), frees);
}

TEST_F(EfiMmTest, UnrecordedBlockIsStillFreed) {
  heap_init();
  vesk_efi_physical_address_t a = 0xffffffffu;
  ASSERT_EQ(g_allocate_pages(VESK_EFI_ALLOCATE_MAX_ADDRESS, VESK_EFI_LOADER_DATA, 2, &a),
            VESK_EFI_SUCCESS);
  size_t live = emu::live_allocations().size();
  vesk_efi_free_pages(a, 2);
  EXPECT_EQ(emu::live_allocations().size(), live - 1);
}

TEST_F(EfiMmTest, FreedEntriesAreReused) {
  heap_init();
  // Fill the table up to its last entry: 256 minus what the heap holds.
  std::vector<void *> blocks;
  for (size_t i = heap_regions().size(); i < 256; i++) {
    void *p = vesk_efi_allocate_pages(0, 1);
    ASSERT_NE(p, nullptr) << i;
    blocks.push_back(p);
  }
  for (int round = 0; round < 3; round++) {
    vesk_efi_free_pages(reinterpret_cast<uintptr_t>(blocks.back()), 1);
    blocks.back() = vesk_efi_allocate_pages(0, 1);
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void *p : blocks) vesk_efi_free_pages(reinterpret_cast<uintptr_t>(p), 1);
}

using EfiMmDeathTest = EfiMmTest;

TEST_F(EfiMmDeathTest, The257thLiveBlockIsFatal) {
  heap_init();
  for (size_t i = heap_regions().size(); i < 256; i++)
    ASSERT_NE(vesk_efi_allocate_pages(0, 1), nullptr) << i;
  HARNESS_EXPECT_FATAL(vesk_efi_allocate_pages(0, 1), "too many page allocations");
}

// ---- heap set-up ----

class EfiHeapTest : public EfiMmTest {
 protected:
  using EfiMmTest::EfiMmTest;
};

// The region ends where the free block it came from ends.
void expect_at_top(const page_call &region) {
  emu::mem_range block = seen_block_of(region.address);
  ASSERT_NE(block.pages, 0u) << "region outside every free block";
  EXPECT_EQ(region.address + region.pages * PAGE, block.start + block.pages * PAGE);
}

struct two_gib_at_1mib : EfiHeapTest {
  two_gib_at_1mib() : EfiHeapTest(map_options({{CONV, 0x100000, 0x80000}})) {}
};
TEST_F(two_gib_at_1mib, OneRegionAtTheTopOfTheLargestBlock) {
  heap_init();
  // The process itself occupies parts of the range (the simulator marks them
  // reserved), so the block is a little under 2 GiB and the heap a little
  // under 512 MiB.
  std::vector<page_call> regions = heap_regions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].pages, seen_usable_pages() / 4);
  EXPECT_LE(regions[0].pages, 0x20000u);
  EXPECT_GT(regions[0].pages, 0x1c000u);
  expect_at_top(regions[0]);
  for (const emu::mem_range &r : g_seen_map) {
    if (r.type == CONV) {
      EXPECT_LE(r.pages, seen_block_of(regions[0].address).pages);
    }
  }
}

struct memory_above_4gib : EfiHeapTest {
  memory_above_4gib()
      : EfiHeapTest(map_options({{CONV, 0x40000000, 0x6400}, {CONV, 0x100000000ull, 0x200000}})) {}
};
TEST_F(memory_above_4gib, OnlyMemoryBelow4GibCounts) {
  heap_init();
  std::vector<page_call> regions = heap_regions();
  ASSERT_EQ(regions.size(), 1u);
  // A quarter of the 100 MiB below, less the few pages the firmware holds.
  EXPECT_EQ(regions[0].pages, seen_usable_pages() / 4);
  EXPECT_GT(regions[0].pages, 0x18f0u);
  EXPECT_LE(regions[0].pages, 0x1900u);
  expect_at_top(regions[0]);
  EXPECT_LT(regions[0].address, 0x46400000u);
}

struct two_mib : EfiHeapTest {
  two_mib() : EfiHeapTest(map_options({{CONV, 0x40000000, 0x200}})) {}
};
TEST_F(two_mib, HeapIsAtLeastOneMib) {
  heap_init();
  std::vector<page_call> regions = heap_regions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].pages, 0x100u);
  expect_at_top(regions[0]);
}

struct low_block : EfiHeapTest {
  low_block() : EfiHeapTest(map_options({{CONV, 0x80000, 0x180}, {CONV, 0x40000000, 0x400}})) {}
};
TEST_F(low_block, OnlyThePartAbove1MibCounts) {
  heap_init();
  ASSERT_EQ(seen_block_of(0x80000).pages, 0x180u);  // the firmware took nothing there
  uint64_t big = seen_block_of(0x40000000).pages;
  std::vector<page_call> regions = heap_regions();
  ASSERT_EQ(regions.size(), 1u);
  // 0x100 pages from the low block (1 MiB to 2 MiB), not 0x180.
  EXPECT_EQ(regions[0].pages, (0x100 + big) / 4);
  expect_at_top(regions[0]);
}

struct two_blocks : EfiHeapTest {
  two_blocks() : EfiHeapTest(map_options({{CONV, 0x40000000, 0x80}, {CONV, 0x41000000, 0xc0}})) {}
};
TEST_F(two_blocks, LargestFirstThenTheTopOfTheNext) {
  heap_init();
  uint64_t larger = seen_block_of(0x41000000).pages;  // less what the firmware took
  ASSERT_GT(larger, 0x80u);
  std::vector<page_call> regions = heap_regions();
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].address, 0x41000000u);
  EXPECT_EQ(regions[0].pages, larger);
  EXPECT_EQ(regions[1].pages, 0x100 - larger);
  expect_at_top(regions[1]);
  // Both are in the heap now.
  unsigned heap_regions_count = 0;
  for (vesk_mm_region *r = vesk_mm_base; r; r = r->next) heap_regions_count++;
  EXPECT_EQ(heap_regions_count, 2u);
  void *p = vesk_malloc(0x90 * PAGE);
  EXPECT_NE(p, nullptr);
  vesk_free(p);
}

// The stride the firmware reports steps through the map, whatever it is.
TEST(EfiHeapStride, DescriptorSizeIsTheStride) {
  std::vector<uint64_t> results;
  for (uint32_t stride : {40u, 48u, 88u}) {
    SCOPED_TRACE(stride);
    efi_world world(map_options(
        {{CONV, 0x40000000, 0x100}, {0, 0x40100000, 0x10}, {CONV, 0x40200000, 0x300}}, stride));
    g_allocs.clear();
    g_allocate_pages = world.bs()->allocate_pages;
    world.bs()->allocate_pages = spy_allocate_pages;
    {
      harness::scoped_heap heap;
      vesk_efi_mm_init();
    }
    vesk_efi_mm_fini();
    std::vector<page_call> regions = heap_regions();
    ASSERT_EQ(regions.size(), 1u);
    results.push_back(regions[0].address);
    results.push_back(regions[0].pages);
  }
  EXPECT_EQ(results[0], results[2]);
  EXPECT_EQ(results[1], results[3]);
  EXPECT_EQ(results[0], results[4]);
  EXPECT_EQ(results[1], results[5]);
}

using EfiHeapDeathTest = EfiHeapTest;

TEST_F(EfiHeapDeathTest, TooLittleMemory) {
  emu::options o = map_options({{CONV, 0x40000000, 0x40}});
  HARNESS_EXPECT_FATAL(
      {
        efi_world world(o);
        vesk_efi_mm_init();
      },
      "too little memory");
}

TEST_F(EfiHeapDeathTest, MapTooLargeForTheBuffer) {
  // 300 descriptors of 48 bytes do not fit in 0x3000.
  std::vector<emu::mem_range> map;
  for (unsigned i = 0; i < 300; i++)
    map.push_back({i % 2 ? 0u : CONV, 0x40000000ull + i * PAGE * 8, 8});
  emu::options o = map_options(map);
  HARNESS_EXPECT_FATAL(
      {
        efi_world world(o);
        vesk_efi_mm_init();
      },
      "cannot get memory map");
}

vesk_efi_status_t no_pages(vesk_efi_allocate_type, vesk_efi_memory_type, vesk_efi_uintn_t,
                           vesk_efi_physical_address_t *) {
  return VESK_EFI_OUT_OF_RESOURCES;
}

TEST_F(EfiHeapDeathTest, NoPagesForTheTable) {
  m_world.bs()->allocate_pages = no_pages;
  HARNESS_EXPECT_FATAL(vesk_efi_mm_init(), "cannot allocate memory");
}

// A map describing memory the firmware then refuses to hand out.
vesk_efi_status_t phantom_map(vesk_efi_uintn_t *size, vesk_efi_memory_descriptor *map,
                              vesk_efi_uintn_t *key, vesk_efi_uintn_t *desc_size,
                              uint32_t *version) {
  *desc_size = sizeof(vesk_efi_memory_descriptor);
  if (*size < sizeof(vesk_efi_memory_descriptor)) {
    *size = sizeof(vesk_efi_memory_descriptor);
    return VESK_EFI_BUFFER_TOO_SMALL;
  }
  vesk_efi_memory_descriptor d = {};
  d.type = CONV;
  d.physical_start = 0x50000000;
  d.num_pages = 0x100;
  memcpy(map, &d, sizeof d);
  *size = sizeof d;
  *key = 1;
  *version = 1;
  return VESK_EFI_SUCCESS;
}

TEST_F(EfiHeapDeathTest, RegionTheFirmwareRefuses) {
  m_world.bs()->get_memory_map = phantom_map;
  HARNESS_EXPECT_FATAL(vesk_efi_mm_init(),
                       "cannot allocate conventional memory 0x50000000 with 256 pages");
}

}  // namespace
