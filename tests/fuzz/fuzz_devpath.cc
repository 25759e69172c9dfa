// Fuzz target: the device-path walkers (file name and printable form) on
// damaged nodes. A device path carries no total size: firmware ends it with
// an End node. So the input's node lengths are first clamped to the input
// (at least a header, at most what is left) and an End node is appended;
// everything inside the nodes stays as the mutator made it.
#include <stdlib.h>
#include <string.h>
#include <vesk/efi/efi.h>
#include <vesk/mm.h>

#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::init();
  fuzz::reset();
  std::vector<uint8_t> buf(data, data + size);
  size_t pos = 0;
  while (size - pos >= 4) {
    size_t len = buf[pos + 2] | buf[pos + 3] << 8;
    if (len < 4) len = 4;
    if (len > size - pos) len = size - pos;
    buf[pos + 2] = static_cast<uint8_t>(len);
    buf[pos + 3] = static_cast<uint8_t>(len >> 8);
    pos += len;
  }
  buf.resize(pos);
  const uint8_t end[4] = {VESK_EFI_END_DEVICE_PATH_TYPE, VESK_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,
                          0};
  buf.insert(buf.end(), end, end + 4);
  // Exactly as long as the nodes: ASan sees any read past the End node.
  auto *dp = static_cast<uint8_t *>(malloc(buf.size()));
  memcpy(dp, buf.data(), buf.size());
  char *name = vesk_efi_get_filename(reinterpret_cast<vesk_efi_device_path_t *>(dp));
  vesk_free(name);
  vesk_efi_print_device_path(reinterpret_cast<vesk_efi_device_path_t *>(dp));
  free(dp);
  return 0;
}
