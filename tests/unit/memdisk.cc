// The memory disk driver and clock of memdisk.h.
#include "memdisk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vesk/disk_cache.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/kernel.h>

#include <deque>
#include <map>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace memdisk {

namespace {

// Deque: references handed out by add() stay valid as disks are added.
std::deque<disk> disks;
// Names passed to dev_open in order, including those that were refused.
std::vector<std::string> names_opened;
std::vector<hook_call> hook_log;
uint64_t clock_now;

disk *find(const char *name) {
  for (disk &d : disks)
    if (d.name == name) return &d;
  return nullptr;
}

bool is_bad(const disk &d, uint64_t sector, uint32_t count) {
  // Testing sector first keeps the subtraction from going below zero. On an 8-sector disk, sector
  // 6 with count 2 is fine and count 3 is bad.
  if (sector > d.sectors() || count > d.sectors() - sector) return true;
  // Bad ranges include both ends. With 4 to 5 bad, reading 2 sectors from sector 2 ends just
  // before the range and succeeds; reading 3 touches sector 4 and fails.
  for (auto &[first, last] : d.bad)
    if (sector <= last && sector + count > first) return true;
  return false;
}

int dev_iterate(vesk_disk_iterate_hook_t hook) {
  for (disk &d : disks)
    if (hook(d.name.c_str())) return 1;
  return 0;
}

vesk_err_t dev_open(const char *name, vesk_disk *vd) {
  // Recorded before the lookup, so a test also sees attempts on unknown or broken disks.
  names_opened.push_back(name);
  disk *d = find(name);
  if (!d) return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "not a memdisk");
  if (d->fail_open) return vesk_error(VESK_ERR_BAD_DEVICE, "memdisk broken");
  // Counted only once the open is sure to succeed, so opens and closes match when each opened disk
  // has been closed.
  d->opens++;
  vd->total_sectors = d->sectors();
  vd->id = d->id;
  vd->has_partitions = d->has_partitions;
  // Points into the deque, so scoped_driver's clear() and destructor must not run while a disk is
  // open.
  vd->data = d;
  return VESK_ERR_NONE;
}

void dev_close(vesk_disk *vd) { static_cast<disk *>(vd->data)->closes++; }

vesk_err_t dev_read(vesk_disk *vd, vesk_disk_addr_t sector, vesk_size_t count, char *buf) {
  disk *d = static_cast<disk *>(vd->data);
  // Logged before the check, so failed reads appear as well; dev_write does the same.
  d->reads.push_back({sector, count});
  if (is_bad(*d, sector, count)) return vesk_error(VESK_ERR_READ_ERROR, "memdisk read error");
  memcpy(buf, d->sector(sector), size_t{count} * VESK_DISK_SECTOR_SIZE);
  return VESK_ERR_NONE;
}

vesk_err_t dev_write(vesk_disk *vd, vesk_disk_addr_t sector, vesk_size_t count, const char *buf) {
  disk *d = static_cast<disk *>(vd->data);
  d->writes.push_back({sector, count});
  // Only the disk's end is checked: the bad ranges affect reads alone. An out-of-range request is
  // refused whole, before anything is copied.
  if (sector > d->sectors() || count > d->sectors() - sector)
    return vesk_error(VESK_ERR_WRITE_ERROR, "memdisk write error");
  memcpy(d->sector(sector), buf, size_t{count} * VESK_DISK_SECTOR_SIZE);
  return VESK_ERR_NONE;
}

vesk_disk_dev driver = {
    "memdisk", DRIVER_ID, dev_iterate, dev_open, dev_close, dev_read, dev_write, nullptr,
};

uint64_t fake_time() { return clock_now; }

}  // namespace

// The disks and logs are shared by the whole process and there is one driver object, so two
// scoped_drivers must not be alive at once; the second aborts.
scoped_driver::scoped_driver() {
  for (vesk_disk_dev *d = vesk_disk_dev_list; d; d = d->next)
    if (d == &driver) {
      fprintf(stderr, "memdisk: driver registered twice\n");
      abort();
    }
  disks.clear();
  names_opened.clear();
  // Disk ids start at 1 again for each scoped_driver, so sectors cached for an earlier disk could
  // otherwise be taken for those of a new one. clear() empties the cache for the same reason.
  vesk_disk_cache_invalidate_all();
  vesk_disk_dev_register(&driver);
}

scoped_driver::~scoped_driver() {
  vesk_disk_dev_unregister(&driver);
  vesk_disk_cache_invalidate_all();
  disks.clear();
}

disk &scoped_driver::add(const std::string &name, uint64_t sectors, bool has_partitions) {
  disk &d = disks.emplace_back();
  d.name = name;
  // The new disk is already in the deque, so the first one gets id 1.
  d.id = static_cast<uint32_t>(disks.size());
  d.has_partitions = has_partitions;
  d.bytes.resize(sectors * VESK_DISK_SECTOR_SIZE);
  // Fills each byte from its sector and offset, so a test can tell from the data alone whether the
  // right sector was read.
  for (uint64_t s = 0; s < sectors; s++)
    for (unsigned i = 0; i < VESK_DISK_SECTOR_SIZE; i++) d.sector(s)[i] = pattern(s, i);
  return d;
}

disk &scoped_driver::add_bytes(const std::string &name, const std::vector<uint8_t> &bytes,
                               bool has_partitions) {
  // Starts with no sectors, so no pattern is written; the given bytes become the contents.
  disk &d = add(name, 0, has_partitions);
  d.bytes = bytes;
  // Rounds up to whole sectors and pads with zeros. With 512-byte sectors, 513 bytes become 1024,
  // while 512 stay as they are.
  d.bytes.resize((bytes.size() + VESK_DISK_SECTOR_SIZE - 1) / VESK_DISK_SECTOR_SIZE *
                 VESK_DISK_SECTOR_SIZE);
  return d;
}

void scoped_driver::clear() {
  disks.clear();
  names_opened.clear();
  vesk_disk_cache_invalidate_all();
}

const std::vector<std::string> &scoped_driver::open_names() const { return names_opened; }

vesk_disk_dev *scoped_driver::dev() { return &driver; }

// Neither scoped_driver nor its clear() empties this log; a test clears it through the returned
// reference.
std::vector<hook_call> &hook_calls() { return hook_log; }

void recording_hook(vesk_disk_addr_t sector, unsigned offset, unsigned length) {
  hook_log.push_back({sector, offset, length});
}

namespace {

struct mem_file {
  std::vector<uint8_t> data;
  // Offset and length of each read, in order, as memfs_read got them.
  std::vector<std::pair<uint64_t, uint32_t>> reads;
};
std::map<std::string, mem_file> mem_files;
int mem_open;

bool on_files_disk(vesk_device *device) {
  // The disk's name alone decides. Its sectors are never looked at, since the contents come from
  // mem_files.
  return device->disk && strcmp(device->disk->name, "files") == 0;
}

vesk_err_t memfs_dir(vesk_device *device, const char *, vesk_fs_dir_hook_t hook) {
  if (!on_files_disk(device)) return vesk_error(VESK_ERR_BAD_FS, "not memfs");
  vesk_dirhook_info info = {};
  for (auto &[name, f] : mem_files)
    if (hook(name.c_str() + 1, &info)) break;
  return VESK_ERR_NONE;
}

vesk_err_t memfs_open(vesk_file *file, const char *name) {
  if (!on_files_disk(file->device)) return vesk_error(VESK_ERR_BAD_FS, "not memfs");
  auto it = mem_files.find(name);
  if (it == mem_files.end())
    return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file `%s' not found", name);
  file->size = it->second.data.size();
  // Adding other files leaves this pointer valid, as map entries do not move. Do not put() the
  // same name while it is open: the data would change under a file->size taken from the old
  // contents.
  file->data = &it->second;
  mem_open++;
  return VESK_ERR_NONE;
}

vesk_ssize_t memfs_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *f = static_cast<mem_file *>(file->data);
  f->reads.push_back({file->offset, len});
  // Offset and length must lie within the file; the copy itself checks neither.
  memcpy(buf, f->data.data() + file->offset, len);
  return static_cast<vesk_ssize_t>(len);
}

vesk_err_t memfs_close(vesk_file *) {
  mem_open--;
  return VESK_ERR_NONE;
}

vesk_fs memfs = {"memfs", memfs_dir, memfs_open, memfs_read, memfs_close,
                 nullptr, nullptr,   nullptr,    nullptr};

}  // namespace

scoped_files::scoped_files(scoped_driver &driver) {
  mem_files.clear();
  mem_open = 0;
  // One sector is enough, as the disk only lends its name to memfs. DRIVER must stay alive, and
  // its clear() would take this disk away.
  driver.add("files", 1);
  vesk_fs_register(&memfs);
}

scoped_files::~scoped_files() {
  vesk_fs_unregister(&memfs);
  mem_files.clear();
}

void scoped_files::put(const std::string &name, const std::vector<uint8_t> &data) {
  // Replacing a file also empties its read log. The slash is added here because memfs_open looks
  // names up by absolute path.
  mem_files["/" + name] = mem_file{data, {}};
}

std::vector<std::pair<uint64_t, uint32_t>> &scoped_files::reads(const std::string &name) {
  // A name that was never put() gets an empty file here, which memfs then lists and opens.
  return mem_files["/" + name].reads;
}

int scoped_files::open_files() const { return mem_open; }

scoped_clock::scoped_clock() {
  clock_now = 1000000;
  vesk_install_get_time_ms(fake_time);
}

scoped_clock::~scoped_clock() { vesk_install_get_time_ms(nullptr); }

void scoped_clock::set(uint64_t ms) { clock_now = ms; }

void scoped_clock::advance(uint64_t ms) { clock_now += ms; }

// Unlike harness::link_module(), this does not load dependencies, so the caller loads them first,
// and a failed link gives false instead of failing the test.
bool load_module(const std::string &name) {
  if (!vesk_dl_resolve_symbol("vesk_malloc")) vesk_register_exported_symbols();
  if (vesk_dl_get(name.c_str())) return true;
  std::vector<uint8_t> bytes = harness::read_module(name);
  if (bytes.empty()) return false;
  vesk_dl *mod = vesk_dl_load_core(bytes.data(), static_cast<vesk_size_t>(bytes.size()));
  if (!mod) fprintf(stderr, "loading %s: %s\n", name.c_str(), vesk_errmsg);
  // Cleared after success and failure alike, so that a test expecting the load to fail starts its
  // next step without a pending error.
  vesk_errno = VESK_ERR_NONE;
  return mod != nullptr;
}

void unload_module(const std::string &name) {
  vesk_dl *mod = vesk_dl_get(name.c_str());
  if (!mod) return;
  // Whatever links against it goes first, or it would keep dangling imports.
  for (bool again = true; again;) {
    // Unloading a user changes the list being walked, so the walk stops after each one and starts
    // afresh. The loop ends once a full pass finds no module depending on this one.
    again = false;
    vesk_dl_iterate([&](vesk_dl *user) {
      for (vesk_dl_dep *d = user->dep; d; d = d->next)
        if (d->mod == mod) {
          unload_module(user->name);
          again = true;
          return 1;
        }
      return 0;
    });
  }
  // Unloading those may have released it already.
  mod = vesk_dl_get(name.c_str());
  if (!mod) return;
  // References still counted would otherwise keep the module loaded; its users are gone by now.
  mod->ref_count = 0;
  vesk_dl_unload(mod);
}

bool run(const std::string &command, std::string *log) {
  // The parentheses make 2>&1 cover every part of a compound command, so errors from each step
  // reach the log. The added directories are where mkfs tools often live.
  std::string full = "PATH=\"$PATH:/usr/sbin:/sbin\"; export PATH; (" + command + ") 2>&1";
  FILE *p = popen(full.c_str(), "r");
  if (!p) return false;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) log->append(buf, n);
  // True only if the shell exits with status 0. Output is appended, so a log can gather several
  // runs.
  return pclose(p) == 0;
}

std::vector<uint8_t> make_image(uint64_t sectors, const std::string &command) {
  std::string path = temp_path("image") + ".img";
  std::string log;
  // The image path is added as the last argument, so COMMAND must be one that takes its target
  // there. The file is created at full size first, as a sparse file.
  bool ok = run("truncate -s " + std::to_string(sectors * 512) + " '" + path + "' && " + command +
                    " '" + path + "'",
                &log);
  std::vector<uint8_t> bytes;
  if (ok) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    ADD_FAILURE() << command << ": " << log;
  }
  // Removed whether or not the command worked; on failure the returned vector is empty.
  unlink(path.c_str());
  return bytes;
}

std::string temp_path(const std::string &stem) {
  const char *dir = getenv("TMPDIR");
  static int serial;
  // The process id keeps parallel test processes apart and the serial number keeps calls within
  // one apart. Only the name is made here, not the file.
  return std::string(dir && *dir ? dir : "/tmp") + "/vesk-" + stem + "-" +
         std::to_string(getpid()) + "-" + std::to_string(serial++);
}

std::vector<uint8_t> fat_image(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files, std::string *log,
    unsigned size_kib) {
  std::string dir = temp_path("fat");
  std::string img = dir + "/fat.img";
  if (!run("mkdir -p '" + dir + "'", log)) return {};
  // The steps are joined with && into one command, so the first failure stops the rest and makes
  // run() return false. Files are written to the host as f0, f1 and so on, then copied under their
  // real names.
  std::string cmd = "truncate -s " + std::to_string(size_kib) + "K '" + img + "' && mkfs.vfat '" +
                    img + "' >/dev/null";
  int n = 0;
  for (const auto &[name, data] : files) {
    std::string src = dir + "/f" + std::to_string(n++);
    FILE *f = fopen(src.c_str(), "wb");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
      if (f) fclose(f);
      *log += "cannot write " + src + "\n";
      return {};
    }
    fclose(f);
    // Makes each parent directory in turn: "EFI/BOOT/A.EFI" first gives EFI, then EFI/BOOT. With
    // -D s, mmd skips a directory that exists, so several files can share one. Names go into the
    // command unquoted and must hold no spaces or shell characters.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
      cmd += " && MTOOLS_SKIP_CHECK=1 mmd -D s -i '" + img + "' ::/" + name.substr(0, slash);
    cmd += " && MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + img + "' '" + src + "' ::/" + name;
  }
  std::vector<uint8_t> out;
  if (run(cmd, log)) {
    FILE *f = fopen(img.c_str(), "rb");
    if (f) {
      uint8_t buf[65536];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
      fclose(f);
    }
  }
  // A separate log keeps the cleanup's output out of the caller's.
  std::string ignored;
  run("rm -rf '" + dir + "'", &ignored);
  return out;
}

}  // namespace memdisk
