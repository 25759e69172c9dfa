// The boot image's handle: a Loaded Image protocol whose ImageBase holds an
// in-memory copy of the PE file laid out at its section addresses, so the
// kernel finds its "mods" section by walking its own headers.
#include <stdio.h>
#include <string.h>

#include "lib/pe.h"
#include "world.h"

namespace emu {
namespace {

constexpr uint64_t PAGE = 4096;

// An image without sections, for runs without a boot image.
std::vector<uint8_t> empty_image() {
  std::vector<uint8_t> f(PAGE, 0);
  f[0] = 'M';
  f[1] = 'Z';
  f[0x3c] = 0x80;
  memcpy(&f[0x80], "PE\0\0", 4);
  f[0x84] = 0x4c;  // i386
  f[0x85] = 0x01;
  f[0x84 + 16] = 224 & 0xff;  // optional header size
  size_t opt = 0x98;
  f[opt] = 0x0b;
  f[opt + 1] = 0x01;
  f[opt + 56 + 1] = 0x10;  // SizeOfImage 0x1000
  f[opt + 60 + 1] = 0x02;  // SizeOfHeaders 0x200
  return f;
}

}  // namespace

bool image_setup(world &w, std::string *error) {
  std::vector<uint8_t> file;
  if (!w.opts.image_path.empty()) {
    FILE *fp = fopen(w.opts.image_path.c_str(), "rb");
    if (!fp) {
      *error = w.opts.image_path + ": cannot open";
      return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) file.insert(file.end(), buf, buf + n);
    fclose(fp);
  } else {
    file = empty_image();
  }
  std::vector<uint8_t> memory;
  if (!vesk::util::pe_layout_image(vesk::bytes(file.data(), file.size()), &memory, error)) {
    *error = w.opts.image_path + ": " + *error;
    return false;
  }
  w.image_pages = (memory.size() + PAGE - 1) / PAGE;
  if (w.image_pages == 0) w.image_pages = 1;
  if (!memory_take(w, w.image_pages, VESK_EFI_LOADER_CODE, true, &w.image_base)) {
    *error = "no memory for the boot image";
    return false;
  }
  auto *base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(w.image_base));
  memcpy(base, memory.data(), memory.size());

  w.image = new_handle();
  vesk_efi_loaded_image &li = w.loaded_image;
  memset(&li, 0, sizeof li);
  li.revision = 0x1000;
  li.system_table = &w.st;
  li.image_base = base;
  li.image_size = w.image_pages * PAGE;
  li.image_code_type = VESK_EFI_LOADER_CODE;
  li.image_data_type = VESK_EFI_LOADER_DATA;
  const boot_spec &b = w.opts.boot;
  if (b.set) {
    li.device_handle = disk_handle(b.disk, b.partition);
    if (!li.device_handle) {
      *error = "--boot: no such disk or partition";
      return false;
    }
    w.image_file_path = dp_file_path(b.path);
  }
  // Without --boot: no device, and an empty path (as for an image loaded
  // from a buffer).
  dp_append(&w.image_file_path, dp_end());
  li.file_path = reinterpret_cast<vesk_efi_device_path_t *>(w.image_file_path.data());
  install(w.image, LOADED_IMAGE_GUID, &li);
  return true;
}

}  // namespace emu
