// The disk layer: drivers, open disks, the sector cache.
#pragma once

#include <vesk/cpp/function_ref.h>
#include <vesk/cpp/guard.h>
#include <vesk/err.h>

#define VESK_DISK_SECTOR_SIZE 0x200
#define VESK_DISK_SECTOR_BITS 9

#define VESK_DISK_ID_LOOPBACK 2
#define VESK_DISK_ID_EFIDISK 3
#define VESK_DISK_ID_UUID 10
#define VESK_DISK_ID_SCSI 12

struct vesk_disk;
struct vesk_partition;

typedef vesk::function_ref<int(const char *name)> vesk_disk_iterate_hook_t;
// Told (absolute sector, byte offset in it, length) for each piece read.
typedef void (*vesk_disk_read_hook_t)(vesk_disk_addr_t sector, unsigned offset, unsigned length);

struct vesk_disk_dev {
  const char *name;
  uint32_t id;
  int (*iterate)(vesk_disk_iterate_hook_t hook);
  vesk_err_t (*open)(const char *name, vesk_disk *disk);
  void (*close)(vesk_disk *disk);
  vesk_err_t (*read)(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t size, char *buf);
  vesk_err_t (*write)(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t size, const char *buf);
  vesk_disk_dev *next;
};

struct vesk_disk {
  const char *name;
  vesk_disk_dev *dev;
  uint64_t total_sectors;
  int has_partitions;
  uint32_t id;
  vesk_partition *partition;
  vesk_disk_read_hook_t read_hook;
  void *data;
};

// The driver list, newest first.
VESK_INTERNAL vesk_disk_dev *vesk_disk_dev_list;

// Puts DEV at the head of the driver list.
VESK_EXPORT void vesk_disk_dev_register(vesk_disk_dev *dev);
// Unlinks DEV; nothing when it is not registered.
VESK_EXPORT void vesk_disk_dev_unregister(vesk_disk_dev *dev);
// Offers HOOK the disks of every driver; 1 when a hook call stopped the walk.
VESK_EXPORT int vesk_disk_dev_iterate(vesk_disk_iterate_hook_t hook);
// Opens "disk" or "disk,partition"; null with the error set on failure.
VESK_EXPORT vesk_disk *vesk_disk_open(const char *name);
VESK_EXPORT void vesk_disk_close(vesk_disk *disk);
// Reads SIZE bytes OFFSET bytes after the start of SECTOR (partition-relative).
VESK_EXPORT VESK_NODISCARD vesk_err_t vesk_disk_read(vesk_disk *disk, vesk_disk_addr_t sector,
                                                     vesk_off_t offset, vesk_size_t size,
                                                     void *buf);
// Writes with the same addressing; -1 when the range is outside the disk.
VESK_EXPORT VESK_NODISCARD vesk_err_t vesk_disk_write(vesk_disk *disk, vesk_disk_addr_t sector,
                                                      vesk_off_t offset, vesk_size_t size,
                                                      const void *buf);
// Length in sectors of the partition, or of the whole disk.
VESK_EXPORT uint64_t vesk_disk_get_size(vesk_disk *disk);
// Drops every cached unit not in use (memory pressure, expiry).
VESK_INTERNAL void vesk_disk_cache_invalidate_all(void);

// Unused by the system itself; kept for drivers that expect them.
VESK_EXPORT void (*vesk_disk_firmware_fini)(void);
VESK_EXPORT int vesk_disk_firmware_is_tainted;
VESK_EXPORT vesk_err_t (*vesk_disk_ata_pass_through)(vesk_disk *disk, void *parms);

namespace vesk {
// Closes an open disk on scope exit.
using disk_guard = guard<vesk_disk, vesk_disk_close>;
}  // namespace vesk
