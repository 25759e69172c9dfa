// Device, filesystem and file layers: (device)path names, the filesystem
// probe with autoloading, block lists, reads and seeks, device iteration.
#include <stdlib.h>
#include <string.h>
#include <vesk/disk_cache.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

// A filesystem that recognises disks whose first byte is its tag; every
// file is 100 bytes of 'a' + offset % 26, and the path opened is recorded.
struct fake_fs {
  vesk_fs fs;
  uint8_t tag;
  vesk_err_t dir_error = VESK_ERR_NONE;  // error other than "not mine"
  int dirs = 0;
  std::string last_path;
};

std::vector<fake_fs *> fakes;

template <int N>
vesk_err_t fake_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  fake_fs *f = fakes[N];
  f->dirs++;
  if (f->dir_error != VESK_ERR_NONE) return vesk_error(f->dir_error, "fake failure");
  vesk_disk raw = *device->disk;
  raw.partition = nullptr;
  uint8_t b = 0;
  if (vesk_disk_read(&raw, 0, 0, 1, &b) != VESK_ERR_NONE || b != f->tag)
    return vesk_error(VESK_ERR_BAD_FS, "not fake %d", N);
  vesk_dirhook_info info = {};
  hook("one", &info);
  hook("two", &info);
  return VESK_ERR_NONE;
}

template <int N>
vesk_err_t fake_open(vesk_file *file, const char *path) {
  fakes[N]->last_path = path;
  if (strcmp(path, "/missing") == 0) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
  file->size = 100;
  file->data = vesk_malloc(16);
  return VESK_ERR_NONE;
}

vesk_ssize_t fake_read(vesk_file *file, char *buf, vesk_size_t len) {
  for (vesk_size_t i = 0; i < len; i++) buf[i] = static_cast<char>('a' + (file->offset + i) % 26);
  return static_cast<vesk_ssize_t>(len);
}

vesk_err_t fake_close(vesk_file *file) {
  vesk_free(file->data);
  return VESK_ERR_NONE;
}

template <int N>
vesk_fs make_fs(const char *name) {
  return {name,    fake_dir<N>, fake_open<N>, fake_read, fake_close,
          nullptr, nullptr,     nullptr,      nullptr};
}

// A partition map with partitions 1 (sectors 10-14) and 2 (20-24) on every
// disk that has partitions.
constexpr uint64_t PART_START[] = {10, 20};
vesk_partition_map fixed_map;

vesk_err_t fixed_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook) {
  vesk_partition p = {};
  p.partmap = &fixed_map;
  for (int i = 0; i < 2; i++) {
    p.start = PART_START[i];
    p.len = 5;
    p.index = i;
    if (hook(disk, &p)) return static_cast<vesk_err_t>(1);
  }
  return VESK_ERR_NONE;
}

vesk_partition *fixed_probe(vesk_disk *disk, const char *str) {
  unsigned long n = strtoul(str, nullptr, 10);
  if (n < 1 || n > 2) return nullptr;
  auto *p = static_cast<vesk_partition *>(vesk_malloc(sizeof(vesk_partition)));
  *p = {};
  p->start = PART_START[n - 1];
  p->len = 5;
  p->index = static_cast<int>(n - 1);
  p->partmap = &fixed_map;
  return p;
}

char *fixed_get_name(const vesk_partition *p) { return vesk_xasprintf("%d", p->index + 1); }

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::clear_errors();
    m_saved_fs = vesk_fs_list;
    m_saved_maps = vesk_partition_map_list;
    vesk_fs_list = nullptr;
    vesk_partition_map_list = nullptr;
    m_x = {make_fs<0>("fake_x"), 0xf0, VESK_ERR_NONE, 0, ""};
    m_y = {make_fs<1>("fake_y"), 0xf1, VESK_ERR_NONE, 0, ""};
    m_late = {make_fs<2>("fake_late"), 0xf2, VESK_ERR_NONE, 0, ""};
    fakes = {&m_x, &m_y, &m_late};
    vesk_fs_register(&m_x.fs);
    vesk_fs_register(&m_y.fs);
    fixed_map = {"fixed", fixed_iterate, fixed_probe, fixed_get_name, nullptr};
    vesk_partition_map_register(&fixed_map);
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    vesk_fs_autoload_hook = nullptr;
    vesk_env_unset("root");
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    vesk_fs_list = m_saved_fs;
    vesk_partition_map_list = m_saved_maps;
    fakes.clear();
    harness::clear_errors();
  }

  memdisk::disk &disk(const char *name, uint8_t tag, uint64_t sectors = 64, bool parts = false) {
    memdisk::disk &d = m_driver.add(name, sectors, parts);
    d.sector(0)[0] = tag;
    return d;
  }

  std::string read_all(vesk_file *f, vesk_size_t len = 0) {
    std::string s(len ? len : 8192, '\0');
    vesk_ssize_t n = vesk_file_read(f, s.data(), len);
    EXPECT_GE(n, 0) << vesk_errmsg;
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
  }

  memdisk::scoped_clock m_clock;
  memdisk::scoped_driver m_driver;
  fake_fs m_x, m_y, m_late;
  vesk_fs *m_saved_fs = nullptr;
  vesk_partition_map *m_saved_maps = nullptr;
  size_t m_blocks = 0;
};

TEST_F(FileTest, DeviceNameSplitting) {
  struct {
    const char *name;
    const char *device;  // null: none
    const char *error;   // null: none
  } cases[] = {
      {"(hd0,1)/boot/vmlinuz", "hd0,1", nullptr},
      {"/boot/vmlinuz", nullptr, nullptr},
      {"(hd0,1", nullptr, "missing `)'"},
      {"()0+1", "", nullptr},
      {"x(hd0)/y", nullptr, nullptr},
  };
  for (auto &c : cases) {
    char *dev = vesk_file_get_device_name(c.name);
    if (c.device) {
      ASSERT_NE(dev, nullptr) << c.name;
      EXPECT_STREQ(dev, c.device);
    } else {
      EXPECT_EQ(dev, nullptr) << c.name;
    }
    if (c.error) {
      EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FILENAME);
      EXPECT_STREQ(vesk_errmsg, c.error);
    } else {
      EXPECT_EQ(vesk_errno, VESK_ERR_NONE) << c.name;
    }
    vesk_free(dev);
    harness::clear_errors();
  }
}

TEST_F(FileTest, OpenFindsDeviceFilesystemAndPath) {
  disk("mem0", 0xf0);
  disk("mem1", 0xf1);

  vesk_file *f = vesk_file_open("(mem1)/boot/vmlinuz");
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  EXPECT_EQ(f->fs, &m_y.fs);
  EXPECT_EQ(m_y.last_path, "/boot/vmlinuz");
  EXPECT_STREQ(f->device->disk->name, "mem1");
  EXPECT_EQ(vesk_file_close(f), VESK_ERR_NONE);

  // Without a device part the path is looked up on `root'.
  EXPECT_EQ(vesk_file_open("/x"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "no device is set");
  harness::clear_errors();
  ASSERT_EQ(vesk_env_set("root", "mem0"), VESK_ERR_NONE);
  f = vesk_file_open("/x");
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  EXPECT_EQ(f->fs, &m_x.fs);
  EXPECT_EQ(m_x.last_path, "/x");
  vesk_file_close(f);

  // Failures release the device and the record.
  struct {
    const char *name;
    vesk_err_t code;
  } failing[] = {
      {"(mem0)/missing", VESK_ERR_FILE_NOT_FOUND},
      {"(nosuch)/x", VESK_ERR_UNKNOWN_DEVICE},
      {"(mem0/x", VESK_ERR_BAD_FILENAME},
  };
  for (auto &c : failing) {
    EXPECT_EQ(vesk_file_open(c.name), nullptr) << c.name;
    EXPECT_EQ(vesk_errno, c.code) << c.name;
    harness::clear_errors();
  }

  // An error left pending by earlier work fails the open too.
  vesk_error(VESK_ERR_BAD_ARGUMENT, "earlier");
  EXPECT_EQ(vesk_file_open("(mem0)/x"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "earlier");
}

TEST_F(FileTest, ProbeOrderAndErrors) {
  memdisk::disk &md = disk("mem0", 0xf0);
  vesk_device *dev = vesk_device_open("mem0");
  ASSERT_NE(dev, nullptr);

  // Newest first: fake_y refuses with "not mine", fake_x takes it.
  EXPECT_EQ(vesk_fs_probe(dev), &m_x.fs);
  EXPECT_EQ(m_y.dirs, 1);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);

  // Any other error ends the probe with that error.
  m_y.dir_error = VESK_ERR_READ_ERROR;
  m_x.dirs = 0;
  EXPECT_EQ(vesk_fs_probe(dev), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_READ_ERROR);
  EXPECT_EQ(m_x.dirs, 0);
  harness::clear_errors();
  m_y.dir_error = VESK_ERR_NONE;

  md.sector(0)[0] = 0;
  vesk_disk_cache_invalidate_all();
  EXPECT_EQ(vesk_fs_probe(dev), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_UNKNOWN_FS);
  EXPECT_STREQ(vesk_errmsg, "unknown filesystem");
  harness::clear_errors();
  vesk_device_close(dev);
}

// The autoload hook loads one driver per call; a probe run from inside the
// hook does not use the hook again.
TEST_F(FileTest, ProbeAutoloadsDrivers) {
  static fake_fs *late;
  static int calls, inner_result;
  static vesk_device *dev;
  late = &m_late;
  calls = 0;
  inner_result = -1;
  disk("mem0", 0xf2);
  dev = vesk_device_open("mem0");
  ASSERT_NE(dev, nullptr);

  vesk_fs_autoload_hook = [] {
    calls++;
    if (calls == 1) {
      // Re-entry: fails without calling the hook again.
      inner_result = vesk_fs_probe(dev) == nullptr;
      harness::clear_errors();
      return 1;  // "loaded" something that is not it
    }
    if (calls == 2) {
      vesk_fs_register(&late->fs);
      return 1;
    }
    return 0;
  };
  EXPECT_EQ(vesk_fs_probe(dev), &m_late.fs);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(inner_result, 1);

  // Nothing left to load: unknown filesystem, hook asked once more.
  vesk_fs_unregister(&m_late.fs);
  calls = 2;
  EXPECT_EQ(vesk_fs_probe(dev), nullptr);
  EXPECT_STREQ(vesk_errmsg, "unknown filesystem");
  EXPECT_EQ(calls, 3);
  harness::clear_errors();
  vesk_device_close(dev);
}

TEST_F(FileTest, BlockListSyntax) {
  disk("mem0", 0, 400);
  struct {
    const char *name;
    uint64_t size;      // when it opens
    const char *error;  // null: opens
  } cases[] = {
      {"(mem0)0+1", 512, nullptr},
      {"(mem0)+4", 2048, nullptr},
      {"(mem0)100+2,300+1", 1536, nullptr},
      {"(mem0)0x10+0x2", 1024, nullptr},
      {"(mem0)0+1 junk", 512, nullptr},
      {"(mem0)0+1\t5+1,6+1", 1024, nullptr},  // two blocks: "," counted in the whole text
      {"(mem0)", 0, "invalid file name `'"},
      {"(mem0)0+1,", 0, "invalid file name `0+1,'"},
      {"(mem0)0+0", 0, "invalid file name `0+0'"},
      {"(mem0)5", 0, "invalid file name `5'"},
      {"(mem0)5+x", 0, "invalid file name `5+x'"},
      {"(mem0)5+1x", 0, "invalid file name `5+1x'"},
      {"(mem0)+-1", 0, "invalid file name `+-1'"},
      {"(mem0)0+4294967296", 0, "invalid file name `0+4294967296'"},
      {"(mem0)399+1", 512, nullptr},
      {"(mem0)399+2", 0, "beyond the total sectors"},
      {"(mem0)18446744073709551615+2", 0, "beyond the total sectors"},
      {"(mem0)0+1,400+1", 0, "beyond the total sectors"},
  };
  for (auto &c : cases) {
    vesk_file *f = vesk_file_open(c.name);
    if (c.error) {
      EXPECT_EQ(f, nullptr) << c.name;
      EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FILENAME) << c.name;
      EXPECT_STREQ(vesk_errmsg, c.error) << c.name;
      if (f) vesk_file_close(f);
    } else {
      ASSERT_NE(f, nullptr) << c.name << ": " << vesk_errmsg;
      EXPECT_EQ(f->fs, &vesk_fs_blocklist);
      EXPECT_EQ(vesk_file_size(f), c.size) << c.name;
      vesk_file_close(f);
    }
    harness::clear_errors();
  }
}

TEST_F(FileTest, BlockListReads) {
  memdisk::disk &md = disk("mem0", 0, 64, true);
  auto sector = [&](uint64_t s) {
    return std::string(reinterpret_cast<char *>(md.sector(s)), 512);
  };

  vesk_file *f = vesk_file_open("(mem0)10+1,20+1");
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  EXPECT_EQ(read_all(f, 1024), sector(10) + sector(20));
  // Pieces that start inside a block and cross into the next one.
  ASSERT_EQ(vesk_file_seek(f, 500), 1024u);
  EXPECT_EQ(read_all(f, 24), sector(10).substr(500) + sector(20).substr(0, 12));
  vesk_file_close(f);

  // Start sectors count from the partition, reads stay inside it.
  f = vesk_file_open("(mem0,1)+1");
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  f->read_hook = memdisk::recording_hook;
  memdisk::hook_calls().clear();
  EXPECT_EQ(read_all(f), sector(10));
  EXPECT_EQ(memdisk::hook_calls(), (std::vector<memdisk::hook_call>{{10, 0, 512}}));
  EXPECT_EQ(f->device->disk->read_hook, nullptr);
  vesk_file_close(f);

  // Beyond the partition but inside the disk: opens, then fails to read.
  f = vesk_file_open("(mem0,2)4+2");
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  char buf[1024];
  EXPECT_EQ(vesk_file_read(f, buf, sizeof buf), -1);
  EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "out of partition");
  EXPECT_EQ(vesk_file_tell(f), 0u);
  harness::clear_errors();
  vesk_file_close(f);
}

TEST_F(FileTest, ReadAndSeekStayInTheFile) {
  disk("mem0", 0xf0);
  vesk_file *f = vesk_file_open("(mem0)/f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(vesk_file_size(f), 100u);

  std::string all = read_all(f, 0);  // 0: the rest of the file
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(all.substr(0, 3), "abc");
  EXPECT_EQ(vesk_file_tell(f), 100u);

  EXPECT_EQ(vesk_file_seek(f, 98), 100u);
  char buf[50];
  EXPECT_EQ(vesk_file_read(f, buf, 50), 2);  // clipped to the size
  EXPECT_EQ(vesk_file_seek(f, 100), 100u);   // exactly the size: allowed
  EXPECT_EQ(vesk_file_read(f, buf, 50), 0);
  EXPECT_EQ(vesk_file_seek(f, 101), static_cast<vesk_off_t>(-1));
  EXPECT_EQ(vesk_errno, VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "attempt to seek outside of the file");
  EXPECT_EQ(vesk_file_tell(f), 100u);
  harness::clear_errors();

  // A length that reads as negative in 32 bits is halved.
  f->size = 0x100000000ull;
  f->offset = 0;
  static vesk_size_t asked;
  static vesk_fs counting;
  counting = m_x.fs;
  counting.read = [](vesk_file *, char *, vesk_size_t len) {
    asked = len;
    return static_cast<vesk_ssize_t>(0);
  };
  f->fs = &counting;
  EXPECT_EQ(vesk_file_read(f, buf, 0), 0);
  EXPECT_EQ(asked, 0x7fffffffu);
  f->fs = &m_x.fs;
  vesk_file_close(f);
}

TEST_F(FileTest, DeviceIterationOrder) {
  disk("mem0", 0, 64, true);
  disk("mem1", 0);
  std::vector<std::string> names;
  EXPECT_EQ(vesk_device_iterate([&](const char *n) {
              names.push_back(n);
              return 0;
            }),
            0);
  // Partitions come after their disk, in the reverse of the map's order.
  EXPECT_EQ(names, (std::vector<std::string>{"mem0", "mem0,2", "mem0,1", "mem1"}));

  names.clear();
  EXPECT_EQ(vesk_device_iterate([&](const char *n) {
              names.push_back(n);
              return names.size() == 2;
            }),
            1);
  EXPECT_EQ(names, (std::vector<std::string>{"mem0", "mem0,2"}));
}

// One disk that cannot be opened must not hide the partitions of the
// disks after it; its error is still pending at the end of the walk.
TEST_F(FileTest, DeviceIterationGoesOnAfterAFailedOpen) {
  disk("bad0", 0).fail_open = true;
  disk("mem0", 0, 64, true);
  std::vector<std::string> names;
  EXPECT_EQ(vesk_device_iterate([&](const char *n) {
              names.push_back(n);
              return 0;
            }),
            0);
  EXPECT_EQ(names, (std::vector<std::string>{"bad0", "mem0", "mem0,2", "mem0,1"}));
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "memdisk broken");
  harness::clear_errors();
}

}  // namespace
