// The heap: layout, next-fit allocation, merging, alignment, realloc,
// exhaustion and the fatal checks.
#include <stdio.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Aligned to 4096 so that an offset into the array shows the alignment of the address. The tests
// use it in turn, each building its own heap over it.
alignas(4096) uint8_t arena[1 << 20];

// A block's header is the 16-byte unit directly in front of its data, so p must be a pointer as
// the allocator returned it.
vesk_mm_header *header_of(void *p) { return static_cast<vesk_mm_header *>(p) - 1; }
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A fresh heap of one region over the start of `arena`.
class HeapTest : public ::testing::Test {
 protected:
  // Of the 1024 bytes, 16 go to the region header, which leaves 63 units of 16 bytes. The unit
  // counts in the tests below start from this number.
  void SetUp() override {
    harness::clear_errors();
    heap.add(arena, 1024);
  }
  // An empty string from heap_check means a consistent heap. This runs while `heap` still exists,
  // since members are destroyed only after TearDown.
  void TearDown() override { EXPECT_EQ(harness::heap_check(), ""); }
  vesk_mm_region *region() { return vesk_mm_base; }
  harness::scoped_heap heap;
};

// The region header sits at the start of the memory and the first block follows it. Block sizes
// are counted in units with the header included, so 1008 / 16 = 63. A lone free block forms a ring
// by pointing to itself.
TEST_F(HeapTest, RegionLayout) {
  vesk_mm_region *r = region();
  ASSERT_EQ(addr(r), addr(arena));
  EXPECT_EQ(r->next, nullptr);
  EXPECT_EQ(r->addr, addr(arena) + 16);
  EXPECT_EQ(r->size, 1008u);
  EXPECT_EQ(r->first, reinterpret_cast<vesk_mm_header *>(arena + 16));
  EXPECT_EQ(r->first->size, 63u);
  EXPECT_EQ(r->first->magic, VESK_MM_FREE_MAGIC);
  EXPECT_EQ(r->first->next, r->first);
}

TEST(HeapRegions, SortedBySizeAndRounded) {
  harness::scoped_heap heap;
  heap.add(arena + 3, 2000);        // rounded up to arena + 16
  heap.add(arena + 4096, 500);      // smaller: goes first
  heap.add(arena + 8192, 2000);     // equal sizes: after the older one
  heap.add(arena + 12288, 31);      // too small: ignored
  heap.add(arena + 12288 + 1, 32);  // no room for a unit after rounding: ignored
  vesk_mm_region *r = vesk_mm_base;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(addr(r), addr(arena + 4096));
  // 500 - 16 leaves 484 bytes, of which 30 whole units, or 480 bytes, are used.
  EXPECT_EQ(r->size, (500u - 16) / 16 * 16);
  r = r->next;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(addr(r), addr(arena + 16));
  // Rounding arena + 3 up to arena + 16 costs 13 bytes and the region header 16, so 1971 bytes
  // remain and give 123 units.
  EXPECT_EQ(r->first->size, (2000u - 13 - 16) / 16);
  r = r->next;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(addr(r), addr(arena + 8192));
  EXPECT_EQ(r->next, nullptr);
  EXPECT_EQ(harness::heap_check(), "");
}

TEST_F(HeapTest, CarvesFromTheEndAndZeroSize) {
  void *a = vesk_malloc(16);
  // A request for no bytes still takes one unit for its header, which is why the two results are
  // distinct pointers.
  void *b = vesk_malloc(0);
  void *c = vesk_malloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, c);
  // 63 free units; a takes the last two, b and c one unit each in front.
  EXPECT_EQ(addr(a), addr(arena) + 16 + 62 * 16);
  EXPECT_EQ(header_of(a)->size, 2u);
  EXPECT_EQ(header_of(a)->magic, VESK_MM_ALLOC_MAGIC);
  // b has no data unit, so its pointer is the address of a's header. Nothing may be written
  // through it.
  EXPECT_EQ(addr(b), addr(a) - 16);
  EXPECT_EQ(header_of(b)->size, 1u);
  EXPECT_EQ(region()->first->size, 59u);
  EXPECT_EQ(harness::heap_allocated_blocks(), 3u);
  EXPECT_EQ(harness::heap_check(), "");
  // b lies between two allocated blocks when it is freed, so the later frees have to merge it back
  // for the count of 63 to hold.
  vesk_free(b);
  vesk_free(a);
  vesk_free(c);
  EXPECT_EQ(harness::heap_allocated_blocks(), 0u);
  EXPECT_EQ(region()->first->size, 63u);
  vesk_free(nullptr);
}

// 62 data units and one for the header use up all 63. With no free block left, `first` points at
// an allocated block, and its alloc magic is what marks the region as full.
TEST_F(HeapTest, ExactFillMakesRegionFull) {
  void *a = vesk_malloc(62 * 16);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(addr(a), addr(arena) + 32);
  EXPECT_EQ(region()->first->magic, VESK_MM_ALLOC_MAGIC);
  EXPECT_EQ(harness::heap_check(), "");
  vesk_free(a);
  // Freeing into a full region has no ring to join, so the block becomes a new ring by itself.
  EXPECT_EQ(region()->first, header_of(a));
  EXPECT_EQ(header_of(a)->next, header_of(a));
  EXPECT_EQ(header_of(a)->magic, VESK_MM_FREE_MAGIC);
}

TEST_F(HeapTest, FreeIntoFullRegionMakesRingOfOne) {
  void *a = vesk_malloc(10 * 16);
  void *b = vesk_malloc(51 * 16);  // 11 + 52 = 63 units: full
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(region()->first->magic, VESK_MM_ALLOC_MAGIC);
  vesk_free(a);
  // a was carved first and lies at the top end of the region, so `first` need not be the lowest
  // block.
  EXPECT_EQ(region()->first, header_of(a));
  EXPECT_EQ(header_of(a)->next, header_of(a));
  EXPECT_EQ(harness::heap_check(), "");
  vesk_free(b);
  EXPECT_EQ(region()->first->size, 63u);
}

// Three neighbouring blocks a < b < c with an allocated guard on each side.
struct three {
  void *guard_hi, *c, *b, *a, *guard_lo;
};
// Blocks are carved from the end of the free space downwards, so the highest one is allocated
// first. The neighbours come out in order only if the heap has one single free block. The guards
// keep the three from merging with anything else.
three make_three() {
  three t;
  t.guard_hi = vesk_malloc(16);
  t.c = vesk_malloc(16);
  t.b = vesk_malloc(16);
  t.a = vesk_malloc(16);
  t.guard_lo = vesk_malloc(16);
  return t;
}

// Covers all six orders of freeing, so a block merges with the one above, the one below, both, or
// neither.
TEST_F(HeapTest, MergeOrders) {
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2}, {2, 1, 0}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1},
  };
  for (const auto &order : orders) {
    three t = make_three();
    // A 16-byte block takes a header and a data unit, so neighbours are 32 bytes apart.
    ASSERT_EQ(addr(t.b), addr(t.a) + 32);
    ASSERT_EQ(addr(t.c), addr(t.b) + 32);
    void *blocks[] = {t.a, t.b, t.c};
    for (int i : order) {
      vesk_free(blocks[i]);
      ASSERT_EQ(harness::heap_check(), "");
    }
    // a, b and c are now one free block of six units.
    EXPECT_EQ(header_of(t.a)->magic, VESK_MM_FREE_MAGIC);
    EXPECT_EQ(header_of(t.a)->size, 6u);
    // A header swallowed by a merge has its magic cleared; only the lowest of the three stays
    // valid.
    EXPECT_EQ(header_of(t.b)->magic, 0u);
    EXPECT_EQ(header_of(t.c)->magic, 0u);
    vesk_free(t.guard_lo);
    vesk_free(t.guard_hi);
    EXPECT_EQ(harness::heap_allocated_blocks(), 0u);
    // Back to one free block, the layout that make_three needs in the next round.
    EXPECT_EQ(region()->first->size, 63u);
  }
}

TEST_F(HeapTest, NextFitStartsAtRover) {
  // Two free holes above the big free block. Freeing leaves the rover on the
  // block in front of the freed one, and the search starts behind the rover,
  // so both requests come from the same hole.
  void *blk[6];
  // Each block takes four units, so each hole made below can hold exactly two requests of 16
  // bytes.
  for (auto &p : blk) p = vesk_malloc(3 * 16);
  vesk_free(blk[1]);  // hole at a high address
  vesk_free(blk[4]);  // hole at a low address
  void *x = vesk_malloc(16);
  void *y = vesk_malloc(16);
  EXPECT_EQ(harness::heap_check(), "");
  // Both come from the same hole, carved from its end.
  EXPECT_EQ(addr(y) + 32, addr(x));
  for (void *p : {blk[0], blk[2], blk[3], blk[5], x, y}) vesk_free(p);
  EXPECT_EQ(harness::heap_allocated_blocks(), 0u);
}

TEST(HeapAlign, Memalign4096LeavesGapFree) {
  harness::scoped_heap heap;
  heap.add(arena, 64 * 1024);
  // 100 bytes round up to seven data units, and the header makes the eight checked below.
  void *p = vesk_memalign(4096, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 4096, 0u);
  EXPECT_EQ(harness::heap_check(), "");
  // The gap in front of the block stays a free block.
  vesk_mm_header *h = header_of(p);
  EXPECT_EQ(h->size, 8u);
  // The region's addr is where its first block begins. Pointer arithmetic on headers counts in
  // units, so adding a block's size leads to the next block.
  auto *before = reinterpret_cast<vesk_mm_header *>(vesk_mm_base->addr);
  EXPECT_EQ(before->magic, VESK_MM_FREE_MAGIC);
  EXPECT_EQ(before + before->size, h);
  EXPECT_EQ(harness::heap_allocated_blocks(), 1u);
  vesk_free(p);
  EXPECT_EQ(harness::heap_check(), "");
  // Free bytes include the block headers, so an empty heap reports the full size of its region.
  EXPECT_EQ(harness::heap_free_bytes(), vesk_mm_base->size);
}

// Alignment is applied in whole units of 16: values below that act as 16, and 48 means three units
// although it is not a power of two.
TEST(HeapAlign, AlignmentTable) {
  harness::scoped_heap heap;
  heap.add(arena, sizeof arena);
  std::vector<void *> live;
  for (vesk_size_t align : {0u, 1u, 15u, 16u, 32u, 48u, 64u, 256u, 512u, 4096u, 8192u}) {
    for (vesk_size_t size : {0u, 1u, 17u, 100u, 4000u}) {
      void *p = vesk_memalign(align, size);
      ASSERT_NE(p, nullptr);
      vesk_size_t unit_align = align / 16 ? align / 16 * 16 : 16;
      EXPECT_EQ(addr(p) % unit_align, 0u) << align << " " << size;
      // 17 bytes need two data units and a header, so three. A larger block is accepted as well.
      EXPECT_GE(header_of(p)->size, (size + 15) / 16 + 1);
      // Fills all the requested bytes, so a block that is too small would damage its neighbour and
      // the heap check below could notice.
      vesk_memset(p, 0xa5, size);
      live.push_back(p);
      ASSERT_EQ(harness::heap_check(), "") << align << " " << size;
    }
  }
  // Taking every other block first leaves holes between live blocks, which the second loop then
  // fills in.
  for (size_t i = 0; i < live.size(); i += 2) vesk_free(live[i]);
  for (size_t i = 1; i < live.size(); i += 2) vesk_free(live[i]);
  EXPECT_EQ(harness::heap_check(), "");
  EXPECT_EQ(harness::heap_allocated_blocks(), 0u);
}

TEST(HeapAlign, AlignedStartWithUnalignedEnd) {
  // The free block starts right where an aligned block would go, but its end
  // is not aligned: the block must come from the front, still aligned.
  harness::scoped_heap heap;
  // The region header takes the first 16 bytes and the header of the free block the next 16, which
  // puts the data exactly on the boundary.
  heap.add(arena + 4096 - 32, 4096 + 32 + 5 * 16);  // block data starts at arena + 4096
  auto *first = vesk_mm_base->first;
  ASSERT_EQ(addr(first + 1), addr(arena + 4096));
  void *p = vesk_memalign(4096, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 4096, 0u);
  EXPECT_EQ(harness::heap_check(), "");
  vesk_free(p);
  EXPECT_EQ(harness::heap_check(), "");
  EXPECT_EQ(harness::heap_allocated_blocks(), 0u);
}

TEST_F(HeapTest, Realloc) {
  // 20 bytes occupy two data units, so the block has room for 32 and the next request needs no
  // move.
  auto *p = static_cast<char *>(vesk_realloc(nullptr, 20));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 20; i++) p[i] = static_cast<char>(i + 1);
  EXPECT_EQ(vesk_realloc(p, 32), p);  // still fits two data units
  EXPECT_EQ(vesk_realloc(p, 1), p);   // never shrinks
  void *guard = vesk_malloc(16);      // the block cannot grow in place anyway
  auto *q = static_cast<char *>(vesk_realloc(p, 200));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  for (int i = 0; i < 20; i++) EXPECT_EQ(q[i], i + 1);
  // Only the moved block and the guard remain, so moving has freed the old block.
  EXPECT_EQ(harness::heap_allocated_blocks(), 2u);
  // A failing realloc leaves the old block alone.
  EXPECT_EQ(vesk_realloc(q, 4000), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_MEMORY);
  vesk_errno = VESK_ERR_NONE;
  EXPECT_EQ(header_of(q)->magic, VESK_MM_ALLOC_MAGIC);
  for (int i = 0; i < 20; i++) EXPECT_EQ(q[i], i + 1);
  // Size 0 frees the block and returns null. A failure returns null as well, so the error code is
  // what tells the two apart.
  EXPECT_EQ(vesk_realloc(q, 0), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  vesk_free(guard);
  EXPECT_EQ(harness::heap_allocated_blocks(), 0u);
}

TEST_F(HeapTest, Exhaustion) {
  // One byte more than 62 units needs 63 for data and one for the header, 64 in a region of 63.
  void *a = vesk_malloc(62 * 16 + 1);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_MEMORY);
  EXPECT_STREQ(vesk_errmsg, "out of memory");
  harness::clear_errors();
  // Sizes that would wrap around 32 bits fail the same way.
  for (vesk_size_t size : {0xffffffffu, 0xfffffff0u, 0xfffffff1u, 0x80000000u}) {
    // Rounding up must not wrap: in 32 bits 0xfffffff1 + 15 is 0, which would pass for an empty
    // request and succeed.
    EXPECT_EQ(vesk_malloc(size), nullptr) << size;
    EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(vesk_memalign(0x80000000u, 16), nullptr);
    EXPECT_EQ(vesk_realloc(nullptr, size), nullptr);
    harness::clear_errors();
  }
  // The failed requests have taken nothing, so the whole region can still be given out at once.
  void *b = vesk_malloc(62 * 16);
  EXPECT_NE(b, nullptr);
  // Even an empty request needs a unit for its header, and none is left.
  EXPECT_EQ(vesk_malloc(0), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_MEMORY);
  harness::clear_errors();
  vesk_free(b);
}

TEST(HeapMain, HugeRequestFailsCleanly) {
  harness::clear_errors();
  // This test runs on the heap the harness normally uses, where other blocks may be live, so
  // counts are compared with a starting value.
  size_t before = harness::heap_allocated_blocks();
  EXPECT_EQ(vesk_malloc(harness::HEAP_ARENA_SIZE), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_MEMORY);
  harness::clear_errors();
  EXPECT_EQ(harness::heap_allocated_blocks(), before);
  void *z = vesk_zalloc(100);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; i++) EXPECT_EQ(static_cast<uint8_t *>(z)[i], 0);
  vesk_free(z);
}

// Allocates, frees and resizes at random and checks the whole heap after each step. A tag byte
// fills each block, so data overwritten by another block or lost in a move is found when the block
// is next used.
TEST(HeapStress, RandomOperationsKeepInvariants) {
  harness::scoped_heap heap;
  heap.add(arena, 256 * 1024);
  // The start is 8 bytes off a unit boundary, so rounding is exercised too. The regions do not
  // touch, so a block cannot span two of them.
  heap.add(arena + 256 * 1024 + 8, 8 * 1024);
  heap.add(arena + 512 * 1024, 300 * 1024);
  const size_t total_free = harness::heap_free_bytes();
  // The fixed seed repeats the same sequence on each run, so the step number in a failure message
  // can be reproduced.
  std::mt19937 rng(12345);
  struct live_block {
    uint8_t *p;
    vesk_size_t size;
    uint8_t tag;
  };
  std::vector<live_block> live;
  for (int step = 0; step < 3000; step++) {
    unsigned op = rng() % 10;
    // Values 0 to 4 allocate, up to 48 live blocks; at that limit they free instead, as 5 to 7 do.
    // 8 and 9 resize. With nothing live, 5 and above do nothing.
    if (live.size() < 48 && op < 5) {
      vesk_size_t size = rng() % 2000;
      // About one request in eight asks for an alignment, from 16 << 0 = 16 up to 16 << 8 = 4096.
      vesk_size_t align = (rng() % 8 == 0) ? 16u << (rng() % 9) : 0;
      auto *p = static_cast<uint8_t *>(vesk_memalign(align, size));
      // At most 48 blocks of under 3000 bytes are live, about 144 KB of the 564 KB added, so
      // running out of memory would be an error here.
      ASSERT_NE(p, nullptr) << step;
      if (align > 16) {
        ASSERT_EQ(addr(p) % align, 0u);
      }
      auto tag = static_cast<uint8_t>(rng());
      vesk_memset(p, tag, size);
      live.push_back({p, size, tag});
    } else if (!live.empty() && op < 8) {
      size_t i = rng() % live.size();
      for (vesk_size_t k = 0; k < live[i].size; k++) ASSERT_EQ(live[i].p[k], live[i].tag);
      vesk_free(live[i].p);
      live.erase(live.begin() + static_cast<long>(i));
    } else if (!live.empty()) {
      size_t i = rng() % live.size();
      vesk_size_t size = rng() % 3000;
      auto *p = static_cast<uint8_t *>(vesk_realloc(live[i].p, size));
      ASSERT_NE(p, nullptr);
      // Only the smaller of the old and new sizes is guaranteed to survive a resize.
      vesk_size_t kept = size < live[i].size ? size : live[i].size;
      for (vesk_size_t k = 0; k < kept; k++) ASSERT_EQ(p[k], live[i].tag);
      // A grown block has new bytes without the tag, so it is filled again for the later checks.
      vesk_memset(p, live[i].tag, size);
      live[i].p = p;
      live[i].size = size;
    }
    ASSERT_EQ(harness::heap_check(), "") << "step " << step;
  }
  for (auto &b : live) vesk_free(b.p);
  EXPECT_EQ(harness::heap_allocated_blocks(), 0u);
  EXPECT_EQ(harness::heap_free_bytes(), total_free);
}

// Matches how the allocator's messages print a pointer: "0x" and digits without leading zeros.
// Addresses must fit 32 bits.
std::string hex(const void *p) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(addr(p)));
  return buf;
}

// After the first free the header no longer holds the alloc magic, which is how the second free is
// detected.
TEST(HeapDeathTest, DoubleFree) {
  void *p = vesk_malloc(40);
  vesk_free(p);
  HARNESS_EXPECT_FATAL(vesk_free(p), "alloc magic is broken at " + hex(header_of(p)));
}

TEST(HeapDeathTest, ReallocOfFreedBlock) {
  void *p = vesk_malloc(40);
  vesk_free(p);
  HARNESS_EXPECT_FATAL(vesk_realloc(p, 100), "alloc magic is broken at " + hex(header_of(p)));
}

TEST(HeapDeathTest, UnalignedPointer) {
  auto *p = static_cast<char *>(vesk_malloc(40));
  // Data always starts on a 16-byte boundary, so p + 4 is refused before any header is looked at.
  HARNESS_EXPECT_FATAL(vesk_free(p + 4), "unaligned pointer " + hex(p + 4));
  vesk_free(p);
}

TEST(HeapDeathTest, OutOfRangePointer) {
  // Aligned to 16 so that the pointer passes the alignment check and the range check is what stops
  // it.
  alignas(16) static char outside[64];
  HARNESS_EXPECT_FATAL(vesk_free(outside + 16), "out of range pointer " + hex(outside + 16));
}

TEST(HeapDeathTest, InteriorPointer) {
  auto *p = static_cast<char *>(vesk_malloc(64));
  // p + 32 is aligned and inside the heap, so only the magic can expose it. The supposed header at
  // p + 16 is ordinary data, and the message names that address.
  HARNESS_EXPECT_FATAL(vesk_free(p + 32), "alloc magic is broken at " + hex(p + 16));
  vesk_free(p);
}

TEST(HeapDeathTest, BrokenFreeMagicOnAlloc) {
  harness::scoped_heap heap;
  heap.add(arena, 1024);
  vesk_mm_header *free_block = vesk_mm_base->first;
  free_block->magic = 0x12345678;
  HARNESS_EXPECT_FATAL(vesk_malloc(16),
                       "free magic is broken at " + hex(free_block) + ": 0x12345678");
  // Restores the magic so that the heap is consistent again when it goes out of scope.
  free_block->magic = VESK_MM_FREE_MAGIC;
}

TEST(HeapDeathTest, BrokenFreeMagicOnFree) {
  harness::scoped_heap heap;
  heap.add(arena, 1024);
  void *a = vesk_malloc(16);
  vesk_mm_header *free_block = vesk_mm_base->first;
  free_block->magic = 0xdead;
  // Freeing inspects the free ring to find the block's place, so damage in a free block is
  // reported even though the freed block itself is sound.
  HARNESS_EXPECT_FATAL(vesk_free(a), "free magic is broken at " + hex(free_block) + ": 0xdead");
  free_block->magic = VESK_MM_FREE_MAGIC;
  vesk_free(a);
}

TEST(HeapDeathTest, NullInTheRing) {
  harness::scoped_heap heap;
  heap.add(arena, 1024);
  // The free list is a ring and has no end, so a null link means corruption and not a last
  // element.
  vesk_mm_base->first->next = nullptr;
  HARNESS_EXPECT_FATAL(vesk_malloc(16), "null in the ring");
  vesk_mm_base->first->next = vesk_mm_base->first;
}

TEST(HeapDeathTest, FatalMessageThenAbortLine) {
  void *p = vesk_malloc(40);
  vesk_free(p);
  // The address is matched by a pattern here, as the test is about the order of lines: the message
  // first, then "Aborted." on its own line.
  HARNESS_EXPECT_FATAL(vesk_free(p), "alloc magic is broken at 0x[0-9a-f]+\nAborted\\.");
}

}  // namespace
