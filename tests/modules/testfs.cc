// Test module: a filesystem with one file, for the autoload tests. A disk
// whose first sector begins with "VESKTESTFS\n" holds the file "hello.txt":
// the rest of that sector, up to the first NUL.
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

constexpr char MAGIC[] = "VESKTESTFS\n";
// Leaves out the terminating NUL: the array has 12 bytes, so the length is 11 and the text starts
// at byte 11 of the sector.
constexpr vesk_size_t MAGIC_LEN = sizeof MAGIC - 1;

// The file's text, from sector 0 of the device.
vesk_err_t read_text(vesk_device *device, char *buf, vesk_size_t *len) {
  if (!device->disk) return vesk_error(VESK_ERR_BAD_FS, "not a testfs");
  char sector[VESK_DISK_SECTOR_SIZE + 1];
  if (vesk_disk_read(device->disk, 0, 0, VESK_DISK_SECTOR_SIZE, sector) != VESK_ERR_NONE)
    return vesk_errno;
  // The buffer is one byte longer than a sector so that vesk_strlen below stops even when the
  // sector holds no NUL.
  sector[VESK_DISK_SECTOR_SIZE] = '\0';
  if (vesk_memcmp(sector, MAGIC, MAGIC_LEN) != 0) return vesk_error(VESK_ERR_BAD_FS, "not a testfs");
  *len = vesk_strlen(sector + MAGIC_LEN);
  // The NUL is not copied; callers must go by *len, which is at most VESK_DISK_SECTOR_SIZE - 11.
  vesk_memmove(buf, sector + MAGIC_LEN, *len);
  return VESK_ERR_NONE;
}

vesk_err_t testfs_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  char buf[VESK_DISK_SECTOR_SIZE];
  vesk_size_t len;
  // The text is read only for its magic check, and before the path is looked at, so a foreign disk
  // gives VESK_ERR_BAD_FS whatever the path.
  if (read_text(device, buf, &len) != VESK_ERR_NONE) return vesk_errno;
  if (vesk_strcmp(path, "/") != 0) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
  vesk_dirhook_info info = {};
  (void)hook("hello.txt", &info);
  return VESK_ERR_NONE;
}

vesk_err_t testfs_open(vesk_file *file, const char *name) {
  auto *buf = static_cast<char *>(vesk_malloc(VESK_DISK_SECTOR_SIZE));
  if (!buf) return vesk_errno;
  vesk_size_t len;
  // vesk_error sits in the condition for its side effect: it sets vesk_errno, and its nonzero
  // result leads into the shared cleanup.
  if (read_text(file->device, buf, &len) != VESK_ERR_NONE ||
      (vesk_strcmp(name, "/hello.txt") != 0 &&
       vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found"))) {
    vesk_free(buf);
    return vesk_errno;
  }
  // From here the file owns the buffer, and testfs_close frees it.
  file->data = buf;
  file->size = len;
  return VESK_ERR_NONE;
}

vesk_ssize_t testfs_read(vesk_file *file, char *buf, vesk_size_t len) {
  // The caller must keep offset + len within file->size; nothing is clamped here.
  vesk_memmove(buf, static_cast<char *>(file->data) + file->offset, len);
  return static_cast<vesk_ssize_t>(len);
}

vesk_err_t testfs_close(vesk_file *file) {
  vesk_free(file->data);
  return VESK_ERR_NONE;
}

vesk_fs testfs = {"testfs",     testfs_dir, testfs_open, testfs_read, testfs_close,
                  nullptr,      nullptr,    nullptr,     nullptr};

}  // namespace

VESK_MOD_INIT(testfs) { vesk_fs_register(&testfs); }

VESK_MOD_FINI(testfs) { vesk_fs_unregister(&testfs); }
