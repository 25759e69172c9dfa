// Fuzz target: the NTFS driver and fshelp on a damaged volume served by the
// memory disk as a whole disk (at most 3 MiB, no partition map): probe,
// label and uuid, a few listings and file reads.
// Seeds: tests/fuzz/make-seeds.sh ntfs.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init_disk_target({"fshelp", "ntfs"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_disk_target(data, size);
  return 0;
}
