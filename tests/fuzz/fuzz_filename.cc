// Fuzz target: file names ("(device)path", block lists such as
// "(hd0)0+1,100+2", partition names) on damaged text. Each input line is
// opened on a memory disk with an MBR of two partitions, then read.
#include <string.h>
#include <vesk/err.h>
#include <vesk/fs.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "memdisk.h"

namespace {

memdisk::scoped_driver *driver;

void put32(std::vector<uint8_t> &d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The disks afresh for every input: the driver also logs every open.
void make_disks() {
  driver->clear();
  memdisk::disk &d = driver->add("hd0", 256, true);
  // Partition 1 at 8+64; partition 2 at 200+100 runs past the disk's 256 sectors.
  std::fill(d.bytes.begin(), d.bytes.begin() + 512, 0);
  d.bytes[446 + 4] = 0x83;
  put32(d.bytes, 446 + 8, 8);
  put32(d.bytes, 446 + 12, 64);
  d.bytes[462 + 4] = 0x83;
  put32(d.bytes, 462 + 8, 200);
  put32(d.bytes, 462 + 12, 100);
  d.bytes[510] = 0x55;
  d.bytes[511] = 0xaa;
  driver->add("cd", 4, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::need_module("gpt");
  fuzz::need_module("pc");
  driver = new memdisk::scoped_driver;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  make_disks();
  std::string text(reinterpret_cast<const char *>(data), size);
  static char buf[65536];
  size_t pos = 0;
  for (int n = 0; n < 8 && pos <= text.size(); n++) {
    size_t nl = text.find('\n', pos);
    std::string name = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (vesk_file *f = vesk_file_open(name.c_str())) {
      (void)vesk_file_read(f, buf, 1000);
      (void)vesk_file_seek(f, f->size / 2);
      (void)vesk_file_read(f, buf, sizeof buf);
      (void)vesk_file_close(f);
    }
    fuzz::reset();
  }
  return 0;
}
