// Fuzz target: partition maps (pc, gpt), the FAT driver and fshelp on a
// damaged disk image served by the memory disk. Each input is the whole
// disk (at most 3 MiB): every partition is probed, the root and a few
// directories are listed, and a few files are opened and read.
// Seeds: tests/fuzz/make-seeds.sh.
#include "fuzz_common.h"

// Before the first input, so that libFuzzer sees the modules' coverage.
// gpt before pc, so the PC map is asked first (as in the image's order).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_disk_target({"fshelp", "fat", "gpt", "pc"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_disk_target(data, size);
  return 0;
}
