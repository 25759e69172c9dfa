// Devices: an opened disk named like a disk, and the walk over every disk
// and partition of every driver.
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

namespace {

struct name_item {
  name_item *next;
  char *name;
};

// Holds the newest error of a walk aside, so that one unreadable disk does
// not make every later open see a pending error; restored at the end.
struct deferred_error {
  vesk_err_t code = VESK_ERR_NONE;
  char message[VESK_MAX_ERRMSG];

  void take() {
    if (vesk_errno == VESK_ERR_NONE) return;
    code = vesk_errno;
    vesk_memcpy(message, vesk_errmsg, sizeof message);
    vesk_errno = VESK_ERR_NONE;
  }
  void restore() {
    if (code == VESK_ERR_NONE || vesk_errno != VESK_ERR_NONE) return;
    vesk_errno = code;
    vesk_memcpy(vesk_errmsg, message, sizeof message);
  }
};

// Names of DISK's partitions as "disk,part", newest first (the reverse of
// the map's order). A name that cannot be made ends the collection.
name_item *collect_partition_names(vesk_disk *disk) {
  name_item *head = nullptr;
  (void)vesk_partition_iterate(disk, [&](vesk_disk *d, const vesk_partition *p) {
    char *part = vesk_partition_get_name(p);
    if (!part) return 1;
    char *full = vesk_xasprintf("%s,%s", d->name, part);
    vesk_free(part);
    auto *item = full ? static_cast<name_item *>(vesk_malloc(sizeof(name_item))) : nullptr;
    if (!item) {
      vesk_free(full);
      return 1;
    }
    item->name = full;
    item->next = head;
    head = item;
    return 0;
  });
  return head;
}

}  // namespace

vesk_device *vesk_device_open(const char *name) {
  if (!name || !*name) {
    name = vesk_env_get("root");
    if (!name || !*name) {
      vesk_error(VESK_ERR_BAD_DEVICE, "no device is set");
      return nullptr;
    }
  }
  auto *dev = static_cast<vesk_device *>(vesk_malloc(sizeof(vesk_device)));
  if (!dev) return nullptr;
  dev->net = nullptr;
  dev->disk = vesk_disk_open(name);
  if (!dev->disk) {
    vesk_free(dev);
    return nullptr;
  }
  return dev;
}

vesk_err_t vesk_device_close(vesk_device *device) {
  if (device->disk) vesk_disk_close(device->disk);
  vesk_free(device);
  return vesk_errno;
}

int vesk_device_iterate(vesk::function_ref<int(const char *name)> hook) {
  deferred_error deferred;
  int ret = vesk_disk_dev_iterate([&](const char *disk_name) {
    if (hook(disk_name)) return 1;

    vesk_device *dev = vesk_device_open(disk_name);
    if (!dev) {
      deferred.take();
      return 0;
    }
    name_item *names = nullptr;
    if (dev->disk->has_partitions) names = collect_partition_names(dev->disk);
    vesk_device_close(dev);
    deferred.take();

    int stop = 0;
    while (names) {
      name_item *item = names;
      names = item->next;
      if (!stop) stop = hook(item->name);
      vesk_free(item->name);
      vesk_free(item);
    }
    return stop;
  });
  deferred.restore();
  return ret ? 1 : 0;
}
