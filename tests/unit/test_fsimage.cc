// The ext2 and iso9660 drivers, linked through the real loader, on volumes
// that mke2fs and xorriso make at test time and on damaged copies: what
// refused volumes report, label, uuid and time, and that no operation
// keeps memory or a module reference it should have given back.
#include <string.h>
#include <vesk/disk_cache.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

using memdisk::make_image;

// Looks a driver up by exact name among those registered. The result is null if the driver never
// registered, so each test asserts on it before use.
vesk_fs *fs_named(const char *name) {
  for (vesk_fs *f = vesk_fs_list; f; f = f->next)
    if (strcmp(f->name, name) == 0) return f;
  return nullptr;
}

// Stores little-endian, low byte first: 0xef52 becomes the bytes 52 ef. Both bytes must already
// lie inside the image, since nothing here grows it.
void put16(std::vector<uint8_t> &img, size_t at, uint16_t v) {
  img[at] = static_cast<uint8_t>(v);
  img[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The top byte is widened to unsigned before its shift, because as an int a value of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const std::vector<uint8_t> &img, size_t at) {
  return img[at] | img[at + 1] << 8 | img[at + 2] << 16 | static_cast<uint32_t>(img[at + 3]) << 24;
}

// A volume of 4 MiB made by mke2fs with OPTIONS from a tree of one file.
std::vector<uint8_t> ext2_image(const std::string &options) {
  std::string tree = memdisk::temp_path("tree");
  std::string log;
  EXPECT_TRUE(memdisk::run("mkdir -p " + tree + " && echo 'ext file' > " + tree + "/file.txt", &log))
      << log;
  std::vector<uint8_t> img = make_image(8192, "mke2fs -q -F " + options + " -d " + tree);
  memdisk::run("rm -rf " + tree, &log);
  return img;
}

std::vector<uint8_t> iso_image(const std::string &options) {
  std::string tree = memdisk::temp_path("tree");
  std::string iso = tree + ".iso";
  std::string log;
  // The image is written beside the tree, not inside it, so xorriso cannot pick up its own output.
  // It is read into memory before both are deleted.
  EXPECT_TRUE(memdisk::run("mkdir -p " + tree + " && echo 'iso file' > " + tree +
                               "/file.txt && xorriso -as mkisofs -quiet " + options + " -o " + iso +
                               " " + tree,
                           &log))
      << log;
  std::vector<uint8_t> img = harness::read_file(iso);
  memdisk::run("rm -rf " + tree + " " + iso, &log);
  return img;
}

// Each test is also a leak check: SetUp counts the heap blocks in use, and TearDown expects the
// same count once the device, the driver's disk and the disk cache are given back. A test must
// therefore free every string a driver hands it.
class FsImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_loaded = memdisk::load_module("fshelp") && memdisk::load_module("ext2") &&
               memdisk::load_module("iso9660");
  }
  static void TearDownTestSuite() {
    memdisk::unload_module("iso9660");
    memdisk::unload_module("ext2");
    memdisk::unload_module("fshelp");
  }

  void SetUp() override {
    ASSERT_TRUE(s_loaded) << "modules fshelp, ext2 and iso9660";
    harness::clear_errors();
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    // The device is closed before the disk under it goes away, and the cache is emptied before the
    // count, or blocks it still held would look like a leak.
    if (m_dev) vesk_device_close(m_dev);
    m_driver.clear();
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    harness::clear_errors();
  }

  // Replaces the volume of an earlier call, so a device pointer from before is no longer valid.
  // The fixture owns the result and closes it; tests must not.
  vesk_device *attach(const std::vector<uint8_t> &img) {
    if (m_dev) vesk_device_close(m_dev);
    m_driver.clear();
    m_driver.add_bytes("hd0", img, false);
    m_dev = vesk_device_open("hd0");
    EXPECT_NE(m_dev, nullptr) << vesk_errmsg;
    return m_dev;
  }

  // The error an operation on the volume leaves, as "CODE: message"; "" for none.
  static std::string error_of(vesk_err_t err) {
    // The message is copied before clear_errors wipes it. The operation runs while the argument is
    // evaluated, so the message read here is the one it left.
    std::string out = err ? std::to_string(err) + ": " + vesk_errmsg : "";
    harness::clear_errors();
    return out;
  }

  std::string dir_error(vesk_fs *fs, const char *path = "/") {
    return error_of(fs->dir(m_dev, path, [](const char *, const vesk_dirhook_info *) { return 0; }));
  }

  // Runs every operation once; the module's reference count is the same afterwards.
  void every_operation(vesk_fs *fs, const char *module) {
    vesk_dl *mod = vesk_dl_get(module);
    ASSERT_NE(mod, nullptr);
    const int refs = mod->ref_count;
    (void)dir_error(fs);
    (void)dir_error(fs, "/nothere/");
    // A file, a missing name and a bare directory. Failure to open is accepted, since refused
    // volumes come through here too.
    for (const char *name : {"(hd0)/file.txt", "(hd0)/nothere", "(hd0)/"}) {
      vesk_file *f = vesk_file_open(name);
      if (f) {
        char buf[64];
        EXPECT_GE(vesk_file_read(f, buf, sizeof buf), 0) << name;
        // Another driver may have opened the file: when an ext2 volume is tried with the iso9660
        // driver, file.txt can open through ext2, and the iso9660 count must not be expected to
        // rise.
        if (f->fs == fs) {
          EXPECT_EQ(mod->ref_count, refs + 1) << "an open file holds the module";
        }
        vesk_file_close(f);
      }
      harness::clear_errors();
    }
    char *text = nullptr;
    if (fs->label(m_dev, &text) == VESK_ERR_NONE) vesk_free(text);
    text = nullptr;
    if (fs->uuid(m_dev, &text) == VESK_ERR_NONE) vesk_free(text);
    int32_t t;
    // A driver may leave mtime null, whereas label and uuid are called unchecked, so a driver
    // passed in here must have both.
    if (fs->mtime) (void)fs->mtime(m_dev, &t);
    harness::clear_errors();
    EXPECT_EQ(mod->ref_count, refs);
  }

  static bool s_loaded;
  memdisk::scoped_driver m_driver;
  vesk_device *m_dev = nullptr;
  size_t m_blocks = 0;
};

bool FsImageTest::s_loaded;

TEST_F(FsImageTest, Ext2RefusedVolumesSayWhy) {
  vesk_fs *fs = fs_named("ext2");
  ASSERT_NE(fs, nullptr);
  std::vector<uint8_t> good = ext2_image("-t ext2");
  std::vector<uint8_t> bad_magic = good;
  // The superblock starts at byte 1024 and holds its magic, 0xef53, at offset 0x38, so this value
  // is wrong by one.
  put16(bad_magic, 1024 + 0x38, 0xef52);
  // The superblock is there, the root inode is not.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 4096);
  struct {
    const char *what;
    std::vector<uint8_t> img;
    std::string error;
  } cases[] = {
      {"meta_bg", ext2_image("-t ext4 -O meta_bg,^resize_inode"),
       "9: filesystem has unsupported incompatible features"},
      {"inline_data", ext2_image("-t ext4 -O inline_data"),
       "9: filesystem has unsupported incompatible features"},
      {"magic", bad_magic, "9: not an ext2 filesystem"},
      {"cut short", cut, "9: not an ext2 filesystem"},
      {"good", good, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(attach(c.img), nullptr);
    EXPECT_EQ(dir_error(fs), c.error);
    // Starting from values that are neither null nor zero shows that the driver itself clears the
    // results on failure. On the good volume the label must come back as a string although none
    // was set.
    char *text = reinterpret_cast<char *>(1);
    int32_t t = 1;
    EXPECT_EQ(error_of(fs->label(m_dev, &text)), c.error);
    EXPECT_EQ(text == nullptr, !c.error.empty());
    vesk_free(text);
    EXPECT_EQ(error_of(fs->mtime(m_dev, &t)), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(t, 0);
    }
    every_operation(fs, "ext2");
  }
}

TEST_F(FsImageTest, Ext2LabelUuidAndTime) {
  vesk_fs *fs = fs_named("ext2");
  ASSERT_NE(fs, nullptr);
  // The label fills all 16 bytes of its field, which leaves no room for a terminating zero on
  // disk; the driver has to end the string itself.
  std::vector<uint8_t> img =
      ext2_image("-t ext4 -L 'Sixteen chars ok' -U 01234567-89ab-cdef-0123-456789abcdef");
  ASSERT_NE(attach(img), nullptr);
  char *text = nullptr;
  ASSERT_EQ(fs->label(m_dev, &text), VESK_ERR_NONE);
  EXPECT_STREQ(text, "Sixteen chars ok");
  vesk_free(text);
  ASSERT_EQ(fs->uuid(m_dev, &text), VESK_ERR_NONE);
  EXPECT_STREQ(text, "01234567-89ab-cdef-0123-456789abcdef");
  vesk_free(text);
  int32_t t = 0;
  ASSERT_EQ(fs->mtime(m_dev, &t), VESK_ERR_NONE);
  // Offset 0x30 of the superblock is the last write time. It depends on when the image was made,
  // so the expected value is read from the image.
  EXPECT_EQ(static_cast<uint32_t>(t), get32(img, 1024 + 0x30));
  every_operation(fs, "ext2");
}

TEST_F(FsImageTest, Iso9660RefusedAndUndated) {
  vesk_fs *fs = fs_named("iso9660");
  ASSERT_NE(fs, nullptr);
  ASSERT_NE(attach(ext2_image("-t ext2")), nullptr);
  EXPECT_EQ(dir_error(fs), "9: not a iso9660 filesystem");
  every_operation(fs, "iso9660");

  // Both dates unset: no uuid. blkid would not name it either.
  std::vector<uint8_t> img = iso_image("-r -J");
  // The primary volume descriptor is in sector 16, with the creation date at 813 and the
  // modification date at 830. Each is 16 digits and a zone byte, and sixteen '0' characters mean
  // unset.
  for (size_t at : {16 * 2048 + 813, 16 * 2048 + 830}) memset(&img[at], '0', 16);
  ASSERT_NE(attach(img), nullptr);
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(error_of(fs->uuid(m_dev, &text)),
            "10: No creation date in filesystem to generate UUID.");
  EXPECT_EQ(text, nullptr);
  every_operation(fs, "iso9660");
}

}  // namespace
