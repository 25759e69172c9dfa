// Devices, filesystem drivers and files.
#pragma once

#include <vesk/cpp/guard.h>
#include <vesk/disk.h>

struct vesk_device {
  vesk_disk *disk;
  void *net;  // always empty
};

struct vesk_dirhook_info {
  unsigned dir : 1;
  unsigned mtime_set : 1;
  unsigned case_insensitive : 1;
  int32_t mtime;
};

typedef vesk::function_ref<int(const char *filename, const vesk_dirhook_info *info)>
    vesk_fs_dir_hook_t;

struct vesk_file;

struct vesk_fs {
  const char *name;
  vesk_err_t (*dir)(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook);
  vesk_err_t (*open)(vesk_file *file, const char *name);
  vesk_ssize_t (*read)(vesk_file *file, char *buf, vesk_size_t len);
  vesk_err_t (*close)(vesk_file *file);
  vesk_err_t (*label)(vesk_device *device, char **label);
  vesk_err_t (*uuid)(vesk_device *device, char **uuid);
  vesk_err_t (*mtime)(vesk_device *device, int32_t *timebuf);
  vesk_fs *next;
};

struct vesk_file {
  vesk_device *device;
  vesk_fs *fs;
  vesk_off_t offset;
  vesk_off_t size;
  void *data;
  vesk_disk_read_hook_t read_hook;
};

// Opens the device NAME, or the `root' device when NAME is null or empty.
VESK_EXPORT vesk_device *vesk_device_open(const char *name);
// Closes the disk, frees the record; returns the pending error code.
VESK_EXPORT vesk_err_t vesk_device_close(vesk_device *device);
// Calls HOOK with every disk and partition name; 1 when a call stopped it.
VESK_EXPORT int vesk_device_iterate(vesk::function_ref<int(const char *name)> hook);

// The filesystem list, newest first.
VESK_INTERNAL vesk_fs *vesk_fs_list;
// The built-in filesystem of block lists ("0+1,100+2").
VESK_INTERNAL vesk_fs vesk_fs_blocklist;

// Puts FS at the head of the filesystem list.
VESK_EXPORT void vesk_fs_register(vesk_fs *fs);
// Unlinks FS; nothing when it is not registered.
VESK_EXPORT void vesk_fs_unregister(vesk_fs *fs);
VESK_EXPORT void vesk_fs_iterate(vesk::function_ref<int(const vesk_fs *)> hook);
// The driver that recognises the device's filesystem, or null.
VESK_EXPORT vesk_fs *vesk_fs_probe(vesk_device *device);
// Loads one more filesystem module; 0 when none is left (set by normal mode).
VESK_EXPORT int (*vesk_fs_autoload_hook)(void);

// The text between a leading "(" and the first ")", freshly allocated; null
// without an error when NAME has no device part.
VESK_EXPORT char *vesk_file_get_device_name(const char *name);
// The path part of NAME: what follows the ")" that closes a leading
// "(device)"; all of NAME when it names no device (a ")" in a plain path
// belongs to the path).
static inline const char *vesk_file_path_part(const char *name) {
  if (name[0] == '(')
    for (const char *p = name; *p; p++)
      if (*p == ')') return p + 1;
  return name;
}
// Opens "(device)path", "path" on `root', or a block list.
VESK_EXPORT vesk_file *vesk_file_open(const char *name);
// Reads up to LEN bytes (0: the rest) at the file's offset and advances it.
VESK_EXPORT vesk_ssize_t vesk_file_read(vesk_file *file, void *buf, vesk_size_t len);
// Moves the read position; the previous one, or all ones past the end.
VESK_EXPORT vesk_off_t vesk_file_seek(vesk_file *file, vesk_off_t offset);
VESK_EXPORT vesk_err_t vesk_file_close(vesk_file *file);

static inline vesk_off_t vesk_file_size(const vesk_file *file) { return file->size; }
static inline vesk_off_t vesk_file_tell(const vesk_file *file) { return file->offset; }

namespace vesk {
// Close what was opened, on scope exit.
inline void close_device(vesk_device *device) { (void)vesk_device_close(device); }
inline void close_file(vesk_file *file) { (void)vesk_file_close(file); }
using device_guard = guard<vesk_device, close_device>;
using file_guard = guard<vesk_file, close_file>;
}  // namespace vesk
