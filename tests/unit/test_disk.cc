// Disk layer: opening by name, range checks, the sector cache (units, slots,
// retry at the end of a disk, invalidation, expiry), writes and read hooks.
#include <string.h>
#include <vesk/disk.h>
#include <vesk/disk_cache.h>
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

using memdisk::request;

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::clear_errors();
    vesk_disk_cache_invalidate_all();
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    EXPECT_EQ(harness::heap_check(), "");
    harness::clear_errors();
  }

  vesk_disk *open(const char *name) {
    vesk_disk *d = vesk_disk_open(name);
    EXPECT_NE(d, nullptr) << name << ": " << vesk_errmsg;
    return d;
  }

  // Gives DISK a partition record as a map's probe would.
  static void set_partition(vesk_disk *disk, uint64_t start, uint64_t len) {
    auto *p = static_cast<vesk_partition *>(vesk_malloc(sizeof(vesk_partition)));
    *p = {};
    p->start = start;
    p->len = len;
    disk->partition = p;
  }

  memdisk::scoped_clock m_clock;
  memdisk::scoped_driver m_driver;
  size_t m_blocks = 0;
};

std::vector<uint8_t> expected(uint64_t sector, unsigned offset, size_t len) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < len; i++) {
    uint64_t pos = offset + i;
    out.push_back(memdisk::pattern(sector + pos / 512, pos % 512));
  }
  return out;
}

TEST_F(DiskTest, OpenFailuresReleaseEverything) {
  memdisk::disk &plain = m_driver.add("mem0", 64);
  m_driver.add("mem1", 64, true);

  struct {
    const char *name;
    vesk_err_t code;
    const char *message;
  } cases[] = {
      {"nosuch", VESK_ERR_UNKNOWN_DEVICE, "no such disk"},
      {"mem0,1", VESK_ERR_BAD_DEVICE, "no partition on this disk"},
      // No map is registered, so no partition can be found.
      {"mem1,1", VESK_ERR_UNKNOWN_DEVICE, "no such partition"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(vesk_disk_open(c.name), nullptr) << c.name;
    EXPECT_EQ(vesk_errno, c.code) << c.name;
    EXPECT_STREQ(vesk_errmsg, c.message) << c.name;
    harness::clear_errors();
  }
  // The driver that accepted mem0 is given the chance to release it.
  EXPECT_EQ(plain.opens, plain.closes);
}

TEST_F(DiskTest, EscapedCommaBelongsToTheDiskName) {
  m_driver.add("mem0", 8, true);
  EXPECT_EQ(vesk_disk_open("mem0\\,1"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "no such disk");
  ASSERT_EQ(m_driver.open_names().size(), 1u);
  EXPECT_EQ(m_driver.open_names()[0], "mem0\\,1");
}

// A driver that refuses with another error than "unknown device" ends the
// search; earlier drivers are asked first, newest registration first.
TEST_F(DiskTest, DriverOrderAndErrors) {
  static std::vector<std::string> asked;
  asked.clear();
  static vesk_disk_dev failing = {"failing",
                                  77,
                                  nullptr,
                                  [](const char *name, vesk_disk *) {
                                    asked.push_back(name);
                                    return vesk_error(VESK_ERR_BAD_DEVICE, "broken");
                                  },
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr};
  m_driver.add("mem0", 8);
  vesk_disk_dev_register(&failing);
  EXPECT_EQ(vesk_disk_open("mem0"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "broken");
  EXPECT_TRUE(m_driver.open_names().empty());
  harness::clear_errors();

  vesk_disk_dev_unregister(&failing);
  vesk_disk_dev_unregister(&failing);  // absent now: nothing happens
  vesk_disk *d = open("mem0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->dev, m_driver.dev());
  vesk_disk_close(d);
  EXPECT_EQ(asked, std::vector<std::string>{"mem0"});

  std::vector<std::string> seen;
  m_driver.add("mem1", 8);
  EXPECT_EQ(vesk_disk_dev_iterate([&](const char *n) {
              seen.push_back(n);
              return 0;
            }),
            0);
  EXPECT_EQ(seen, (std::vector<std::string>{"mem0", "mem1"}));
  EXPECT_EQ(vesk_disk_dev_iterate([&](const char *) { return 1; }), 1);
}

TEST_F(DiskTest, OffsetIsFoldedIntoTheSector) {
  m_driver.add("mem0", 16);
  vesk_disk *d = open("mem0");
  uint8_t buf[10];
  ASSERT_EQ(vesk_disk_read(d, 0, 1000, sizeof buf, buf), VESK_ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), expected(1, 488, 10));
  vesk_disk_close(d);
}

TEST_F(DiskTest, RangeChecks) {
  m_driver.add("mem0", 100);
  vesk_disk *d = open("mem0");
  set_partition(d, 40, 20);
  EXPECT_EQ(vesk_disk_get_size(d), 20u);

  struct {
    uint64_t sector, offset;
    uint32_t size;
    const char *error;  // null: succeeds
  } cases[] = {
      {20, 0, 0, "out of partition"},
      {19, 0, 0, nullptr},
      {19, 0, 512, nullptr},
      {19, 0, 513, "out of partition"},
      {0, 20 * 512, 1, "out of partition"},
      {~0ull, 0, 1, "out of partition"},
      // The folded sector would wrap around to a small number.
      {~0ull - 3, 100 * 512, 1, "out of partition"},
  };
  std::vector<uint8_t> buf(1024);
  for (auto &c : cases) {
    vesk_err_t err = vesk_disk_read(d, c.sector, c.offset, c.size, buf.data());
    if (c.error) {
      EXPECT_EQ(err, VESK_ERR_OUT_OF_RANGE) << c.sector << "+" << c.offset;
      EXPECT_STREQ(vesk_errmsg, c.error);
      EXPECT_EQ(vesk_disk_write(d, c.sector, c.offset, c.size, buf.data()),
                static_cast<vesk_err_t>(-1));
    } else {
      EXPECT_EQ(err, VESK_ERR_NONE) << c.sector << ": " << vesk_errmsg;
    }
    harness::clear_errors();
  }

  // A partition reaching past the end of the disk (a damaged map) is
  // still held to the disk.
  d->partition->start = 90;
  EXPECT_EQ(vesk_disk_read(d, 9, 0, 512, buf.data()), VESK_ERR_NONE);
  EXPECT_EQ(vesk_disk_read(d, 10, 0, 1, buf.data()), VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "out of disk");
  harness::clear_errors();
  d->partition->start = ~0ull - 5;
  EXPECT_EQ(vesk_disk_read(d, 10, 0, 1, buf.data()), VESK_ERR_OUT_OF_RANGE);
  harness::clear_errors();
  vesk_disk_close(d);

  d = open("mem0");
  EXPECT_EQ(vesk_disk_read(d, 99, 0, 513, buf.data()), VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "out of disk");
  vesk_disk_close(d);
}

TEST_F(DiskTest, CacheServesWholeUnits) {
  memdisk::disk &md = m_driver.add("mem0", 64);
  vesk_disk *d = open("mem0");
  std::vector<uint8_t> buf(1024);
  ASSERT_EQ(vesk_disk_read(d, 7, 0, 1024, buf.data()), VESK_ERR_NONE);
  EXPECT_EQ(buf, expected(7, 0, 1024));
  EXPECT_EQ(md.reads, (std::vector<request>{{0, 8}, {8, 8}}));

  // Small pieces of cached units, also through another open of the disk.
  vesk_disk *d2 = open("mem0");
  for (unsigned off = 0; off < 8192; off += 100) {
    uint8_t b[7];
    ASSERT_EQ(vesk_disk_read(d2, 0, off, sizeof b, b), VESK_ERR_NONE);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 7), expected(0, off, 7));
  }
  EXPECT_EQ(md.reads.size(), 2u);
  vesk_disk_close(d2);
  vesk_disk_close(d);
}

TEST_F(DiskTest, CacheKeysAndSlots) {
  memdisk::disk &a = m_driver.add("mem0", 1021 * 8 + 16);
  memdisk::disk &b = m_driver.add("mem1", 16);
  ASSERT_NE(a.id, b.id);
  vesk_disk *da = open("mem0");
  vesk_disk *db = open("mem1");
  uint8_t buf[16];

  // The same sector of two disks of one driver: separate units.
  ASSERT_EQ(vesk_disk_read(da, 0, 0, sizeof buf, buf), VESK_ERR_NONE);
  ASSERT_EQ(vesk_disk_read(db, 0, 0, sizeof buf, buf), VESK_ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), expected(0, 0, 16));
  ASSERT_EQ(vesk_disk_read(da, 0, 0, sizeof buf, buf), VESK_ERR_NONE);
  EXPECT_EQ(a.reads.size(), 1u);
  EXPECT_EQ(b.reads.size(), 1u);

  // Units 1021 apart share a slot of the direct-mapped table and evict
  // each other; the neighbouring unit has a slot of its own.
  const uint64_t far = 1021 * 8;
  EXPECT_EQ(vesk_disk_cache_get_index(memdisk::DRIVER_ID, a.id, 0),
            vesk_disk_cache_get_index(memdisk::DRIVER_ID, a.id, far));
  EXPECT_NE(vesk_disk_cache_get_index(memdisk::DRIVER_ID, a.id, 0),
            vesk_disk_cache_get_index(memdisk::DRIVER_ID, a.id, 8));
  a.reads.clear();
  for (uint64_t s : {far, 0ull, 8ull, far, 8ull})
    ASSERT_EQ(vesk_disk_read(da, s, 0, sizeof buf, buf), VESK_ERR_NONE);
  EXPECT_EQ(a.reads, (std::vector<request>{{far, 8}, {0, 8}, {8, 8}, {far, 8}}));

  // The slot mixes both ids and the unit number in wrapping 32-bit steps.
  EXPECT_EQ(vesk_disk_cache_get_index(3, 0x168, 0), (3u * 524287u + 0x168u * 2606459u) % 1021);
  EXPECT_EQ(
      vesk_disk_cache_get_index(0xffffffff, 0xffffffff, 0xffffffffull << 3),
      static_cast<uint32_t>(0xffffffffu * 524287u + 0xffffffffu * 2606459u + 0xffffffffu) % 1021);
  vesk_disk_close(db);
  vesk_disk_close(da);
}

// Reads at the end of a disk: the driver refuses the unit that runs past
// the end, and the read is served by exactly the sectors needed.
TEST_F(DiskTest, RetryWithExactSectorsAtTheEnd) {
  memdisk::disk &md = m_driver.add("mem0", 10);
  vesk_disk *d = open("mem0");
  uint8_t buf[512];
  for (int round = 0; round < 2; round++) {
    md.reads.clear();
    ASSERT_EQ(vesk_disk_read(d, 9, 0, 512, buf), VESK_ERR_NONE) << vesk_errmsg;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 512), expected(9, 0, 512));
    // Nothing of the second attempt was cached: the next round asks again.
    EXPECT_EQ(md.reads, (std::vector<request>{{8, 8}, {9, 1}}));
  }
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);

  // A read spanning a good unit and the short last one.
  std::vector<uint8_t> big(1536);
  md.reads.clear();
  ASSERT_EQ(vesk_disk_read(d, 7, 0, 1536, big.data()), VESK_ERR_NONE);
  EXPECT_EQ(big, expected(7, 0, 1536));
  EXPECT_EQ(md.reads, (std::vector<request>{{0, 8}, {8, 8}, {8, 2}}));
  vesk_disk_close(d);
}

// Bad sectors: a good sector next to a bad one in the same unit still
// reads; the bad one fails with the driver's error and nothing hangs.
TEST_F(DiskTest, BadSectorsInAUnit) {
  memdisk::disk &md = m_driver.add("mem0", 64);
  md.bad.push_back({20, 20});
  vesk_disk *d = open("mem0");
  uint8_t buf[512];
  ASSERT_EQ(vesk_disk_read(d, 19, 0, 512, buf), VESK_ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 512), expected(19, 0, 512));
  EXPECT_EQ(vesk_disk_read(d, 17, 0, 2048, buf), VESK_ERR_READ_ERROR);
  EXPECT_STREQ(vesk_errmsg, "memdisk read error");
  harness::clear_errors();
  EXPECT_EQ(vesk_disk_read(d, 20, 0, 16, buf), VESK_ERR_READ_ERROR);
  harness::clear_errors();

  // Whole units: the good one arrives and is cached, the one with the bad
  // sector fails after the retry with exactly its sectors.
  std::vector<uint8_t> units(8192);
  md.reads.clear();
  EXPECT_EQ(vesk_disk_read(d, 8, 0, units.size(), units.data()), VESK_ERR_READ_ERROR);
  // The two units fail as one request first, then go unit by unit.
  EXPECT_EQ(md.reads, (std::vector<request>{{8, 16}, {8, 8}, {16, 8}, {16, 8}}));
  harness::clear_errors();
  md.reads.clear();
  ASSERT_EQ(vesk_disk_read(d, 8, 0, 4096, units.data()), VESK_ERR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(units.begin(), units.begin() + 4096), expected(8, 0, 4096));
  EXPECT_TRUE(md.reads.empty());
  vesk_disk_close(d);
}

TEST_F(DiskTest, WritesDropTheirUnits) {
  memdisk::disk &md = m_driver.add("mem0", 64);
  vesk_disk *d = open("mem0");
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(vesk_disk_read(d, 0, 0, 4096, buf.data()), VESK_ERR_NONE);
  ASSERT_EQ(vesk_disk_read(d, 8, 0, 4096, buf.data()), VESK_ERR_NONE);

  // A partial sector: the bytes around it survive.
  const char text[] = "hello";
  ASSERT_EQ(vesk_disk_write(d, 3, 510, 5, text), VESK_ERR_NONE);
  EXPECT_EQ(md.writes, (std::vector<request>{{3, 1}, {4, 1}}));
  EXPECT_EQ(memcmp(md.sector(3) + 510, "he", 2), 0);
  EXPECT_EQ(memcmp(md.sector(4), "llo", 3), 0);
  EXPECT_EQ(md.sector(3)[509], memdisk::pattern(3, 509));
  EXPECT_EQ(md.sector(4)[3], memdisk::pattern(4, 3));

  // Whole sectors go to the driver in one call, straight from the caller.
  std::vector<uint8_t> fill(3 * 512, 0xab);
  ASSERT_EQ(vesk_disk_write(d, 7, 0, fill.size(), fill.data()), VESK_ERR_NONE);
  EXPECT_EQ(md.writes.back(), (request{7, 3}));

  md.reads.clear();
  uint8_t b[2];
  ASSERT_EQ(vesk_disk_read(d, 4, 0, 2, b), VESK_ERR_NONE);
  EXPECT_EQ(memcmp(b, "ll", 2), 0);
  ASSERT_EQ(vesk_disk_read(d, 9, 0, 2, b), VESK_ERR_NONE);
  EXPECT_EQ(b[0], 0xab);
  EXPECT_EQ(md.reads, (std::vector<request>{{0, 8}, {8, 8}}));
  vesk_disk_close(d);
}

// A driver that fails without setting the error state (as the loopback
// driver's write does) still makes the operation fail visibly.
TEST_F(DiskTest, SilentDriverFailuresAreErrors) {
  m_driver.add("mem0", 16);
  vesk_disk *d = open("mem0");
  vesk_disk_dev saved = *m_driver.dev();
  m_driver.dev()->write = [](vesk_disk *, vesk_disk_addr_t, vesk_size_t, const char *) {
    return VESK_ERR_NOT_IMPLEMENTED_YET;
  };
  m_driver.dev()->read = [](vesk_disk *, vesk_disk_addr_t, vesk_size_t, char *) {
    return VESK_ERR_READ_ERROR;
  };
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(vesk_disk_write(d, 0, 0, 512, buf.data()), VESK_ERR_NOT_IMPLEMENTED_YET);
  EXPECT_STREQ(vesk_errmsg, "mem0 write failed");
  harness::clear_errors();
  EXPECT_EQ(vesk_disk_read(d, 0, 0, 512, buf.data()), VESK_ERR_READ_ERROR);
  EXPECT_STREQ(vesk_errmsg, "mem0 read failed");
  harness::clear_errors();
  *m_driver.dev() = saved;
  vesk_disk_close(d);
}

TEST_F(DiskTest, WriteThroughAPartitionIsAbsolute) {
  memdisk::disk &md = m_driver.add("mem0", 64);
  vesk_disk *d = open("mem0");
  set_partition(d, 32, 16);
  std::vector<uint8_t> s(512, 0x5a);
  ASSERT_EQ(vesk_disk_write(d, 1, 0, 512, s.data()), VESK_ERR_NONE);
  EXPECT_EQ(md.sector(33)[0], 0x5a);
  EXPECT_EQ(md.sector(1)[0], memdisk::pattern(1, 0));
  vesk_disk_close(d);
}

TEST_F(DiskTest, CacheExpiresBetweenDistantOpens) {
  memdisk::disk &md = m_driver.add("mem0", 16);
  uint8_t b[4];

  vesk_disk *d = open("mem0");
  ASSERT_EQ(vesk_disk_read(d, 0, 0, 4, b), VESK_ERR_NONE);
  m_clock.advance(1500);
  vesk_disk *d2 = open("mem0");  // within 2 s of the last open: kept
  ASSERT_EQ(vesk_disk_read(d2, 0, 0, 4, b), VESK_ERR_NONE);
  EXPECT_EQ(md.reads.size(), 1u);

  m_clock.advance(2001);
  vesk_disk *d3 = open("mem0");  // no close in between: emptied
  EXPECT_EQ(vesk_disk_cache_count(), 0u);
  ASSERT_EQ(vesk_disk_read(d3, 0, 0, 4, b), VESK_ERR_NONE);
  EXPECT_EQ(md.reads.size(), 2u);

  m_clock.advance(5000);
  vesk_disk_close(d3);  // a close counts as recent activity
  m_clock.advance(10);
  vesk_disk *d4 = open("mem0");
  EXPECT_EQ(vesk_disk_cache_count(), 1u);
  vesk_disk_close(d4);
  vesk_disk_close(d2);
  vesk_disk_close(d);
}

TEST_F(DiskTest, InvalidateAllSparesSlotsInUse) {
  memdisk::disk &md = m_driver.add("mem0", 16);
  vesk_disk *d = open("mem0");
  uint8_t b[4];
  ASSERT_EQ(vesk_disk_read(d, 0, 0, 4, b), VESK_ERR_NONE);
  ASSERT_EQ(vesk_disk_read(d, 8, 0, 4, b), VESK_ERR_NONE);
  EXPECT_EQ(vesk_disk_cache_count(), 2u);

  // A unit being copied out is locked; emptying the cache leaves it.
  ASSERT_NE(vesk_disk_cache_fetch(memdisk::DRIVER_ID, md.id, 8), nullptr);
  vesk_disk_cache_invalidate_all();
  EXPECT_EQ(vesk_disk_cache_count(), 1u);
  vesk_disk_cache_unlock(memdisk::DRIVER_ID, md.id, 8);
  vesk_disk_cache_invalidate_all();
  EXPECT_EQ(vesk_disk_cache_count(), 0u);
  vesk_disk_close(d);
}

TEST_F(DiskTest, ReadHookSeesEverySector) {
  m_driver.add("mem0", 64);
  vesk_disk *d = open("mem0");
  std::vector<uint8_t> buf(4096);
  using memdisk::hook_call;
  struct {
    uint64_t sector;
    unsigned offset, size;
    std::vector<hook_call> calls;
  } cases[] = {
      // Each call covers only what its sector gave: the lengths add up.
      {5, 100, 700, {{5, 100, 412}, {6, 0, 288}}},
      {5, 100, 300, {{5, 100, 300}}},
      {0, 612, 1000, {{1, 100, 412}, {2, 0, 512}, {3, 0, 76}}},
      {0, 0, 512, {{0, 0, 512}}},
      // Across a unit boundary the hook is called per unit piece.
      {7, 0, 1024, {{7, 0, 512}, {8, 0, 512}}},
  };
  d->read_hook = memdisk::recording_hook;
  for (auto &c : cases) {
    memdisk::hook_calls().clear();
    ASSERT_EQ(vesk_disk_read(d, c.sector, c.offset, c.size, buf.data()), VESK_ERR_NONE);
    EXPECT_EQ(memdisk::hook_calls(), c.calls) << c.sector;
  }
  vesk_disk_close(d);
}

// Debug lines printed while an error is pending leave that error intact.
TEST_F(DiskTest, DebugOutputKeepsThePendingError) {
  harness::use_capture_terminal();
  ASSERT_EQ(vesk_env_set("debug", "disk"), VESK_ERR_NONE);
  m_driver.add("mem0", 4);
  vesk_disk *d = open("mem0");
  uint8_t b[4];
  EXPECT_EQ(vesk_disk_read(d, 4, 0, 1, b), VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "out of disk");
  harness::clear_errors();
  EXPECT_EQ(vesk_disk_open("nosuch"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "no such disk");
  harness::clear_errors();
  vesk_disk_close(d);
  vesk_env_unset("debug");
  const std::string &out = harness::output();
  EXPECT_NE(out.find("Opening `mem0'...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Read out of range: sector 0x4 (out of disk).\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Opening `nosuch' failed.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Closing `mem0'.\n"), std::string::npos) << out;
}

// Long reads: runs of whole uncached units are one driver request each, and
// everything a caller sees (bytes, errors, hook calls, what stays cached) is
// what reading unit by unit gives.
TEST_F(DiskTest, LongReadsAtEveryAlignment) {
  constexpr uint64_t SECTORS = 6000;  // 750 units
  memdisk::disk &md = m_driver.add("mem0", SECTORS);
  vesk_disk *d = open("mem0");
  const uint64_t starts[] = {0, 1, 7, 8, 9, 15, 16, 1000};
  const unsigned offsets[] = {0, 1, 511};
  const uint32_t sizes[] = {0, 1, 511, 512, 4095, 4096, 4097, 8192, 3 * 4096 + 100,
                            300 * 4096 + 7};
  // Cache states: empty, and with a unit in the middle of the range cached.
  for (bool warm : {false, true})
    for (uint64_t start : starts)
      for (unsigned off : offsets)
        for (uint32_t size : sizes) {
          vesk_disk_cache_invalidate_all();
          uint64_t first = start + off / 512, last = start + (off + size) / 512;
          uint8_t one;
          if (warm) {
            ASSERT_EQ(vesk_disk_read(d, (first + last) / 2, 0, 1, &one), VESK_ERR_NONE);
          }
          std::vector<uint8_t> buf(size);
          md.reads.clear();
          memdisk::hook_calls().clear();
          d->read_hook = memdisk::recording_hook;
          ASSERT_EQ(vesk_disk_read(d, start, off, size, buf.data()), VESK_ERR_NONE)
              << start << "+" << off << " " << size;
          d->read_hook = nullptr;
          ASSERT_EQ(buf, expected(start, off, size)) << start << "+" << off << " " << size;

          // The hook hears of every sector once, in order, and of no other.
          std::vector<uint64_t> heard;
          for (const memdisk::hook_call &c : memdisk::hook_calls()) heard.push_back(c.sector);
          std::vector<uint64_t> touched;
          uint64_t s0 = start + off / 512, n = size ? (off % 512 + size + 511) / 512 : 0;
          for (uint64_t s = s0; s < s0 + n; s++) touched.push_back(s);
          EXPECT_EQ(heard, touched) << start << "+" << off << " " << size;

          // One request for the run, one for a partial unit at each end, and
          // with a cached unit in the middle two runs and that unit's rest.
          EXPECT_LE(md.reads.size(), warm ? 5u : 3u) << start << "+" << off << " " << size;

          // The last unit of a long read stays cached.
          if (size > 0) {
            md.reads.clear();
            uint64_t end = start + (off + size - 1) / 512;
            ASSERT_EQ(vesk_disk_read(d, end, 0, 1, &one), VESK_ERR_NONE);
            EXPECT_TRUE(md.reads.empty()) << start << "+" << off << " " << size;
          }
        }
  vesk_disk_close(d);
}

// No request is larger than the bound, however long the read.
TEST_F(DiskTest, LongRunsAreBounded) {
  memdisk::disk &md = m_driver.add("mem0", 20000);
  vesk_disk *d = open("mem0");
  std::vector<uint8_t> buf(19000 * 512);
  ASSERT_EQ(vesk_disk_read(d, 0, 0, buf.size(), buf.data()), VESK_ERR_NONE);
  EXPECT_EQ(buf, expected(0, 0, buf.size()));
  EXPECT_EQ(md.reads, (std::vector<request>{{0, 8192}, {8192, 8192}, {16384, 2616}}));
  vesk_disk_close(d);
}

// A bad sector inside a long run: the run is read again unit by unit, so the
// error, the bytes before it and the retry are exactly as without runs.
TEST_F(DiskTest, BadSectorInALongRun) {
  memdisk::disk &md = m_driver.add("mem0", 4096);
  md.bad.push_back({1000, 1000});  // in unit 125
  vesk_disk *d = open("mem0");
  std::vector<uint8_t> buf(2048 * 512);
  d->read_hook = memdisk::recording_hook;
  memdisk::hook_calls().clear();
  EXPECT_EQ(vesk_disk_read(d, 0, 0, buf.size(), buf.data()), VESK_ERR_READ_ERROR);
  EXPECT_STREQ(vesk_errmsg, "memdisk read error");
  d->read_hook = nullptr;
  harness::clear_errors();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1000 * 512), expected(0, 0, 1000 * 512));
  // Units before the bad one were heard of; the failed unit and after not.
  ASSERT_EQ(memdisk::hook_calls().size(), 1000u);
  EXPECT_EQ(memdisk::hook_calls().back().sector, 999u);
  // The run request, units 0..124 one by one, then unit 125 and its retry.
  ASSERT_EQ(md.reads.size(), 1 + 125 + 2u);
  EXPECT_EQ(md.reads[0], (request{0, 2048}));
  EXPECT_EQ(md.reads[126], (request{1000, 8}));
  EXPECT_EQ(md.reads[127], (request{1000, 2048 - 1000}));
  vesk_disk_close(d);
}

}  // namespace
