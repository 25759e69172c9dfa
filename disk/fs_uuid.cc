// UUID volumes: the disk "UUID=xxxx" stands for whichever device carries a
// filesystem with that UUID, and reads through that device's own driver.
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

namespace {

constexpr char PREFIX[] = "UUID=";
constexpr vesk_size_t PREFIX_LEN = sizeof PREFIX - 1;

// The disk ids handed out: one per underlying whole disk, kept for the
// module's life. Two UUID disks share cached sectors exactly when they sit
// on one disk, whose sectors they read alike; a count of devices, which
// shifts as loopback disks come and go, could give another disk's id.
struct known_disk {
  known_disk *next;
  uint32_t dev_id;
  uint32_t disk_id;
};
known_disk *known;
uint32_t known_count;

// Set while a search walks the devices: a loopback disk whose file lies
// on a UUID volume would start another walk from inside this one.
bool searching;

// The id for the disk under DISK; 0 when out of memory.
uint32_t id_for(const vesk_disk *disk) {
  uint32_t id = known_count;
  for (known_disk *k = known; k; k = k->next, id--)
    if (k->dev_id == disk->dev->id && k->disk_id == disk->id) return id;
  auto *k = static_cast<known_disk *>(vesk_malloc(sizeof(known_disk)));
  if (!k) return 0;
  k->dev_id = disk->dev->id;
  k->disk_id = disk->id;
  k->next = known;
  known = k;
  return ++known_count;
}

// The first device whose filesystem has UUID (ignoring case), left open.
vesk_device *find_device(const char *uuid) {
  vesk_device *found = nullptr;
  searching = true;
  (void)vesk_device_iterate([&](const char *name) {
    vesk_device *dev = vesk_device_open(name);
    if (dev) {
      vesk_fs *fs = vesk_fs_probe(dev);
      char *text = nullptr;
      if (fs && fs->uuid && fs->uuid(dev, &text) == VESK_ERR_NONE && text &&
          vesk_strcasecmp(text, uuid) == 0)
        found = dev;
      vesk_free(text);
      if (!found) (void)vesk_device_close(dev);
    }
    vesk_errno = VESK_ERR_NONE;
    return found ? 1 : 0;
  });
  // What the walk kept of devices it could not open is swallowed too.
  vesk_errno = VESK_ERR_NONE;
  searching = false;
  return found;
}

vesk_err_t uuid_open(const char *name, vesk_disk *disk) {
  if (vesk_strncmp(name, PREFIX, PREFIX_LEN) != 0 || searching)
    return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "not a UUID virtual volume");
  vesk_device *dev = find_device(name + PREFIX_LEN);
  if (!dev) return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "no matching UUID found");

  vesk_disk *under = dev->disk;
  vesk_partition *part = nullptr;
  if (under->partition) {
    part = static_cast<vesk_partition *>(vesk_malloc(sizeof(vesk_partition)));
    if (!part) {
      (void)vesk_device_close(dev);
      return vesk_errno;
    }
    // The map's own data stay with the underlying disk, which frees them.
    *part = *under->partition;
    part->data = nullptr;
  }
  const uint32_t id = id_for(under);
  if (!id) {
    vesk_free(part);
    (void)vesk_device_close(dev);
    return vesk_errno;
  }
  disk->has_partitions = 0;
  disk->total_sectors = under->total_sectors;
  disk->partition = part;
  disk->id = id;
  disk->data = dev;
  return VESK_ERR_NONE;
}

void uuid_close(vesk_disk *disk) { (void)vesk_device_close(static_cast<vesk_device *>(disk->data)); }

vesk_disk *underlying(vesk_disk *disk) { return static_cast<vesk_device *>(disk->data)->disk; }

vesk_err_t uuid_read(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t size, char *buf) {
  vesk_disk *under = underlying(disk);
  return under->dev->read(under, sector, size, buf);
}

vesk_err_t uuid_write(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t size,
                      const char *buf) {
  vesk_disk *under = underlying(disk);
  return under->dev->write(under, sector, size, buf);
}

vesk_disk_dev uuid_dev = {
    .name = "fs_uuid",
    .id = VESK_DISK_ID_UUID,
    .iterate = nullptr,
    .open = uuid_open,
    .close = uuid_close,
    .read = uuid_read,
    .write = uuid_write,
    .next = nullptr,
};

}  // namespace

VESK_MOD_INIT(fs_uuid) { vesk_disk_dev_register(&uuid_dev); }

VESK_MOD_FINI(fs_uuid) {
  vesk_disk_dev_unregister(&uuid_dev);
  while (known) {
    known_disk *k = known;
    known = k->next;
    vesk_free(k);
  }
  known_count = 0;
}
