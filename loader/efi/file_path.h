// Device paths of files on a device, as the firmware's LoadImage takes them.
#pragma once

#include <vesk/efi/api.h>
#include <vesk/efi/efi.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// Longest text one file-path node can hold: its 16-bit length counts the
// header and the NUL.
constexpr vesk_size_t MAX_NODE_CHARS = (0xffff - 4) / 2 - 1;

// Length of a device path up to and including its end node; 0 when a node
// is malformed.
inline vesk_size_t device_path_size(vesk_efi_device_path_t *dp) {
  vesk_size_t size = 0;
  for (;;) {
    vesk_size_t len = VESK_EFI_DEVICE_PATH_LENGTH(dp);
    if (len < sizeof(vesk_efi_device_path)) return 0;
    size += len;
    if (VESK_EFI_END_ENTIRE_DEVICE_PATH(dp)) return size;
    dp = VESK_EFI_NEXT_DEVICE_PATH(dp);
  }
}

// Writes a media file-path node holding TEXT[0..LEN) with "/" as "\";
// returns the place after it.
inline uint8_t *put_file_node(uint8_t *at, const char *text, vesk_size_t len) {
  vesk_size_t node_len = 4 + 2 * (len + 1);
  at[0] = VESK_EFI_MEDIA_DEVICE_PATH_TYPE;
  at[1] = VESK_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE;
  at[2] = static_cast<uint8_t>(node_len);
  at[3] = static_cast<uint8_t>(node_len >> 8);
  uint8_t *p = at + 4;
  for (vesk_size_t i = 0; i <= len; i++) {
    uint16_t c = i < len ? static_cast<unsigned char>(text[i]) : 0;
    if (c == '/') c = '\\';
    *p++ = static_cast<uint8_t>(c);
    *p++ = static_cast<uint8_t>(c >> 8);
  }
  return p;
}

// The root device's path, then the directory and the name of FILENAME's
// path part as two file-path nodes. Null with the error set.
inline vesk_efi_device_path_t *make_file_path(vesk_efi_device_path_t *root, const char *filename) {
  const char *path = vesk_file_path_part(filename);
  const char *slash = vesk_strrchr(path, '/');
  if (!slash) {
    vesk_error(VESK_ERR_BAD_FILENAME, "invalid EFI file path");
    return nullptr;
  }
  vesk_size_t dir_len = slash - path;
  vesk_size_t name_len = vesk_strlen(slash + 1);
  if (dir_len > MAX_NODE_CHARS || name_len > MAX_NODE_CHARS) {
    vesk_error(VESK_ERR_BAD_FILENAME, "invalid EFI file path");
    return nullptr;
  }
  vesk_size_t root_size = device_path_size(root);
  if (!root_size) {
    vesk_error(VESK_ERR_BAD_DEVICE, "not a valid root device");
    return nullptr;
  }

  auto *block = static_cast<uint8_t *>(vesk_malloc(root_size + 2 * (dir_len + 1 + name_len) + 10));
  if (!block) return nullptr;
  vesk_memcpy(block, root, root_size);
  uint8_t *at = block + root_size - sizeof(vesk_efi_device_path);
  vesk_efi_print_device_path(reinterpret_cast<vesk_efi_device_path_t *>(at));
  at = put_file_node(at, path, dir_len);
  at = put_file_node(at, slash + 1, name_len);
  at[0] = VESK_EFI_END_DEVICE_PATH_TYPE;
  at[1] = VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
  at[2] = sizeof(vesk_efi_device_path);
  at[3] = 0;
  return reinterpret_cast<vesk_efi_device_path_t *>(block);
}

}  // namespace
