// Fuzz target: the HFS driver on a damaged volume served whole by the
// memory disk (at most 3 MiB, no partition map): the volume is probed, its
// label, uuid and time asked, the root and a few directories listed, a few
// files opened and read at several places. Seeds (hformat/hcopy volumes):
// tests/fuzz/make-seeds.sh DIR hfs.
#include "fuzz_common.h"

FUZZ_DISK_TARGET(false, "fshelp", "hfs")
