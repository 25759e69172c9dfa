// The ReiserFS filesystem driver's registration.
#pragma once

#include <vesk/fs.h>

struct vesk_dl;

// Registers the "reiserfs" driver; MOD is held while an operation or a file runs.
VESK_EXPORT void vesk_reiserfs_init(vesk_dl *mod);
VESK_EXPORT void vesk_reiserfs_fini(void);
