// The filesystem registry and probe, and the built-in filesystem that reads
// block lists: raw sector ranges of a device seen as one file.
#include <vesk/cpp/list_view.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

vesk_fs *vesk_fs_list;
int (*vesk_fs_autoload_hook)(void);

namespace {

// Set while a probe runs the autoload hook, which may probe again itself.
int autoload_depth;

vesk::list_view<vesk_fs> filesystems() { return vesk::list_view<vesk_fs>(vesk_fs_list); }

// Asks FS to list the root directory, looking at one entry at most.
// True when it recognised the device; false with the error pending.
bool try_fs(vesk_fs *fs, vesk_device *device) {
  vesk_dprintf("fs", "Detecting %s...\n", fs->name);
  (void)fs->dir(device, "/", [](const char *, const vesk_dirhook_info *) { return 1; });
  if (vesk_errno == VESK_ERR_NONE) return true;
  vesk_error_push();
  vesk_dprintf("fs", "%s detection failed.\n", fs->name);
  vesk_error_pop();
  return false;
}

struct block {
  uint64_t start;   // sector, relative to the device's partition
  uint32_t length;  // sectors; 0 ends the list
};

vesk_err_t invalid_name(const char *path) {
  return vesk_error(VESK_ERR_BAD_FILENAME, "invalid file name `%s'", path);
}

vesk_err_t blocklist_open(vesk_file *file, const char *path) {
  unsigned num = 1;
  for (const char *p = path; *p; p++)
    if (*p == ',') num++;

  auto *blocks = static_cast<block *>(vesk_malloc((num + 1) * sizeof(block)));
  if (!blocks) return vesk_errno;

  const uint64_t total = file->device->disk->total_sectors;
  const char *p = path;
  uint64_t size = 0;
  for (unsigned i = 0; i < num; i++) {
    uint64_t start = 0;
    if (*p != '+') {
      char *end;
      start = vesk_strtoull(p, &end, 0);
      if (vesk_errno != VESK_ERR_NONE || *end != '+') {
        vesk_free(blocks);
        return invalid_name(path);
      }
      p = end;
    }
    char *end;
    unsigned long length = vesk_strtoul(p + 1, &end, 0);
    if (vesk_errno != VESK_ERR_NONE || length == 0 ||
        (*end != '\0' && *end != ',' && !vesk_isspace(*end))) {
      vesk_free(blocks);
      return invalid_name(path);
    }
    if (start > total || length > total - start) {
      vesk_free(blocks);
      return vesk_error(VESK_ERR_BAD_FILENAME, "beyond the total sectors");
    }
    blocks[i].start = start;
    blocks[i].length = static_cast<uint32_t>(length);
    // In 64 bits: a block of 4 GiB or more must not wrap the size.
    size += static_cast<uint64_t>(length) << VESK_DISK_SECTOR_BITS;
    p = end;
    if (*p == '\0') {
      // Cannot happen while the commas are counted right; never step past
      // the end of the text regardless.
      if (i + 1 < num) {
        vesk_free(blocks);
        return invalid_name(path);
      }
      break;
    }
    p++;
  }
  blocks[num].start = 0;
  blocks[num].length = 0;

  file->data = blocks;
  file->size = size;
  return VESK_ERR_NONE;
}

vesk_ssize_t blocklist_read(vesk_file *file, char *buf, vesk_size_t len) {
  vesk_disk *disk = file->device->disk;
  uint64_t s = file->offset >> VESK_DISK_SECTOR_BITS;
  unsigned o = static_cast<unsigned>(file->offset & (VESK_DISK_SECTOR_SIZE - 1));
  vesk_size_t count = 0;

  for (const block *b = static_cast<const block *>(file->data); b->length && len; b++) {
    if (s >= b->length) {
      s -= b->length;
      continue;
    }
    uint64_t avail = ((b->length - s) << VESK_DISK_SECTOR_BITS) - o;
    vesk_size_t piece = avail < len ? static_cast<vesk_size_t>(avail) : len;
    disk->read_hook = file->read_hook;
    vesk_err_t err = vesk_disk_read(disk, b->start + s, o, piece, buf + count);
    disk->read_hook = nullptr;
    if (err != VESK_ERR_NONE) return -1;
    count += piece;
    len -= piece;
    s = 0;
    o = 0;
  }
  return static_cast<vesk_ssize_t>(count);
}

vesk_err_t blocklist_close(vesk_file *file) {
  vesk_free(file->data);
  return VESK_ERR_NONE;
}

}  // namespace

vesk_fs vesk_fs_blocklist = {
    "blocklist", nullptr, blocklist_open, blocklist_read, blocklist_close,
    nullptr,     nullptr, nullptr,        nullptr,
};

void vesk_fs_register(vesk_fs *fs) { filesystems().push_front(fs); }

void vesk_fs_unregister(vesk_fs *fs) { filesystems().remove(fs); }

void vesk_fs_iterate(vesk::function_ref<int(const vesk_fs *)> hook) {
  for (vesk_fs &fs : filesystems())
    if (hook(&fs)) return;
}

vesk_fs *vesk_fs_probe(vesk_device *device) {
  if (device->disk) {
    for (vesk_fs &fs : filesystems()) {
      if (try_fs(&fs, device)) return &fs;
      if (vesk_errno != VESK_ERR_BAD_FS) return nullptr;
      vesk_errno = VESK_ERR_NONE;
    }

    // Each call of the hook registers one more driver at the head of the list.
    if (vesk_fs_autoload_hook && autoload_depth == 0) {
      autoload_depth++;
      while (vesk_fs_autoload_hook()) {
        vesk_fs *fs = vesk_fs_list;
        if (!fs) continue;
        if (try_fs(fs, device)) {
          autoload_depth--;
          return fs;
        }
        if (vesk_errno != VESK_ERR_BAD_FS) {
          autoload_depth--;
          return nullptr;
        }
        vesk_errno = VESK_ERR_NONE;
      }
      autoload_depth--;
    }
  }
  vesk_error(VESK_ERR_UNKNOWN_FS, "unknown filesystem");
  return nullptr;
}
