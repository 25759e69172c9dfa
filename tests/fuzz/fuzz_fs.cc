// Fuzz target: partition maps (pc, gpt), the FAT driver and fshelp on a
// damaged disk image served by the memory disk. Each input is the whole
// disk (at most 3 MiB): every partition is probed, the root and a few
// directories are listed, and a few files are opened and read.
// Seeds: tests/fuzz/make-seeds.sh.
#include "fuzz_common.h"

namespace {

constexpr size_t MAX_DISK = 3u << 20;

}  // namespace

// Before the first input, so that libFuzzer sees the modules' coverage.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::need_module("fshelp");
  fuzz::need_module("fat");
  // gpt first, so the PC map is asked first (as in the image's order).
  fuzz::need_module("gpt");
  fuzz::need_module("pc");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::explore_disk(data, size, MAX_DISK, true);
  return 0;
}
