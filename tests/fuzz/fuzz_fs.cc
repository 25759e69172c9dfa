// Fuzz target: partition maps (pc, gpt), the FAT driver and fshelp on a
// damaged disk image served by the memory disk. Each input is the whole
// disk (at most 3 MiB): every partition is probed, the root and a few
// directories are listed, and a few files are opened and read.
// Seeds: tests/fuzz/make-seeds.sh.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "memdisk.h"

namespace {

constexpr size_t MAX_DISK = 3u << 20;
constexpr int MAX_DEVICES = 12;
constexpr int MAX_ENTRIES = 24;
constexpr int MAX_DIRS = 6;
constexpr int MAX_FILES = 6;
constexpr vesk_size_t MAX_READ = 256u << 10;

memdisk::scoped_driver *driver;
// FUZZ_VERBOSE=1 shows what each input reaches, to check the seeds.
bool verbose;

struct entry {
  std::string name;
  bool dir;
};

std::vector<entry> list(vesk_fs *fs, vesk_device *dev, const std::string &path) {
  std::vector<entry> out;
  (void)fs->dir(dev, path.c_str(), [&](const char *name, const vesk_dirhook_info *info) {
    out.push_back({name, info->dir != 0});
    if (verbose) fprintf(stderr, "  %s%s%s\n", path.c_str(), name, info->dir ? "/" : "");
    return out.size() >= MAX_ENTRIES ? 1 : 0;
  });
  vesk_errno = VESK_ERR_NONE;
  return out;
}

void read_file(const std::string &path) {
  vesk_file *f = vesk_file_open(path.c_str());
  if (verbose) fprintf(stderr, "open %s: %s\n", path.c_str(), f ? "ok" : vesk_errmsg);
  if (!f) {
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  static char buf[8192];
  vesk_size_t total = 0;
  for (int i = 0; total < MAX_READ; i++) {
    if (i == 1) (void)vesk_file_seek(f, f->size > 3 ? f->size - 3 : 0);
    vesk_ssize_t n = vesk_file_read(f, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<vesk_size_t>(n);
    if (i == 1) (void)vesk_file_seek(f, 1);
  }
  (void)vesk_file_close(f);
  vesk_errno = VESK_ERR_NONE;
}

void explore(const std::string &devname) {
  vesk_device *dev = vesk_device_open(devname.c_str());
  if (!dev) {
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  vesk_fs *fs = vesk_fs_probe(dev);
  if (verbose) fprintf(stderr, "%s: %s\n", devname.c_str(), fs ? fs->name : vesk_errmsg);
  vesk_errno = VESK_ERR_NONE;
  if (fs) {
    char *text = nullptr;
    if (fs->label && fs->label(dev, &text) == VESK_ERR_NONE) vesk_free(text);
    text = nullptr;
    if (fs->uuid && fs->uuid(dev, &text) == VESK_ERR_NONE) vesk_free(text);
    int32_t mtime;
    if (fs->mtime) (void)fs->mtime(dev, &mtime);
    vesk_errno = VESK_ERR_NONE;

    std::vector<std::string> dirs = {"/"};
    int files = 0;
    for (size_t d = 0; d < dirs.size() && d < MAX_DIRS; d++) {
      for (const entry &e : list(fs, dev, dirs[d])) {
        if (e.name == "." || e.name == "..") continue;
        std::string path = dirs[d] + e.name;
        if (e.dir)
          dirs.push_back(path + "/");
        else if (files++ < MAX_FILES)
          read_file("(" + devname + ")" + path);
      }
    }
    // Names that are not there, and a path through a file.
    read_file("(" + devname + ")/NOSUCH.TXT");
    list(fs, dev, "/nosuch/dir");
  }
  (void)vesk_device_close(dev);
  vesk_errno = VESK_ERR_NONE;
}

}  // namespace

// Before the first input, so that libFuzzer sees the modules' coverage.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::need_module("fshelp");
  fuzz::need_module("fat");
  // gpt first, so the PC map is asked first (as in the image's order).
  fuzz::need_module("gpt");
  fuzz::need_module("pc");
  driver = new memdisk::scoped_driver;
  verbose = getenv("FUZZ_VERBOSE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  if (size > MAX_DISK) size = MAX_DISK;
  driver->clear();
  driver->add_bytes("fz", std::vector<uint8_t>(data, data + size), true);

  std::vector<std::string> names;
  vesk_device_iterate([&](const char *name) {
    names.emplace_back(name);
    return names.size() >= MAX_DEVICES ? 1 : 0;
  });
  vesk_errno = VESK_ERR_NONE;
  for (const std::string &n : names) explore(n);
  return 0;
}
