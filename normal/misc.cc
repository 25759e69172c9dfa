// One-line device descriptions, for listings and completion.
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/partition.h>

#include "normal_int.h"

namespace {

// Prints one line about a device: its name, then the filesystem found on its disk, a partition
// table or neither. Errors from the probe and the optional queries are cleared on the way, while
// what a failed open leaves in vesk_errno is returned.
void print_fs_details(vesk_device *dev, vesk_fs *fs) {
  vesk_printf("Filesystem type %s", fs->name);
  if (fs->label) {
    // Freed below even when the hook fails, so it needs a defined value from the start.
    char *label = nullptr;
    if (fs->label(dev, &label) == VESK_ERR_NONE && label && *label)
      vesk_printf(", Label %s", label);
    vesk_free(label);
    vesk_errno = VESK_ERR_NONE;
  }
  if (fs->mtime) {
    int32_t tm;
    if (fs->mtime(dev, &tm) == VESK_ERR_NONE) {
      vesk_datetime dt;
      vesk_unixtime2datetime(tm, &dt);
      vesk_printf(", Last modification time %d-%02d-%02d %02d:%02d:%02d %s", dt.year, dt.month,
                  dt.day, dt.hour, dt.minute, dt.second, vesk_get_weekday_name(&dt));
    }
    vesk_errno = VESK_ERR_NONE;
  }
  if (fs->uuid) {
    char *uuid = nullptr;
    if (fs->uuid(dev, &uuid) == VESK_ERR_NONE && uuid && *uuid) vesk_printf(", UUID %s", uuid);
    vesk_free(uuid);
    vesk_errno = VESK_ERR_NONE;
  }
}

}  // namespace

bool disk_has_partitions(vesk_disk *disk) {
  // A disk already narrowed to a partition counts as having none.
  if (!disk->has_partitions || disk->partition) return false;
  // Returning 1 ends the walk at the first partition reported.
  int found = vesk_partition_iterate(disk, [](vesk_disk *, const vesk_partition *) { return 1; });
  vesk_errno = VESK_ERR_NONE;
  return found == 1;
}

vesk_err_t vesk_normal_print_device_info(const char *name) {
  // A comma marks a partition: `hd0,1` gets the indented form, `hd0` the plain one.
  if (vesk_strchr(name, ','))
    vesk_printf("\tPartition %s: ", name);
  else
    vesk_printf("Device %s: ", name);

  vesk_device *dev = vesk_device_open(name);
  if (!dev) {
    vesk_printf("Filesystem cannot be accessed");
  } else {
    if (dev->disk) {
      vesk_fs *fs = vesk_fs_probe(dev);
      // Finding no filesystem is an ordinary answer here, so its error must not reach the
      // partition walk or the result.
      vesk_errno = VESK_ERR_NONE;
      if (fs)
        print_fs_details(dev, fs);
      else if (disk_has_partitions(dev->disk))
        vesk_printf("Partition table");
      else
        vesk_printf("Unknown filesystem");
    }
    vesk_device_close(dev);
  }
  vesk_printf("\n");
  return vesk_errno;
}
