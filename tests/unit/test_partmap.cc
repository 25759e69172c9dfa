// Partition maps `pc' and `gpt', linked through the real loader, on images
// that sfdisk and sgdisk write at test time, and on damaged copies of them.
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vesk/disk_cache.h>
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

struct part {
  std::string name;
  uint64_t start, len;
  bool operator==(const part &o) const {
    return name == o.name && start == o.start && len == o.len;
  }
};

std::ostream &operator<<(std::ostream &os, const part &p) {
  return os << "{" << p.name << " " << p.start << "+" << p.len << "}";
}

using memdisk::make_image;

std::vector<uint8_t> sfdisk(uint64_t sectors, const std::string &script) {
  return make_image(sectors, "printf 'label: dos\\nunit: sectors\\n\\n" + script + "' | sfdisk -q");
}

void put32(std::vector<uint8_t> &img, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) img[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Byte offset of entry I of the table in SECTOR.
size_t entry(uint64_t sector, int i) { return sector * 512 + 446 + 16 * i; }

vesk_partition_map *map_named(const char *name) {
  for (vesk_partition_map *m = vesk_partition_map_list; m; m = m->next)
    if (strcmp(m->name, name) == 0) return m;
  return nullptr;
}

class PartmapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Archive order: gpt first, so the PC map is asked first.
    s_loaded = memdisk::load_module("gpt") && memdisk::load_module("pc");
  }
  static void TearDownTestSuite() {
    memdisk::unload_module("pc");
    memdisk::unload_module("gpt");
  }

  void SetUp() override {
    ASSERT_TRUE(s_loaded) << "modules pc and gpt";
    harness::clear_errors();
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    for (vesk_disk *d : m_open) vesk_disk_close(d);
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    harness::clear_errors();
  }

  vesk_disk *attach(const std::vector<uint8_t> &img) {
    m_driver.add_bytes("hd0", img, true);
    vesk_disk *d = vesk_disk_open("hd0");
    EXPECT_NE(d, nullptr) << vesk_errmsg;
    if (d) m_open.push_back(d);
    return d;
  }

  static std::vector<part> list(vesk_disk *disk, int *result = nullptr) {
    std::vector<part> parts;
    int r = vesk_partition_iterate(disk, [&](vesk_disk *, const vesk_partition *p) {
      char *n = vesk_partition_get_name(p);
      parts.push_back({n ? n : "?", p->start, p->len});
      vesk_free(n);
      return 0;
    });
    if (result) *result = r;
    return parts;
  }

  // Opens "hd0,NAME" and returns its partition's extent, or the error text.
  static std::string open_part(const char *name) {
    std::string full = std::string("hd0,") + name;
    vesk_disk *d = vesk_disk_open(full.c_str());
    if (!d) {
      std::string e = vesk_errmsg;
      harness::clear_errors();
      return "error: " + e;
    }
    std::string out = std::to_string(d->partition->start) + "+" + std::to_string(d->partition->len);
    char *n = vesk_partition_get_name(d->partition);
    out += " " + std::string(n);
    vesk_free(n);
    vesk_disk_close(d);
    return out;
  }

  static bool s_loaded;
  memdisk::scoped_clock m_clock;
  memdisk::scoped_driver m_driver;
  std::vector<vesk_disk *> m_open;
  size_t m_blocks = 0;
};

bool PartmapTest::s_loaded;

// The extended chain of this image: EBRs at 4096 and 8192.
const char *const EXTENDED_SCRIPT =
    "x1 : start=2048, size=2048, type=83\\n"
    "x2 : start=4096, size=8192, type=5\\n"
    "x3 : start=12288, size=2048, type=83\\n"
    "x5 : start=6144, size=1024, type=83\\n"
    "x6 : start=10240, size=1024, type=83\\n";

TEST_F(PartmapTest, PrimarySlotsKeepTheirNumbers) {
  vesk_disk *d = attach(sfdisk(16384,
                               "x1 : start=2048, size=2048, type=83\\n"
                               "x3 : start=4096, size=1000, type=c\\n"));
  ASSERT_NE(d, nullptr);
  int r = -1;
  EXPECT_EQ(list(d, &r), (std::vector<part>{{"1", 2048, 2048}, {"3", 4096, 1000}}));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(open_part("3"), "4096+1000 3");
  EXPECT_EQ(open_part("2"), "error: no such partition");

  // The PC map's own verdicts, before the disk layer's message.
  struct {
    const char *text;
    vesk_err_t code;
    const char *message;
  } cases[] = {
      {"0", VESK_ERR_BAD_FILENAME, "invalid partition"},
      {"1,z", VESK_ERR_BAD_FILENAME, "invalid partition"},
      {"1x", VESK_ERR_BAD_FILENAME, "invalid partition"},
      {"1,ab", VESK_ERR_BAD_FILENAME, "invalid partition"},
      {"", VESK_ERR_BAD_FILENAME, "invalid partition"},
      // Found to be absent by PC: the GPT map is not asked.
      {"9", VESK_ERR_BAD_DEVICE, "no such partition"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(vesk_partition_probe(d, c.text), nullptr) << c.text;
    EXPECT_EQ(vesk_errno, c.code) << c.text;
    EXPECT_STREQ(vesk_errmsg, c.message) << c.text;
    harness::clear_errors();
  }
}

TEST_F(PartmapTest, ExtendedChain) {
  std::vector<uint8_t> img = sfdisk(16384, EXTENDED_SCRIPT);
  vesk_disk *d = attach(img);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(list(d),
            (std::vector<part>{
                {"1", 2048, 2048}, {"3", 12288, 2048}, {"5", 6144, 1024}, {"6", 10240, 1024}}));
  EXPECT_EQ(open_part("5"), "6144+1024 5");
  EXPECT_EQ(open_part("6"), "10240+1024 6");

  // The table entry of a logical partition is in its own EBR.
  std::vector<uint64_t> offsets;
  vesk_partition_iterate(d, [&](vesk_disk *, const vesk_partition *p) {
    offsets.push_back(p->offset);
    return 0;
  });
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 0, 4096, 8192}));

  // Reads through a logical partition land at its absolute start.
  vesk_disk *p6 = vesk_disk_open("hd0,6");
  ASSERT_NE(p6, nullptr);
  uint8_t b[4];
  img[10240 * 512 + 7] = 0x42;  // the image copy on the disk is unchanged
  ASSERT_EQ(vesk_disk_read(p6, 0, 0, 4, b), VESK_ERR_NONE);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(vesk_disk_read(p6, 1024, 0, 1, b), VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "out of partition");
  harness::clear_errors();
  vesk_disk_close(p6);
}

// Links that lead back to an earlier table: the walk ends with an error,
// having reported each partition once; other partitions still open.
TEST_F(PartmapTest, ExtendedChainLoops) {
  std::vector<uint8_t> base = sfdisk(16384, EXTENDED_SCRIPT);
  ASSERT_FALSE(base.empty());
  struct {
    const char *what;
    uint64_t ebr;     // EBR whose link is bent
    uint32_t target;  // new link, relative to the extended partition
    size_t reported;  // partitions listed before the loop is noticed
  } cases[] = {
      {"last EBR back to the first", 8192, 0, 4},
      {"first EBR to itself", 4096, 0, 3},
      {"last EBR to itself", 8192, 4096, 4},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = base;
    img[entry(c.ebr, 1) + 4] = 0x05;
    put32(img, entry(c.ebr, 1) + 8, c.target);
    m_driver.clear();
    m_driver.add_bytes("hd0", img, true);
    vesk_disk *d = vesk_disk_open("hd0");
    ASSERT_NE(d, nullptr);
    int r = -1;
    std::vector<part> parts = list(d, &r);
    EXPECT_EQ(parts.size(), c.reported);
    EXPECT_EQ(r, VESK_ERR_BAD_PART_TABLE);
    EXPECT_STREQ(vesk_errmsg, "loop in the extended partition chain");
    harness::clear_errors();
    EXPECT_EQ(open_part("1"), "2048+2048 1");
    EXPECT_EQ(open_part("9"), "error: no such partition");
    vesk_disk_close(d);
  }
}

// A chain of many links that all lead onwards still ends.
TEST_F(PartmapTest, LongChainTerminates) {
  std::vector<uint8_t> img(20000 * 512);
  img[510] = 0x55;
  img[511] = 0xaa;
  img[entry(0, 0) + 4] = 0x05;
  put32(img, entry(0, 0) + 8, 100);
  put32(img, entry(0, 0) + 12, 19000);
  for (uint64_t s = 100; s < 19000; s++) {
    img[s * 512 + 510] = 0x55;
    img[s * 512 + 511] = 0xaa;
    img[entry(s, 1) + 4] = 0x05;
    put32(img, entry(s, 1) + 8, static_cast<uint32_t>(s + 1 - 100));
  }
  vesk_disk *d = attach(img);
  ASSERT_NE(d, nullptr);
  vesk_partition_map *pc = map_named("pc_partition_map");
  ASSERT_NE(pc, nullptr);
  int reported = 0;
  // The link after the last EBR points at a sector without a signature.
  EXPECT_EQ(pc->iterate(d,
                        [&](vesk_disk *, const vesk_partition *) {
                          reported++;
                          return 0;
                        }),
            VESK_ERR_BAD_PART_TABLE);
  EXPECT_STREQ(vesk_errmsg, "no signature");
  EXPECT_EQ(reported, 0);
}

TEST_F(PartmapTest, EntriesPastTheEndOfTheDisk) {
  std::vector<uint8_t> img = sfdisk(16384, EXTENDED_SCRIPT);
  ASSERT_FALSE(img.empty());
  put32(img, entry(0, 0) + 8, 0x7fffffff);  // partition 1 far beyond the end
  put32(img, entry(0, 1) + 8, 0x7ffff000);  // and the extended chain too
  vesk_disk *d = attach(img);
  ASSERT_NE(d, nullptr);
  int r = -1;
  EXPECT_EQ(list(d, &r), (std::vector<part>{{"1", 0x7fffffff, 2048}, {"3", 12288, 2048}}));
  EXPECT_EQ(r, VESK_ERR_OUT_OF_RANGE);
  harness::clear_errors();

  vesk_disk *p1 = vesk_disk_open("hd0,1");
  ASSERT_NE(p1, nullptr);
  uint8_t b;
  EXPECT_EQ(vesk_disk_read(p1, 0, 0, 1, &b), VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "out of disk");
  harness::clear_errors();
  vesk_disk_close(p1);
}

// A FreeBSD slice with a disk label, and a BSD partition too small for one.
TEST_F(PartmapTest, BsdLabels) {
  std::vector<uint8_t> img = sfdisk(16384,
                                    "x1 : start=2048, size=2048, type=a5\\n"
                                    "x2 : start=4096, size=1, type=a9\\n");
  ASSERT_FALSE(img.empty());
  size_t label = 2049 * 512;
  put32(img, label, 0x82564557);
  img[label + 138] = 16;  // more than fit in the part read: only 8 are looked at
  auto slice = [&](int j, uint32_t offset, uint32_t size) {
    put32(img, label + 148 + 16 * j, size);
    put32(img, label + 148 + 16 * j + 4, offset);
    img[label + 148 + 16 * j + 12] = 7;
  };
  slice(0, 2100, 100);
  slice(4, 2300, 50);
  slice(8, 2500, 10);  // ninth entry: ignored

  harness::use_capture_terminal();
  ASSERT_EQ(vesk_env_set("debug", "partition"), VESK_ERR_NONE);
  m_driver.add_bytes("hd0", img, true);
  vesk_disk *d = vesk_disk_open("hd0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(list(d),
            (std::vector<part>{
                {"1", 2048, 2048}, {"1,a", 2100, 100}, {"1,e", 2300, 50}, {"2", 4096, 1}}));
  vesk_env_unset("debug");
  EXPECT_NE(harness::output().find("no space for disk label\n"), std::string::npos);

  EXPECT_EQ(open_part("a"), "2100+100 1,a");
  EXPECT_EQ(open_part("1a"), "2100+100 1,a");
  EXPECT_EQ(open_part("1,e"), "2300+50 1,e");
  EXPECT_EQ(open_part("1,b"), "error: no such partition");
  EXPECT_EQ(open_part("2,a"), "error: no such partition");

  vesk_disk_close(d);

  // A label with the wrong magic leaves only the DOS partition.
  put32(img, label, 0x12345678);
  m_driver.clear();
  m_driver.add_bytes("hd0", img, true);
  vesk_disk *d2 = vesk_disk_open("hd0");
  ASSERT_NE(d2, nullptr);
  EXPECT_EQ(list(d2), (std::vector<part>{{"1", 2048, 2048}, {"2", 4096, 1}}));
  vesk_disk_close(d2);
}

TEST_F(PartmapTest, GptBehindAProtectiveMbr) {
  vesk_disk *d = attach(make_image(16384, "sgdisk -o -n 1:2048:4095 -n 3:4096:6143 -t 1:ef00"));
  ASSERT_NE(d, nullptr);

  // The PC map refuses the disk, which leaves it to GPT.
  vesk_partition_map *pc = map_named("pc_partition_map");
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->iterate(d, [](vesk_disk *, const vesk_partition *) { return 0; }),
            VESK_ERR_BAD_PART_TABLE);
  EXPECT_STREQ(vesk_errmsg, "dummy mbr");
  harness::clear_errors();

  // Numbered by slot: the unused slot 2 leaves a gap.
  int r = -1;
  EXPECT_EQ(list(d, &r), (std::vector<part>{{"1", 2048, 2048}, {"3", 4096, 2048}}));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(open_part("3"), "4096+2048 3");
  EXPECT_EQ(open_part("2"), "error: no such partition");
  EXPECT_EQ(open_part("x"), "error: no such partition");
  EXPECT_EQ(vesk_partition_probe(d, "x"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "invalid partition");
  harness::clear_errors();

  // Entries are 128 bytes from sector 2: four to a sector.
  std::vector<uint64_t> offsets;
  vesk_partition_iterate(d, [&](vesk_disk *, const vesk_partition *p) {
    offsets.push_back(p->offset);
    return 0;
  });
  EXPECT_EQ(offsets, (std::vector<uint64_t>{2, 2}));
}

TEST_F(PartmapTest, DamagedGptHeaders) {
  std::vector<uint8_t> base = make_image(16384, "sgdisk -o -n 1:2048:4095");
  ASSERT_FALSE(base.empty());
  struct {
    const char *what;
    size_t at;  // byte in the header
    uint32_t value;
    const char *message;
  } cases[] = {
      {"entry size 0", 84, 0, "no valid GPT header"},
      {"entry size below 128", 84, 64, "no valid GPT header"},
      {"four billion entries", 80, 0xffffffff, "no valid GPT header"},
      {"array past the end", 72, 16380, "no valid GPT header"},
      {"bad signature", 0, 0x21494645, "no valid GPT header"},
  };
  vesk_partition_map *gpt = map_named("gpt_partition_map");
  ASSERT_NE(gpt, nullptr);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> img = base;
    put32(img, 512 + c.at, c.value);
    m_driver.clear();
    m_driver.add_bytes("hd0", img, true);
    vesk_disk *d = vesk_disk_open("hd0");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(gpt->iterate(d, [](vesk_disk *, const vesk_partition *) { return 0; }),
              VESK_ERR_BAD_PART_TABLE);
    EXPECT_STREQ(vesk_errmsg, c.message);
    harness::clear_errors();
    EXPECT_TRUE(list(d).empty());
    EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
    vesk_disk_close(d);
  }

  // Bigger entries are allowed; the entry after 1 starts 256 bytes on.
  std::vector<uint8_t> img(base.size());
  img = base;
  put32(img, 512 + 84, 256);
  memcpy(&img[2 * 512 + 256], &base[2 * 512], 128);  // entry 1 copied as entry 2
  m_driver.clear();
  m_driver.add_bytes("hd0", img, true);
  vesk_disk *d = vesk_disk_open("hd0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(list(d), (std::vector<part>{{"1", 2048, 2048}, {"2", 2048, 2048}}));
  vesk_disk_close(d);
}

TEST_F(PartmapTest, NoTableAtAll) {
  vesk_disk *d = attach(std::vector<uint8_t>(4096 * 512));
  ASSERT_NE(d, nullptr);
  int r = -1;
  EXPECT_TRUE(list(d, &r).empty());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  EXPECT_EQ(open_part("1"), "error: no such partition");
}

}  // namespace
