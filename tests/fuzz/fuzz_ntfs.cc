// Fuzz target: the NTFS driver and fshelp on a damaged volume served by the
// memory disk as a whole disk (at most 3 MiB, no partition map): probe,
// label and uuid, a few listings and file reads.
// Seeds: tests/fuzz/make-seeds.sh DIR ntfs.
#include "fuzz_common.h"

FUZZ_DISK_TARGET(true, "fshelp", "ntfs")
