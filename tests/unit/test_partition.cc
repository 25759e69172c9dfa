// Partition layer: map registry, probing across maps, detection before
// enumeration, and partitions opened through the disk layer.
#include <stdlib.h>
#include <string.h>
#include <vesk/disk_cache.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

// A scripted map: recognises disks whose first byte is its tag and lists
// the partitions of its table; anything else is "not this kind of map".
struct fake_map {
  vesk_partition_map map;
  uint8_t tag;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // start, len
  vesk_err_t probe_error = VESK_ERR_NONE;            // forced probe failure
  int probes = 0;
  int iterates = 0;
};

// Neither hook is passed the map it is called for, so each instance of fake_iterate and fake_probe
// finds its state by its template argument: 0 is m_a, 1 is m_b. SetUp fills the slots before a map
// can be asked.
std::vector<fake_map *> fakes;

// Reads through a copy of the disk with the partition cleared, so sector 0 is the first of the
// whole disk even if the caller's disk has a partition set. A failed read answers false, as a
// wrong tag does.
bool carries(vesk_disk *disk, uint8_t tag) {
  vesk_disk raw = *disk;
  raw.partition = nullptr;
  uint8_t b;
  return vesk_disk_read(&raw, 0, 0, 1, &b) == VESK_ERR_NONE && b == tag;
}

template <int N>
vesk_err_t fake_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook) {
  fake_map *f = fakes[N];
  f->iterates++;
  if (!carries(disk, f->tag)) return vesk_error(VESK_ERR_BAD_PART_TABLE, "not fake %d", N);
  // One object is rewritten for each entry, so a hook has to copy what it wants to keep.
  vesk_partition p = {};
  p.partmap = &f->map;
  for (size_t i = 0; i < f->parts.size(); i++) {
    p.start = f->parts[i].first;
    p.len = f->parts[i].second;
    p.index = static_cast<int>(i);
    if (hook(disk, &p)) return static_cast<vesk_err_t>(1);
  }
  return VESK_ERR_NONE;
}

template <int N>
vesk_partition *fake_probe(vesk_disk *disk, const char *str) {
  fake_map *f = fakes[N];
  // Counted before any outcome is known, so refusals and forced failures count too.
  f->probes++;
  // Checked ahead of the tag, so a map can fail on a disk that belongs to the other one.
  if (f->probe_error != VESK_ERR_NONE) {
    vesk_error(f->probe_error, "forced");
    return nullptr;
  }
  if (!carries(disk, f->tag)) {
    vesk_error(VESK_ERR_BAD_PART_TABLE, "not fake %d", N);
    return nullptr;
  }
  unsigned long n = strtoul(str, nullptr, 10);
  // Numbers in the text start at 1, and strtoul gives 0 for text without leading digits, so both
  // cases end here. Returning null without raising an error means "my kind of disk, but no such
  // partition", unlike the refusal above.
  if (n == 0 || n > f->parts.size()) return nullptr;
  auto *p = static_cast<vesk_partition *>(vesk_malloc(sizeof(vesk_partition)));
  *p = {};
  p->start = f->parts[n - 1].first;
  p->len = f->parts[n - 1].second;
  p->index = static_cast<int>(n - 1);
  p->partmap = &f->map;
  return p;
}

// The index counts from 0 and the name from 1: index 1 is "p2". The string is allocated, and the
// caller frees it.
char *fake_get_name(const vesk_partition *p) { return vesk_xasprintf("p%d", p->index + 1); }

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::clear_errors();
    m_saved = vesk_partition_map_list;
    // With the registry emptied, only the two fakes can answer.
    vesk_partition_map_list = nullptr;
    m_a = {{"fake_a", fake_iterate<0>, fake_probe<0>, fake_get_name, nullptr}, 0xa0, {}};
    m_b = {{"fake_b", fake_iterate<1>, fake_probe<1>, fake_get_name, nullptr}, 0xb0, {}};
    fakes = {&m_a, &m_b};
    // B first, then A: A is newest and asked first.
    vesk_partition_map_register(&m_b.map);
    vesk_partition_map_register(&m_a.map);
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    // Emptied before the blocks are compared, so that cached data is not mistaken for a leak.
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    // The fakes are members of the fixture and die with it, so the registry must stop pointing at
    // them here.
    vesk_partition_map_list = m_saved;
    fakes.clear();
    harness::clear_errors();
  }

  memdisk::disk &tagged(const char *name, uint8_t tag) {
    memdisk::disk &d = m_driver.add(name, 64, true);
    d.sector(0)[0] = tag;
    return d;
  }

  // The hook returns 0 to see every partition. Names are copied and freed at once, which keeps the
  // heap count in TearDown even.
  std::vector<std::string> list(vesk_disk *disk, int *result = nullptr) {
    std::vector<std::string> names;
    int r = vesk_partition_iterate(disk, [&](vesk_disk *, const vesk_partition *p) {
      char *n = vesk_partition_get_name(p);
      names.push_back(n);
      vesk_free(n);
      return 0;
    });
    if (result) *result = r;
    return names;
  }

  memdisk::scoped_clock m_clock;
  memdisk::scoped_driver m_driver;
  fake_map m_a, m_b;
  vesk_partition_map *m_saved = nullptr;
  size_t m_blocks = 0;
};

TEST_F(PartitionTest, RegistryOrder) {
  std::vector<std::string> names;
  EXPECT_EQ(vesk_partition_map_iterate([&](const vesk_partition_map *m) {
              names.push_back(m->name);
              return 0;
            }),
            0);
  EXPECT_EQ(names, (std::vector<std::string>{"fake_a", "fake_b"}));
  EXPECT_EQ(vesk_partition_map_iterate([](const vesk_partition_map *) { return 1; }), 1);

  vesk_partition_map stranger = {"stranger", nullptr, nullptr, nullptr, nullptr};
  // Removing a map that was never registered must leave the head and the links as they are.
  vesk_partition_map_unregister(&stranger);
  EXPECT_EQ(vesk_partition_map_list, &m_a.map);
  EXPECT_EQ(m_a.map.next, &m_b.map);
}

TEST_F(PartitionTest, DetectionPicksTheMapTheDiskCarries) {
  tagged("mem0", 0xb0);
  m_b.parts = {{10, 5}, {20, 5}};
  vesk_disk *d = vesk_disk_open("mem0");
  ASSERT_NE(d, nullptr);
  // Starts at a value the walk should not give, so the 0 below shows that it was really stored.
  int r = -1;
  EXPECT_EQ(list(d, &r), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(r, 0);
  // A refused the disk with an error before B was asked; that error must not outlive the
  // detection.
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);

  // A hook that stops the walk makes it return 1.
  EXPECT_EQ(vesk_partition_iterate(d, [](vesk_disk *, const vesk_partition *) { return 1; }), 1);

  // A map without any partition still counts as detected.
  m_b.parts.clear();
  m_a.iterates = 0;
  EXPECT_EQ(list(d, &r), std::vector<std::string>{});
  EXPECT_EQ(r, 0);
  vesk_disk_close(d);
}

TEST_F(PartitionTest, NoMapAtAll) {
  // This tag matches neither fake, so both refuse, and the outcome is still an empty list without
  // an error.
  tagged("mem0", 0x00);
  vesk_disk *d = vesk_disk_open("mem0");
  ASSERT_NE(d, nullptr);
  int r = -1;
  EXPECT_EQ(list(d, &r), std::vector<std::string>{});
  EXPECT_EQ(r, 0);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  vesk_disk_close(d);
}

TEST_F(PartitionTest, ProbeThroughTheDiskLayer) {
  memdisk::disk &md = tagged("mem0", 0xb0);
  m_b.parts = {{10, 5}, {20, 5}};
  // The text after the comma reaches fake_probe: "2" selects parts[1], which is 20+5.
  vesk_disk *d = vesk_disk_open("mem0,2");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  ASSERT_NE(d->partition, nullptr);
  EXPECT_EQ(d->partition->start, 20u);
  EXPECT_EQ(d->partition->partmap, &m_b.map);
  EXPECT_EQ(vesk_disk_get_size(d), 5u);
  uint8_t b;
  ASSERT_EQ(vesk_disk_read(d, 1, 0, 1, &b), VESK_ERR_NONE);
  // Sector 1 of a partition that starts at 20 is sector 21 of the disk.
  EXPECT_EQ(b, md.sector(21)[0]);
  vesk_disk_close(d);
  EXPECT_EQ(m_a.probes, 1);  // asked first, refused with "not this kind"

  // A partition the map does not have: nothing pending from the map, and
  // the disk layer's message.
  EXPECT_EQ(vesk_disk_open("mem0,9"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_UNKNOWN_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "no such partition");
  harness::clear_errors();
  // Holds for the failed open as well: it must close the disk it opened to probe.
  EXPECT_EQ(md.opens, md.closes);
}

TEST_F(PartitionTest, OtherProbeErrorsEndTheWalk) {
  tagged("mem0", 0xb0);
  m_b.parts = {{10, 5}};
  m_a.probe_error = VESK_ERR_BAD_FILENAME;
  vesk_disk *d = vesk_disk_open("mem0");
  ASSERT_NE(d, nullptr);
  // Only VESK_ERR_BAD_PART_TABLE passes the question on. A fails with another code, so B is not
  // asked although the disk carries its tag.
  EXPECT_EQ(vesk_partition_probe(d, "1"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FILENAME);
  EXPECT_EQ(m_b.probes, 0);
  harness::clear_errors();

  m_a.probe_error = VESK_ERR_NONE;
  vesk_partition *p = vesk_partition_probe(d, "1");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->partmap, &m_b.map);
  // A partition probed directly is not attached to the disk, so closing the disk would not free
  // it.
  vesk_free(p);
  vesk_disk_close(d);
}

}  // namespace
