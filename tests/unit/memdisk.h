// A disk driver over memory for the storage tests: disks of any size with a
// known byte pattern or an image file's bytes, read errors on chosen sector
// ranges (as the simulator's --bad-sectors gives), and a log of every
// driver call. Also a settable millisecond clock.
#pragma once

#include <stdint.h>
#include <vesk/disk.h>

#include <string>
#include <utility>
#include <vector>

namespace memdisk {

constexpr uint32_t DRIVER_ID = 99;

// Byte I of sector S of a fresh pattern disk.
inline uint8_t pattern(uint64_t s, unsigned i) { return static_cast<uint8_t>(s * 7 + i * 3 + 1); }

struct request {
  uint64_t sector;
  uint32_t count;
  bool operator==(const request &o) const { return sector == o.sector && count == o.count; }
};

struct disk {
  std::string name;
  uint32_t id = 0;
  bool has_partitions = false;
  bool fail_open = false;      // the driver knows the disk but cannot open it
  std::vector<uint8_t> bytes;  // whole sectors
  // Reads touching any sector of [first, last] fail; so do reads past the end.
  std::vector<std::pair<uint64_t, uint64_t>> bad;
  std::vector<request> reads;
  std::vector<request> writes;
  int opens = 0;
  int closes = 0;

  uint64_t sectors() const { return bytes.size() / VESK_DISK_SECTOR_SIZE; }
  uint8_t *sector(uint64_t s) { return bytes.data() + s * VESK_DISK_SECTOR_SIZE; }
};

// Registers the driver "memdisk" for its lifetime and empties the cache on
// both ends, so no test sees another's units. One at a time: the driver
// record is a single static one.
class scoped_driver {
 public:
  scoped_driver();
  ~scoped_driver();
  scoped_driver(const scoped_driver &) = delete;
  scoped_driver &operator=(const scoped_driver &) = delete;

  // A disk of SECTORS pattern sectors.
  disk &add(const std::string &name, uint64_t sectors, bool has_partitions = false);
  // A disk holding a copy of BYTES (padded to whole sectors).
  disk &add_bytes(const std::string &name, const std::vector<uint8_t> &bytes,
                  bool has_partitions = true);
  // Forgets every disk (none may be open) and empties the cache.
  void clear();
  // Names the driver was asked to open, in order.
  const std::vector<std::string> &open_names() const;
  vesk_disk_dev *dev();
};

// A filesystem "memfs" over files held in memory, on a memdisk disk of
// its own named "files": "(files)/NAME" opens NAME, with exactly its bytes.
// Every read reaching the filesystem is logged. One at a time, inside a
// scoped_driver's lifetime.
class scoped_files {
 public:
  explicit scoped_files(scoped_driver &driver);
  ~scoped_files();
  scoped_files(const scoped_files &) = delete;
  scoped_files &operator=(const scoped_files &) = delete;

  void put(const std::string &name, const std::vector<uint8_t> &data);
  // Reads of NAME that reached the filesystem, as (offset, length).
  std::vector<std::pair<uint64_t, uint32_t>> &reads(const std::string &name);
  // Files open right now.
  int open_files() const;
};

// Calls to the read hook of a disk, as (sector, offset, length).
struct hook_call {
  uint64_t sector;
  unsigned offset;
  unsigned length;
  bool operator==(const hook_call &o) const {
    return sector == o.sector && offset == o.offset && length == o.length;
  }
};
// Log of the recording hook below; tests clear it themselves.
std::vector<hook_call> &hook_calls();
void recording_hook(vesk_disk_addr_t sector, unsigned offset, unsigned length);

// Installs a clock that shows the time set here, and removes it again.
class scoped_clock {
 public:
  scoped_clock();
  ~scoped_clock();
  void set(uint64_t ms);
  void advance(uint64_t ms);
};

// Links the build's NAME.mod through the real loader (once); false when the
// module file is missing or does not link.
bool load_module(const std::string &name);
// Unloads NAME whatever its reference count, when loaded.
void unload_module(const std::string &name);

// Runs a shell command; false (with the output in *log) when it fails.
bool run(const std::string &command, std::string *log);
// The bytes of a SECTORS-sector image file that COMMAND 'PATH' (the file's
// path appended) prepares, such as "sgdisk -n 1:2048:4095" or "mke2fs -q".
// Empty, with a test failure, when the command fails.
std::vector<uint8_t> make_image(uint64_t sectors, const std::string &command);
// A fresh file name under the test temporary directory.
std::string temp_path(const std::string &stem);
// The bytes of a FAT volume of SIZE_KIB made by mkfs.vfat, holding FILES
// (path on the volume, directories made as needed -> contents) copied in
// with mtools; empty (with the tools' output in *log) when a tool fails.
std::vector<uint8_t> fat_image(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files, std::string *log,
    unsigned size_kib = 4096);

}  // namespace memdisk
