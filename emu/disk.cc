// Disks: Block I/O and Disk I/O over image files, with a device path per
// disk and the bad-sector switch for testing read retries.
// Images of 2 GiB and more need 64-bit file offsets in this 32-bit process.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "world.h"

namespace emu {
namespace {

constexpr vesk_efi_status_t MEDIA_CHANGED = VESK_EFI_ERROR_BIT | 13;
constexpr uint64_t PAGE = 4096;  // of the memory map

blockdev *dev_of(vesk_efi_block_io *self) {
  // The cast holds only while block_io is the first member of blockdev_io. The owner field then
  // leads back to the device.
  return self ? reinterpret_cast<blockdev_io *>(self)->owner : nullptr;
}
blockdev *dev_of_disk_io(vesk_efi_disk_io *self) {
  // disk_io lies inside blockdev_io, so its offset is subtracted to reach the start of the
  // structure. self must not be null here; dio_rw tests that before calling.
  return reinterpret_cast<blockdev_io *>(reinterpret_cast<uint8_t *>(self) -
                                         offsetof(blockdev_io, disk_io))
      ->owner;
}

// Blocks are numbered from the start of the disk, so callers add the partition's first block
// before asking. The request covers first to first + count - 1, while r.last is inclusive. Two
// blocks read at 8 cover 8 and 9, which misses a range starting at 10 because 10 > 10 is false.
bool is_bad(const disk_file &d, uint64_t first, uint64_t count) {
  for (const bad_range &r : d.conf.bad)
    if (first <= r.last && first + count > r.first) return true;
  return false;
}

// Whole-disk blocks, snapshot overlay applied; short reads past the end of
// the file (a partial last block) read as zeros.
bool read_blocks(disk_file &d, uint64_t block, uint64_t count, uint8_t *buf) {
  uint64_t bs = d.block_size;
  uint64_t len = count * bs, off = block * bs, done = 0;
  // The mapping serves a request only when it lies wholly inside it; everything else goes through
  // the pread loop.
  if (d.map && off + len <= d.map_size) {
    memcpy(buf, d.map + off, len);
    done = len;
  }
  while (done < len) {
    // pread may return fewer bytes than asked, so the loop continues from done until the range is
    // full or the file ends.
    ssize_t n = pread(d.fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      memset(buf + done, 0, len - done);
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  // The overlay is applied last so that blocks written in snapshot mode replace the file's
  // contents. The map is ordered by block number, so the scan starts at the first written block in
  // the range and stops behind the range.
  for (auto it = d.overlay.lower_bound(block); it != d.overlay.end() && it->first < block + count;
       ++it)
    memcpy(buf + (it->first - block) * bs, it->second.data(), bs);
  return true;
}

bool write_blocks(disk_file &d, uint64_t block, uint64_t count, const uint8_t *buf) {
  uint64_t bs = d.block_size;
  if (d.conf.mode == disk_mode::SNAPSHOT) {
    // Each block is kept under its whole-disk number, so a block written through a partition is
    // also seen through the whole-disk device. Writing it again replaces the earlier copy.
    for (uint64_t i = 0; i < count; i++)
      d.overlay[block + i].assign(buf + i * bs, buf + (i + 1) * bs);
    return true;
  }
  uint64_t len = count * bs, off = block * bs, done = 0;
  while (done < len) {
    ssize_t n = pwrite(d.fd, buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Returns success, which is zero, when the request may go on; callers rely on that by testing the
// status as a condition. A null device is rejected before its media is looked at.
vesk_efi_status_t check(blockdev *dev, uint32_t media_id) {
  if (!dev) return VESK_EFI_INVALID_PARAMETER;
  if (media_id != dev->media.media_id) return MEDIA_CHANGED;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t bio_reset(vesk_efi_block_io *self, vesk_efi_boolean_t) {
  return VESK_EFI_SUCCESS;
}

// Shared path for block reads and writes. The order of tests decides which error a caller sees: a
// stale media id comes before write protection, and a zero size succeeds whatever the buffer and
// lba are.
vesk_efi_status_t bio_rw(vesk_efi_block_io *self, uint32_t media_id, uint64_t lba,
                         vesk_efi_uintn_t size, void *buffer, bool write) {
  blockdev *dev = dev_of(self);
  if (vesk_efi_status_t s = check(dev, media_id)) return s;
  disk_file &d = *current()->disks[dev->disk];
  if (write && dev->media.read_only) return VESK_EFI_WRITE_PROTECTED;
  if (size == 0) return VESK_EFI_SUCCESS;
  if (!buffer) return VESK_EFI_INVALID_PARAMETER;
  if (size % d.block_size) return VESK_EFI_BAD_BUFFER_SIZE;
  uint64_t count = size / d.block_size;
  // Subtracting lba from the device size, instead of adding count to lba, avoids overflow. It
  // relies on the first test: with 100 blocks, lba 98 allows a count of at most 2.
  if (lba >= dev->blocks || count > dev->blocks - lba) return VESK_EFI_INVALID_PARAMETER;
  // From here on blocks are counted from the start of the disk, as the overlay, the bad ranges and
  // the file offsets need.
  uint64_t first = dev->first + lba;
  if (write) {
    return write_blocks(d, first, count, static_cast<uint8_t *>(buffer)) ? VESK_EFI_SUCCESS
                                                                         : VESK_EFI_DEVICE_ERROR;
  }
  // A read is counted before the bad-block test, so failed attempts and retries show up in the
  // counters too.
  d.reads++;
  d.read_bytes += size;
  if (is_bad(d, first, count)) return VESK_EFI_DEVICE_ERROR;
  return read_blocks(d, first, count, static_cast<uint8_t *>(buffer)) ? VESK_EFI_SUCCESS
                                                                      : VESK_EFI_DEVICE_ERROR;
}

vesk_efi_status_t bio_read(vesk_efi_block_io *self, uint32_t media_id, vesk_efi_uint64_t lba,
                           vesk_efi_uintn_t size, void *buffer) {
  return bio_rw(self, media_id, lba, size, buffer, false);
}
vesk_efi_status_t bio_write(vesk_efi_block_io *self, uint32_t media_id, vesk_efi_uint64_t lba,
                            vesk_efi_uintn_t size, void *buffer) {
  return bio_rw(self, media_id, lba, size, buffer, true);
}
// Nothing is held back between calls: write_blocks has passed the data to pwrite or the overlay
// before it returns.
vesk_efi_status_t bio_flush(vesk_efi_block_io *self) { return VESK_EFI_SUCCESS; }

// Byte-granular access: whole blocks are read around the range.
vesk_efi_status_t dio_rw(vesk_efi_disk_io *self, uint32_t media_id, uint64_t offset,
                         vesk_efi_uintn_t size, void *buffer, bool write) {
  // The null test must come first, because dev_of_disk_io computes an address from self and reads
  // through it.
  blockdev *dev = self ? dev_of_disk_io(self) : nullptr;
  if (vesk_efi_status_t s = check(dev, media_id)) return s;
  disk_file &d = *current()->disks[dev->disk];
  if (write && dev->media.read_only) return VESK_EFI_WRITE_PROTECTED;
  if (size == 0) return VESK_EFI_SUCCESS;
  if (!buffer) return VESK_EFI_INVALID_PARAMETER;
  uint64_t bs = d.block_size, total = dev->blocks * bs;
  if (offset >= total || size > total - offset) return VESK_EFI_INVALID_PARAMETER;
  // The range is widened to whole blocks. With 512-byte blocks, offset 500 and size 100 touch
  // bytes 500 to 599, so first is 0, last is 1 and count is 2. The size is at least 1 here, so the
  // subtraction cannot wrap.
  uint64_t first = offset / bs, last = (offset + size - 1) / bs, count = last - first + 1;
  uint64_t abs = dev->first + first;
  if (!write) {
    d.reads++;
    // The bytes asked for are counted, not the larger number that whole blocks may need.
    d.read_bytes += size;
    if (is_bad(d, abs, count)) return VESK_EFI_DEVICE_ERROR;
  }
  bool partial = offset % bs || size % bs;
  // Whole blocks go straight between the caller's buffer and the file.
  if (!partial) {
    auto *p = static_cast<uint8_t *>(buffer);
    bool ok = write ? write_blocks(d, abs, count, p) : read_blocks(d, abs, count, p);
    return ok ? VESK_EFI_SUCCESS : VESK_EFI_DEVICE_ERROR;
  }
  // The scratch buffer holds every touched block. For a write, the old contents are read first so
  // that the bytes around the caller's range are written back unchanged.
  std::vector<uint8_t> tmp(count * bs);
  if (!read_blocks(d, abs, count, tmp.data())) return VESK_EFI_DEVICE_ERROR;
  if (!write) {
    memcpy(buffer, tmp.data() + offset % bs, size);
    return VESK_EFI_SUCCESS;
  }
  memcpy(tmp.data() + offset % bs, buffer, size);
  return write_blocks(d, abs, count, tmp.data()) ? VESK_EFI_SUCCESS : VESK_EFI_DEVICE_ERROR;
}

vesk_efi_status_t dio_read(vesk_efi_disk_io *self, uint32_t media_id, vesk_efi_uint64_t offset,
                           vesk_efi_uintn_t size, void *buffer) {
  return dio_rw(self, media_id, offset, size, buffer, false);
}
vesk_efi_status_t dio_write(vesk_efi_disk_io *self, uint32_t media_id, vesk_efi_uint64_t offset,
                            vesk_efi_uintn_t size, void *buffer) {
  return dio_rw(self, media_id, offset, size, buffer, true);
}

// Maps the image read-only, so that reads cost no system call; a shared
// mapping sees the simulator's own writes at once. The mapping must stay
// clear of every address the firmware may hand out or map later: it is kept
// only in the upper half of the address space (above the frame buffer
// window) and outside every block of the memory map. Otherwise, or when
// the image does not fit, reads use pread().
void map_image(const world &w, disk_file &d, uint64_t size) {
  // A file larger than the address space cannot be mapped. Leaving here is no error, since
  // read_blocks falls back to pread.
  if (size == 0 || size > SIZE_MAX) return;
  void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, d.fd, 0);
  if (p == MAP_FAILED) return;
  uint64_t start = reinterpret_cast<uintptr_t>(p), end = start + size;
  bool clear = start >= 0x80000000u;
  // The memory map must be filled in before disks are set up, or this test has nothing to compare
  // with. Both ranges are half-open, so a mapping that ends exactly where a block starts does not
  // overlap it.
  for (const mem_block &b : w.map)
    if (start < b.start + b.pages * PAGE && b.start < end) clear = false;
  if (!clear) {
    munmap(p, static_cast<size_t>(size));
    return;
  }
  d.map = static_cast<const uint8_t *>(p);
  d.map_size = size;
}

// PciRoot(0)/Pci(0x1f,0x2) (a SATA controller)/Sata(port,0xffff,0).
std::vector<uint8_t> disk_path(unsigned index) {
  std::vector<uint8_t> path;
  uint32_t acpi[2] = {0x0a0341d0, 0};  // PNP0A03, UID 0
  dp_append(&path, dp_node(VESK_EFI_ACPI_DEVICE_PATH_TYPE, 1, acpi, sizeof acpi));
  uint8_t pci[2] = {2, 0x1f};  // function, device
  dp_append(&path, dp_node(VESK_EFI_HARDWARE_DEVICE_PATH_TYPE, 1, pci, sizeof pci));
  // The disk index serves as the port number, which gives each disk a path of its own.
  uint16_t sata[3] = {static_cast<uint16_t>(index), 0xffff, 0};
  dp_append(&path, dp_node(VESK_EFI_MESSAGING_DEVICE_PATH_TYPE, 0x12, sata, sizeof sata));
  dp_append(&path, dp_end());
  return path;
}

}  // namespace

// Creates a device for a run of blocks on a disk and publishes it on a new handle. first counts
// from the start of the disk, and blocks must be at least 1 because last_block is one less: 2048
// blocks give 2047. The disk must already be in w.disks.
blockdev *add_blockdev(world &w, unsigned disk, uint64_t first, uint64_t blocks, unsigned partition,
                       const std::vector<uint8_t> &path, bool logical) {
  disk_file &d = *w.disks[disk];
  auto dev = std::make_unique<blockdev>();
  memset(&dev->io, 0, sizeof dev->io);
  // The services receive just an interface pointer, and this back pointer is how they find the
  // device.
  dev->io.owner = dev.get();
  memset(&dev->media, 0, sizeof dev->media);
  dev->media.media_id = 1;
  dev->media.removable_media = d.conf.kind == disk_kind::CDROM;
  dev->media.media_present = 1;
  dev->media.logical_partition = logical;
  dev->media.read_only = d.conf.mode == disk_mode::READ_ONLY;
  dev->media.block_size = d.block_size;
  dev->media.io_align = 0;
  dev->media.last_block = blocks - 1;
  dev->io.block_io.revision = 0x00010000;
  dev->io.block_io.media = &dev->media;
  dev->io.block_io.reset = bio_reset;
  dev->io.block_io.read_blocks = bio_read;
  dev->io.block_io.write_blocks = bio_write;
  dev->io.block_io.flush_blocks = bio_flush;
  dev->io.disk_io.revision = 0x00010000;
  dev->io.disk_io.read = dio_read;
  dev->io.disk_io.write = dio_write;
  dev->disk = disk;
  dev->first = first;
  dev->blocks = blocks;
  dev->partition = partition;
  dev->path = path;
  dev->handle = new_handle();
  // The handle stores raw pointers into the device. They stay valid when the device moves into
  // w.devs because only the unique_ptr moves, but path must not be changed afterwards, as its
  // buffer could be reallocated.
  install(dev->handle, DEVICE_PATH_GUID, dev->path.data());
  install(dev->handle, BLOCK_IO_GUID, &dev->io.block_io);
  install(dev->handle, DISK_IO_GUID, &dev->io.disk_io);
  w.devs.push_back(std::move(dev));
  return w.devs.back().get();
}

// Reads by whole-disk block number without touching the read counters or the bad ranges; the
// overlay still applies.
bool disk_read_raw(world &w, unsigned disk, uint64_t block, uint64_t count, void *buf) {
  disk_file &d = *w.disks[disk];
  if (block >= d.blocks || count > d.blocks - block) return false;
  return read_blocks(d, block, count, static_cast<uint8_t *>(buf));
}

bool disks_setup(world &w, std::string *error) {
  for (size_t i = 0; i < w.opts.disks.size(); i++) {
    auto d = std::make_unique<disk_file>();
    d->conf = w.opts.disks[i];
    bool cd = d->conf.kind == disk_kind::CDROM;
    if (cd) d->conf.mode = disk_mode::READ_ONLY;
    d->block_size = cd ? 2048 : 512;
    // Snapshot images are opened read-only, since their writes stay in the overlay.
    int flags = d->conf.mode == disk_mode::READ_WRITE ? O_RDWR : O_RDONLY;
    d->fd = open(d->conf.path.c_str(), flags | O_CLOEXEC);
    if (d->fd < 0) {
      *error = d->conf.path + ": " + strerror(errno);
      return false;
    }
    struct stat st;
    if (fstat(d->fd, &st) != 0 || st.st_size < static_cast<off_t>(d->block_size)) {
      *error = d->conf.path + ": too small for one block";
      // The disk is not in w.disks yet, so disks_teardown would not close this descriptor.
      close(d->fd);
      return false;
    }
    // Rounded down: a 1300-byte hard disk image has 2 blocks, and its last 276 bytes cannot be
    // reached.
    d->blocks = static_cast<uint64_t>(st.st_size) / d->block_size;
    map_image(w, *d, static_cast<uint64_t>(st.st_size));
    w.disks.push_back(std::move(d));
  }
  if (w.opts.has_script) {
    // The configuration of --script, read-only in memory; newlines fill the
    // last block, so the text reads to its end unchanged.
    auto d = std::make_unique<disk_file>();
    d->conf.path = w.opts.script_path;
    d->conf.mode = disk_mode::READ_ONLY;
    d->memory.assign(w.script_text.begin(), w.script_text.end());
    // Rounds up to whole 512-byte blocks, with at least one: 600 bytes become 1024, and an empty
    // script becomes 512 newlines.
    d->memory.resize(std::max<size_t>(1, (d->memory.size() + 511) / 512) * 512, '\n');
    d->blocks = d->memory.size() / 512;
    // The map points into the vector, so memory must not be resized after this.
    d->map = d->memory.data();
    d->map_size = d->memory.size();
    w.script_disk = static_cast<int>(w.disks.size());
    w.disks.push_back(std::move(d));
  }
  // Devices are added once all disks are in place. Each disk's own device, partition 0, comes
  // before the scan that is handed it. CD-ROMs are not scanned.
  for (unsigned i = 0; i < w.disks.size(); i++) {
    blockdev *dev = add_blockdev(w, i, 0, w.disks[i]->blocks, 0, disk_path(i), false);
    if (w.disks[i]->conf.kind == disk_kind::HARD_DISK) partitions_scan(w, dev);
  }
  return true;
}

void disks_teardown(world &w) {
  if (w.opts.stats)
    for (size_t i = 0; i < w.disks.size(); i++)
      fprintf(stderr, "vesk-emu: disk %zu (%s): %llu firmware reads, %llu bytes\n", i,
              w.disks[i]->conf.path.c_str(), static_cast<unsigned long long>(w.disks[i]->reads),
              static_cast<unsigned long long>(w.disks[i]->read_bytes));
  for (auto &d : w.disks) {
    // For the script disk, map points into memory, which the vector frees itself; only a real file
    // mapping may be passed to munmap.
    if (d->map && d->memory.empty())
      munmap(const_cast<uint8_t *>(d->map), static_cast<size_t>(d->map_size));
    if (d->fd >= 0) close(d->fd);
  }
  w.disks.clear();
  // This frees the interfaces and paths that handle records point to, so no disk protocol may be
  // used afterwards.
  w.devs.clear();
}

uint64_t disk_read_bytes(unsigned disk) {
  world *w = current();
  if (!w || disk >= w->disks.size()) return 0;
  return w->disks[disk]->read_bytes;
}

uint64_t disk_reads(unsigned disk) {
  world *w = current();
  if (!w || disk >= w->disks.size()) return 0;
  return w->disks[disk]->reads;
}

// Partition 0 finds the whole disk. Without a world or a matching device the result is null.
vesk_efi_handle_t disk_handle(unsigned disk, unsigned partition) {
  world *w = current();
  if (!w) return nullptr;
  for (auto &dev : w->devs)
    if (dev->disk == disk && dev->partition == partition) return dev->handle;
  return nullptr;
}

}  // namespace emu
