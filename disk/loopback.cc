// Loopback disks: a file seen as a disk of its own (a CD image on a FAT
// partition, say), and the `loopback' command that names them.
#include <vesk/cpp/list_view.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

struct loop_dev {
  loop_dev *next;
  char *devname;
  char *filename;
  int has_partitions;
  // The disk id, and with it the key of the disk's cached sectors: fresh
  // for every new or replaced file, so no file is ever served another's
  // sectors from the cache.
  uint32_t id;
  // Set while the disk's file is being opened, which a file on the disk
  // itself would need: such a disk cannot be opened.
  bool opening;
};

loop_dev *loop_list;
uint32_t last_id;

vesk::list_view<loop_dev> loops() { return vesk::list_view<loop_dev>(loop_list); }

loop_dev *find(const char *name) {
  return loops().find_if([&](const loop_dev &d) { return vesk_strcmp(d.devname, name) == 0; });
}

void free_loop(loop_dev *d) {
  vesk_free(d->devname);
  vesk_free(d->filename);
  vesk_free(d);
}

enum { OPT_DELETE, OPT_PARTITIONS };

const vesk_arg_option options[] = {
    {"delete", 'd', 0, "delete the loopback device entry", nullptr, 0},
    {"partitions", 'p', 0, "simulate a hard drive with partitions", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

vesk_err_t cmd_loopback(vesk_extcmd *ext, int argc, char **args) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "device name required");
  const vesk_arg_state *state = ext->state;

  if (state[OPT_DELETE].set) {
    loop_dev *d = find(args[0]);
    if (!d) return vesk_error(VESK_ERR_BAD_DEVICE, "Device not found");
    loops().remove(d);
    free_loop(d);
    return VESK_ERR_NONE;
  }

  if (argc < 2) return vesk_error(VESK_ERR_BAD_ARGUMENT, "file name required");
  vesk_file *file = vesk_file_open(args[1]);
  if (!file) return vesk_errno;
  (void)vesk_file_close(file);

  char *filename = vesk_strdup(args[1]);
  if (!filename) return vesk_errno;
  loop_dev *d = find(args[0]);
  if (d) {
    vesk_free(d->filename);
  } else {
    d = static_cast<loop_dev *>(vesk_zalloc(sizeof(loop_dev)));
    char *devname = d ? vesk_strdup(args[0]) : nullptr;
    if (!devname) {
      vesk_free(d);
      vesk_free(filename);
      return vesk_errno;
    }
    d->devname = devname;
    loops().push_front(d);
  }
  d->filename = filename;
  d->has_partitions = state[OPT_PARTITIONS].set;
  d->id = ++last_id;
  return VESK_ERR_NONE;
}

int loopback_iterate(vesk_disk_iterate_hook_t hook) {
  for (loop_dev &d : loops())
    if (hook(d.devname)) return 1;
  return 0;
}

vesk_err_t loopback_open(const char *name, vesk_disk *disk) {
  loop_dev *d = find(name);
  if (!d) return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "Can't open device");
  if (d->opening)
    return vesk_error(VESK_ERR_BAD_DEVICE, "loopback device `%s' is inside its own file", name);
  d->opening = true;
  vesk_file *file = vesk_file_open(d->filename);
  d->opening = false;
  if (!file) return vesk_errno;

  disk->total_sectors =
      (file->size + VESK_DISK_SECTOR_SIZE - 1) >> VESK_DISK_SECTOR_BITS;
  disk->has_partitions = d->has_partitions;
  disk->id = d->id;
  disk->data = file;
  return VESK_ERR_NONE;
}

void loopback_close(vesk_disk *disk) { (void)vesk_file_close(static_cast<vesk_file *>(disk->data)); }

// Bytes past the end of the file read as zeros.
vesk_err_t loopback_read(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t size, char *buf) {
  auto *file = static_cast<vesk_file *>(disk->data);
  uint64_t pos = sector << VESK_DISK_SECTOR_BITS;
  uint64_t want = static_cast<uint64_t>(size) << VESK_DISK_SECTOR_BITS;
  uint64_t got = 0;
  if (pos < file->size) {
    if (vesk_file_seek(file, pos) == static_cast<vesk_off_t>(-1)) return vesk_errno;
    while (got < want) {
      const uint64_t rest = want - got;
      const vesk_size_t chunk = rest < (1u << 30) ? static_cast<vesk_size_t>(rest) : 1u << 30;
      const vesk_ssize_t n = vesk_file_read(file, buf + got, chunk);
      if (n < 0) return vesk_errno;
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
  }
  vesk_memset(buf + got, 0, static_cast<vesk_size_t>(want - got));
  return VESK_ERR_NONE;
}

vesk_err_t loopback_write(vesk_disk *, vesk_disk_addr_t, vesk_size_t, const char *) {
  return VESK_ERR_NOT_IMPLEMENTED_YET;
}

vesk_disk_dev loopback_dev = {
    .name = "loopback",
    .id = VESK_DISK_ID_LOOPBACK,
    .iterate = loopback_iterate,
    .open = loopback_open,
    .close = loopback_close,
    .read = loopback_read,
    .write = loopback_write,
    .next = nullptr,
};

vesk_extcmd *cmd;

}  // namespace

VESK_MOD_INIT(loopback) {
  cmd = vesk_register_extcmd("loopback", cmd_loopback, VESK_COMMAND_FLAG_BOTH,
                             "loopback [-d|-p] DEVICENAME FILE", "Make a device of a file.",
                             options);
  vesk_disk_dev_register(&loopback_dev);
}

VESK_MOD_FINI(loopback) {
  vesk_unregister_extcmd(cmd);
  vesk_disk_dev_unregister(&loopback_dev);
  for (loop_dev &d : loops()) free_loop(&d);
  loop_list = nullptr;
}
