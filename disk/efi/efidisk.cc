// The firmware's block devices as disks fd*, hd* and cd*. Whole devices are
// told apart from the partitions the firmware found by their device paths,
// and numbered in a stable order: sorted by last node, then by whole path.
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/error_scope.h>
#include <vesk/disk.h>
#include <vesk/efi/efi.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

struct vesk_efidisk_data {
  vesk_efi_handle_t handle;
  vesk_efi_device_path_t *device_path;
  // Cleared during classification to mark the record as used.
  vesk_efi_device_path_t *last_device_path;
  vesk_efi_block_io *block_io;
  vesk_efi_disk_io *disk_io;
  vesk_efidisk_data *next;
};

namespace {

vesk_efi_guid_t block_io_guid = VESK_EFI_BLOCK_IO_GUID;
vesk_efi_guid_t disk_io_guid = VESK_EFI_DISK_IO_GUID;

vesk_efidisk_data *fd_devices;
vesk_efidisk_data *hd_devices;
vesk_efidisk_data *cd_devices;

extern vesk_disk_dev efidisk_dev;

// Device-path nodes. A node shorter than its own header cannot be stepped
// over, so it ends the path like an end node instead of looping.
unsigned node_length(const vesk_efi_device_path_t *dp) { return VESK_EFI_DEVICE_PATH_LENGTH(dp); }

bool ends_path(const vesk_efi_device_path_t *dp) {
  return VESK_EFI_END_ENTIRE_DEVICE_PATH(dp) || node_length(dp) < sizeof(vesk_efi_device_path_t);
}

bool is_media(const vesk_efi_device_path_t *dp, unsigned subtype) {
  return dp && VESK_EFI_DEVICE_PATH_TYPE(dp) == VESK_EFI_MEDIA_DEVICE_PATH_TYPE &&
         VESK_EFI_DEVICE_PATH_SUBTYPE(dp) == subtype;
}

bool is_partition_node(const vesk_efi_device_path_t *dp) {
  return is_media(dp, VESK_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE) ||
         is_media(dp, VESK_EFI_CDROM_DEVICE_PATH_SUBTYPE);
}

vesk_efi_device_path_t *find_last_device_path(vesk_efi_device_path_t *dp) {
  if (!dp || ends_path(dp)) return nullptr;
  for (;;) {
    vesk_efi_device_path_t *next = VESK_EFI_NEXT_DEVICE_PATH(dp);
    if (ends_path(next)) return dp;
    dp = next;
  }
}

void set_end_node(vesk_efi_device_path_t *dp) {
  dp->type = VESK_EFI_END_DEVICE_PATH_TYPE;
  dp->subtype = VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
  dp->length[0] = sizeof(vesk_efi_device_path_t);
  dp->length[1] = 0;
}

vesk_efi_device_path_t *duplicate_device_path(const vesk_efi_device_path_t *dp) {
  vesk_size_t len = 0;
  for (const vesk_efi_device_path_t *p = dp; !ends_path(p); p = VESK_EFI_NEXT_DEVICE_PATH(p))
    len += node_length(p);
  auto *copy =
      static_cast<vesk_efi_device_path_t *>(vesk_malloc(len + sizeof(vesk_efi_device_path_t)));
  if (!copy) return nullptr;
  vesk_memcpy(copy, dp, len);
  set_end_node(reinterpret_cast<vesk_efi_device_path_t *>(reinterpret_cast<uint8_t *>(copy) + len));
  return copy;
}

// DP without its last node; null when it has none or memory is short.
vesk_efi_device_path_t *parent_device_path(const vesk_efi_device_path_t *dp) {
  vesk_efi_device_path_t *copy = duplicate_device_path(dp);
  if (!copy) return nullptr;
  vesk_efi_device_path_t *last = find_last_device_path(copy);
  if (!last) {
    vesk_free(copy);
    return nullptr;
  }
  set_end_node(last);
  return copy;
}

// The path of the whole disk a partition path belongs to. Some firmware
// nests the logical partitions of an MBR under the extended partition's own
// node, so every trailing hard-drive node goes, not only the last.
vesk_efi_device_path_t *disk_device_path(const vesk_efi_device_path_t *dp) {
  vesk_efi_device_path_t *copy = parent_device_path(dp);
  if (!copy) return nullptr;
  vesk_efi_device_path_t *last;
  while ((last = find_last_device_path(copy)) &&
         is_media(last, VESK_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE))
    set_end_node(last);
  return copy;
}

int compare_device_paths(const vesk_efi_device_path_t *a, const vesk_efi_device_path_t *b) {
  if (!a || !b) return 1;
  for (;;) {
    int ta = VESK_EFI_DEVICE_PATH_TYPE(a), tb = VESK_EFI_DEVICE_PATH_TYPE(b);
    int sa = VESK_EFI_DEVICE_PATH_SUBTYPE(a), sb = VESK_EFI_DEVICE_PATH_SUBTYPE(b);
    int la = node_length(a), lb = node_length(b);
    if (ta != tb) return tb - ta;
    if (sa != sb) return sa - sb;
    if (la != lb) return la - lb;
    if (la < static_cast<int>(sizeof(vesk_efi_device_path_t))) return 0;
    if (int r = vesk_memcmp(a, b, static_cast<vesk_size_t>(la))) return r;
    if (VESK_EFI_END_ENTIRE_DEVICE_PATH(a)) return 0;
    a = VESK_EFI_NEXT_DEVICE_PATH(a);
    b = VESK_EFI_NEXT_DEVICE_PATH(b);
  }
}

// Start and size of a hard-drive node, when it is long enough to hold them.
bool hard_drive_extent(const vesk_efi_device_path_t *dp, uint64_t *start, uint64_t *size) {
  vesk::bytes node(dp, node_length(dp));
  return node.read(8, *start) && node.read(16, *size);
}

void free_devices(vesk_efidisk_data *devices) {
  while (devices) {
    vesk_efidisk_data *next = devices->next;
    vesk_free(devices);
    devices = next;
  }
}

// One record per handle with Disk I/O, newest first. Any allocation failure
// gives up the whole list.
vesk_efidisk_data *make_devices() {
  vesk_efi_uintn_t num = 0;
  vesk_efi_handle_t *handles =
      vesk_efi_locate_handle(VESK_EFI_BY_PROTOCOL, &disk_io_guid, nullptr, &num);
  if (!handles) return nullptr;

  vesk_efidisk_data *devices = nullptr;
  for (vesk_efi_uintn_t i = 0; i < num; i++) {
    vesk_efi_device_path_t *dp = vesk_efi_get_device_path(handles[i]);
    if (!dp) continue;
    vesk_efi_device_path_t *ldp = find_last_device_path(dp);
    if (!ldp) continue;
    auto *bio = static_cast<vesk_efi_block_io *>(
        vesk_efi_open_protocol(handles[i], &block_io_guid, VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL));
    auto *dio = static_cast<vesk_efi_disk_io *>(
        vesk_efi_open_protocol(handles[i], &disk_io_guid, VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL));
    if (!bio || !dio) continue;

    auto *d = static_cast<vesk_efidisk_data *>(vesk_malloc(sizeof(vesk_efidisk_data)));
    if (!d) {
      free_devices(devices);
      devices = nullptr;
      break;
    }
    d->handle = handles[i];
    d->device_path = dp;
    d->last_device_path = ldp;
    d->block_io = bio;
    d->disk_io = dio;
    d->next = devices;
    devices = d;
  }
  vesk_free(handles);
  return devices;
}

// Inserts a copy of D in sorted position, unless it is there already.
void add_device(vesk_efidisk_data **list, const vesk_efidisk_data *d) {
  vesk_efidisk_data **pos = list;
  for (; *pos; pos = &(*pos)->next) {
    const vesk_efidisk_data *e = *pos;
    int r = compare_device_paths(find_last_device_path(e->device_path),
                                 find_last_device_path(d->device_path));
    if (r == 0) r = compare_device_paths(e->device_path, d->device_path);
    if (r == 0) return;
    if (r > 0) break;
  }
  auto *copy = static_cast<vesk_efidisk_data *>(vesk_malloc(sizeof(vesk_efidisk_data)));
  if (!copy) return;
  *copy = *d;
  copy->next = *pos;
  *pos = copy;
}

// The first record other than D whose path is D's path without its last node.
vesk_efidisk_data *find_parent(vesk_efidisk_data *devices, const vesk_efidisk_data *d,
                               bool *failed) {
  vesk_efi_device_path_t *parent = parent_device_path(d->device_path);
  *failed = !parent;
  if (!parent) return nullptr;
  vesk_efidisk_data *found = nullptr;
  for (vesk_efidisk_data *e = devices; e; e = e->next)
    if (e != d && compare_device_paths(parent, e->device_path) == 0) {
      found = e;
      break;
    }
  vesk_free(parent);
  return found;
}

void name_devices(vesk_efidisk_data *devices) {
  unsigned count = 0;
  for (vesk_efidisk_data *d = devices; d; d = d->next) count++;

  // Partitions the firmware found name their whole disk.
  for (vesk_efidisk_data *d = devices; d; d = d->next) {
    if (!is_partition_node(d->last_device_path)) continue;
    unsigned kind = VESK_EFI_DEVICE_PATH_SUBTYPE(d->last_device_path);
    d->last_device_path = nullptr;

    bool failed;
    vesk_efidisk_data *parent = find_parent(devices, d, &failed);
    // A partition whose parent is itself a partition (logical partitions
    // nested under their extended partition): walk up to the whole disk,
    // marking the partitions on the way, so no partition becomes a disk.
    for (unsigned depth = 0; parent && depth < count; depth++) {
      vesk_efi_device_path_t *pl = find_last_device_path(parent->device_path);
      if (!is_partition_node(pl)) break;
      kind = VESK_EFI_DEVICE_PATH_SUBTYPE(pl);
      parent->last_device_path = nullptr;
      parent = find_parent(devices, parent, &failed);
    }
    if (!parent || !parent->last_device_path ||
        is_partition_node(find_last_device_path(parent->device_path)))
      continue;
    add_device(kind == VESK_EFI_CDROM_DEVICE_PATH_SUBTYPE ? &cd_devices : &hd_devices, parent);
    parent->last_device_path = nullptr;
  }

  // What is left is judged by its media.
  for (vesk_efidisk_data *d = devices; d; d = d->next) {
    if (!d->last_device_path) continue;
    const vesk_efi_block_io_media *m = d->block_io->media;
    if (m->logical_partition)
      add_device(&fd_devices, d);
    else if (m->read_only && m->block_size > VESK_DISK_SECTOR_SIZE)
      add_device(&cd_devices, d);
    else
      add_device(&hd_devices, d);
  }
}

int efidisk_iterate(vesk_disk_iterate_hook_t hook) {
  struct kind {
    const char *prefix;
    vesk_efidisk_data *list;
  } kinds[] = {{"fd", fd_devices}, {"hd", hd_devices}, {"cd", cd_devices}};
  char name[16];
  for (const kind &k : kinds) {
    int i = 0;
    for (vesk_efidisk_data *d = k.list; d; d = d->next, i++) {
      vesk_snprintf(name, sizeof name, "%s%d", k.prefix, i);
      vesk_dprintf("efidisk", "iterating %s\n", name);
      if (hook(name)) return 1;
    }
  }
  return 0;
}

vesk_err_t not_efidisk() { return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "not a efidisk"); }

vesk_err_t efidisk_open(const char *name, vesk_disk *disk) {
  vesk_dprintf("efidisk", "opening %s\n", name);
  if (name[0] == '\0' || name[1] != 'd') return not_efidisk();
  vesk_efidisk_data *list;
  switch (name[0]) {
    case 'f':
      list = fd_devices;
      break;
    case 'h':
      list = hd_devices;
      break;
    case 'c':
      list = cd_devices;
      break;
    default:
      return not_efidisk();
  }
  // Success is told by END alone, so a stale pending error cannot mislead.
  char *end = nullptr;
  unsigned long num = vesk_strtoul(name + 2, &end, 10);
  if (!end || num > 0x7fffffffu) return not_efidisk();

  disk->has_partitions = name[0] == 'h';
  vesk_efidisk_data *d = list;
  for (unsigned long i = 0; d && i < num; i++) d = d->next;
  if (!d) return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "no such device");

  disk->id = static_cast<uint32_t>(num * 256 + static_cast<unsigned char>(name[0]));
  const vesk_efi_block_io_media *m = d->block_io->media;
  vesk_dprintf("efidisk", "m = %p, last block = %llx, block size = %x\n", m,
               static_cast<unsigned long long>(m->last_block), m->block_size);
  disk->total_sectors = (m->last_block + 1) * (m->block_size >> VESK_DISK_SECTOR_BITS);
  disk->data = d;
  vesk_dprintf("efidisk", "opening %s succeeded\n", name);
  return VESK_ERR_NONE;
}

void efidisk_close(vesk_disk *disk) { vesk_dprintf("efidisk", "closing %s\n", disk->name); }

vesk_err_t efidisk_read(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t size, char *buf) {
  auto *d = static_cast<vesk_efidisk_data *>(disk->data);
  vesk_dprintf("efidisk", "reading 0x%lx sectors at the sector 0x%llx from %s\n",
               static_cast<unsigned long>(size), static_cast<unsigned long long>(sector),
               disk->name);
  vesk_efi_status_t status =
      d->disk_io->read(d->disk_io, d->block_io->media->media_id, sector << VESK_DISK_SECTOR_BITS,
                       size << VESK_DISK_SECTOR_BITS, buf);
  if (status != VESK_EFI_SUCCESS) return vesk_error(VESK_ERR_READ_ERROR, "efidisk read error");
  return VESK_ERR_NONE;
}

vesk_err_t efidisk_write(vesk_disk *disk, vesk_disk_addr_t sector, vesk_size_t size,
                         const char *buf) {
  auto *d = static_cast<vesk_efidisk_data *>(disk->data);
  vesk_dprintf("efidisk", "writing 0x%lx sectors at the sector 0x%llx to %s\n",
               static_cast<unsigned long>(size), static_cast<unsigned long long>(sector),
               disk->name);
  vesk_efi_status_t status =
      d->disk_io->write(d->disk_io, d->block_io->media->media_id, sector << VESK_DISK_SECTOR_BITS,
                        size << VESK_DISK_SECTOR_BITS, const_cast<char *>(buf));
  if (status != VESK_EFI_SUCCESS) return vesk_error(VESK_ERR_WRITE_ERROR, "efidisk write error");
  return VESK_ERR_NONE;
}

vesk_disk_dev efidisk_dev = {
    "efidisk",     VESK_DISK_ID_EFIDISK, efidisk_iterate, efidisk_open,
    efidisk_close, efidisk_read,         efidisk_write,   nullptr,
};

// Opens this driver's disks in turn until HOOK keeps one (returns true).
// The kept disk is returned open; a disk that fails to open ends the walk.
vesk_disk *find_disk(vesk::function_ref<bool(vesk_disk *)> keep) {
  vesk_disk *found = nullptr;
  (void)efidisk_iterate([&](const char *name) {
    vesk_disk *disk = vesk_disk_open(name);
    if (!disk) return 1;
    if (disk->dev == &efidisk_dev && keep(disk)) {
      found = disk;
      return 1;
    }
    vesk_disk_close(disk);
    return 0;
  });
  return found;
}

const vesk_efi_device_path_t *path_of(const vesk_disk *disk) {
  return static_cast<const vesk_efidisk_data *>(disk->data)->device_path;
}

char *partition_device_name(const vesk_efi_device_path_t *dp, const vesk_efi_device_path_t *ldp) {
  uint64_t start, size;
  if (!hard_drive_extent(ldp, &start, &size)) return nullptr;
  vesk_efi_device_path_t *parent = disk_device_path(dp);
  if (!parent) return nullptr;
  vesk_disk *disk =
      find_disk([&](vesk_disk *d) { return compare_device_paths(path_of(d), parent) == 0; });
  vesk_free(parent);
  if (!disk) return nullptr;

  char *part = nullptr;
  (void)vesk_partition_iterate(disk, [&](vesk_disk *, const vesk_partition *p) {
    if (p->start != start || p->len != size) return 0;
    part = vesk_partition_get_name(p);
    return 1;
  });
  char *name = part ? vesk_xasprintf("%s,%s", disk->name, part) : nullptr;
  vesk_free(part);
  vesk_disk_close(disk);
  return name;
}

}  // namespace

void vesk_efidisk_init(void) {
  vesk_efidisk_data *devices = make_devices();
  name_devices(devices);
  free_devices(devices);
  vesk_disk_dev_register(&efidisk_dev);
}

void vesk_efidisk_fini(void) {
  free_devices(fd_devices);
  free_devices(hd_devices);
  free_devices(cd_devices);
  fd_devices = hd_devices = cd_devices = nullptr;
  vesk_disk_dev_unregister(&efidisk_dev);
}

vesk_efi_handle_t vesk_efidisk_get_device_handle(vesk_disk *disk) {
  if (disk->dev->id != VESK_DISK_ID_EFIDISK) return nullptr;
  auto *d = static_cast<vesk_efidisk_data *>(disk->data);
  if (disk->name[0] != 'h' || !disk->partition) return d->handle;

  vesk::error_scope keep;
  vesk_efi_handle_t handle = nullptr;
  vesk_efidisk_data *devices = make_devices();
  for (vesk_efidisk_data *c = devices; c; c = c->next) {
    if (!is_media(c->last_device_path, VESK_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE)) continue;
    vesk_efi_device_path_t *parent = disk_device_path(c->device_path);
    if (!parent) break;
    int r = compare_device_paths(parent, d->device_path);
    vesk_free(parent);
    uint64_t start, size;
    if (r == 0 && hard_drive_extent(c->last_device_path, &start, &size) &&
        start == disk->partition->start && size == disk->partition->len) {
      handle = c->handle;
      break;
    }
  }
  free_devices(devices);
  return handle;
}

char *vesk_efidisk_get_device_name(vesk_efi_handle_t handle) {
  vesk_efi_device_path_t *dp = vesk_efi_get_device_path(handle);
  vesk_efi_device_path_t *ldp = find_last_device_path(dp);
  if (!ldp) return nullptr;

  // Failure is told by the result alone: leave the error state as found.
  vesk::error_scope keep;
  char *name = nullptr;
  if (is_media(ldp, VESK_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE)) {
    name = partition_device_name(dp, ldp);
  } else {
    vesk_disk *disk =
        find_disk([&](vesk_disk *d) { return compare_device_paths(path_of(d), dp) == 0; });
    if (disk) {
      name = vesk_strdup(disk->name);
      vesk_disk_close(disk);
    }
  }
  return name;
}
