// Fuzz target: the HFS+ driver (HFS+, HFSX, the HFS wrapper) on a damaged volume served whole by the
// memory disk (at most 3 MiB, no partition map): the volume is probed, its
// label, uuid and time asked, the root and a few directories listed, a few
// files opened and read at several places. Seeds (xorriso -hfsplus volumes):
// tests/fuzz/make-seeds.sh.
#include "fuzz_common.h"

namespace {

constexpr size_t MAX_DISK = 3u << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::need_module("fshelp");
  fuzz::need_module("hfsplus");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::explore_disk(data, size, MAX_DISK, false);
  return 0;
}
