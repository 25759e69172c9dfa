// The HFS filesystem driver's registration.
#pragma once

#include <vesk/fs.h>

struct vesk_dl;

// Registers the "hfs" driver; MOD is held while an operation or a file runs.
VESK_EXPORT void vesk_hfs_init(vesk_dl *mod);
VESK_EXPORT void vesk_hfs_fini(void);
