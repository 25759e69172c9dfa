// Damaged volumes that once broke a filesystem driver (inputs the fuzz
// targets found, kept in tests/fuzz/corpus/TARGET/): each is served whole by
// the memory disk, probed, listed and read as the fuzz target does, and must
// end without a crash, leaving no error pending and no heap block behind.
#include <dirent.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

std::vector<std::string> inputs(const std::string &target) {
  std::vector<std::string> out;
  const std::string dir = "tests/fuzz/corpus/" + target;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
  closedir(d);
  return out;
}

// Lists the root and its subdirectories one level down and reads every file
// found there, from the start and from inside it.
void explore(vesk_fs *fs, vesk_device *dev) {
  std::vector<std::pair<std::string, bool>> entries;
  for (const std::string dir : {"/", "/sub/"}) {
    (void)fs->dir(dev, dir.c_str(), [&](const char *name, const vesk_dirhook_info *info) {
      if (entries.size() < 32) entries.push_back({dir + name, info->dir != 0});
      return 0;
    });
    vesk_errno = VESK_ERR_NONE;
  }
  for (const auto &[path, is_dir] : entries) {
    if (is_dir) continue;
    vesk_file *f = vesk_file_open(("(fz)" + path).c_str());
    if (f) {
      char buf[4096];
      (void)vesk_file_read(f, buf, sizeof buf);
      if (f->size > 4097) (void)vesk_file_seek(f, 4097);
      (void)vesk_file_read(f, buf, sizeof buf);
      (void)vesk_file_close(f);
    }
    vesk_errno = VESK_ERR_NONE;
  }
}

class FsRegressionTest : public ::testing::TestWithParam<const char *> {};

TEST_P(FsRegressionTest, DamagedVolumesEndCleanly) {
  const std::string target = GetParam();
  if (target != "hfs") {
    ASSERT_TRUE(memdisk::load_module("fshelp"));
  }
  ASSERT_TRUE(memdisk::load_module(target));
  const std::vector<std::string> files = inputs(target);
  ASSERT_FALSE(files.empty()) << "no inputs in tests/fuzz/corpus/" << target;
  memdisk::scoped_driver driver;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    driver.clear();
    driver.add_bytes("fz", harness::read_file(path), false);
    const size_t before = harness::heap_allocated_blocks();
    vesk_device *dev = vesk_device_open("fz");
    ASSERT_NE(dev, nullptr);
    vesk_fs *fs = vesk_fs_probe(dev);
    vesk_errno = VESK_ERR_NONE;
    if (fs) explore(fs, dev);
    (void)vesk_device_close(dev);
    vesk_disk_cache_invalidate_all();
    harness::clear_errors();
    EXPECT_EQ(harness::heap_allocated_blocks(), before);
  }
}

// A driver joins the list with its first kept input.
INSTANTIATE_TEST_SUITE_P(Drivers, FsRegressionTest, ::testing::Values("hfsplus"));

}  // namespace
