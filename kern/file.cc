// Files: "(device)path" names, the choice of filesystem, the read position
// and reads clipped to the file's size.
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

// Opens a named file by splitting off the device, opening it and choosing a filesystem, which then
// does the reading and closing through its function pointers. The open file owns its device and
// keeps the position; reads are clipped to its size. A name without a device part yields null with
// no error, so vesk_file_open tells the cases apart by vesk_errno.
char *vesk_file_get_device_name(const char *name) {
  if (name[0] != '(') return nullptr;
  const char *close = vesk_strchr(name, ')');
  if (!close) {
    vesk_error(VESK_ERR_BAD_FILENAME, "missing `)'");
    return nullptr;
  }
  return vesk_strndup(name + 1, static_cast<vesk_size_t>(close - name - 1));
}

vesk_file *vesk_file_open(const char *name) {
  char *device_name = vesk_file_get_device_name(name);
  // An error left pending by earlier work fails the open as well.
  if (vesk_errno != VESK_ERR_NONE) {
    vesk_free(device_name);
    return nullptr;
  }
  const char *path = vesk_file_path_part(name);

  vesk::device_guard device(vesk_device_open(device_name));
  vesk_free(device_name);
  if (!device) return nullptr;

  auto *file = static_cast<vesk_file *>(vesk_malloc(sizeof(vesk_file)));
  if (!file) return nullptr;
  file->device = device.get();
  file->fs = nullptr;
  file->offset = 0;
  file->size = 0;
  file->data = nullptr;
  file->read_hook = nullptr;

  // A path without a leading slash is a block list: "0+1" means one sector from sector 0.
  if (*path != '/')
    file->fs = &vesk_fs_blocklist;
  else
    file->fs = vesk_fs_probe(device.get());

  // The filesystem's close is not called here, so a failing open must free its own data.
  if (!file->fs || file->fs->open(file, path) != VESK_ERR_NONE) {
    vesk_free(file);
    return nullptr;
  }
  // The file now owns the device, and vesk_file_close closes it.
  device.release();
  return file;
}

vesk_ssize_t vesk_file_read(vesk_file *file, void *buf, vesk_size_t len) {
  uint64_t rest = file->size > file->offset ? file->size - file->offset : 0;
  // A len of 0 asks for everything left, so buf must have room for it.
  uint64_t want = (len == 0 || len > rest) ? rest : len;
  // The count is returned as a signed 32-bit number.
  if (want > 0xffffffffu) want = 0xffffffffu;
  auto n = static_cast<vesk_size_t>(want);
  // Halving clears the sign bit: 0xffffffff becomes 0x7fffffff. Such a read returns less than
  // asked, and the caller continues with another.
  if (static_cast<vesk_ssize_t>(n) < 0) n >>= 1;
  if (n == 0) return 0;

  vesk_ssize_t res = file->fs->read(file, static_cast<char *>(buf), n);
  if (res > 0) file->offset += static_cast<uint64_t>(res);
  return res;
}

vesk_off_t vesk_file_seek(vesk_file *file, vesk_off_t offset) {
  // Seeking exactly to the end is allowed; reads there return 0.
  if (offset > file->size) {
    vesk_error(VESK_ERR_OUT_OF_RANGE, "attempt to seek outside of the file");
    return static_cast<vesk_off_t>(-1);
  }
  vesk_off_t old = file->offset;
  file->offset = offset;
  return old;
}

vesk_err_t vesk_file_close(vesk_file *file) {
  if (file->fs && file->fs->close) (void)file->fs->close(file);
  if (file->device) (void)vesk_device_close(file->device);
  vesk_free(file);
  return vesk_errno;
}
