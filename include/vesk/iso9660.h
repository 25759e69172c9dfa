// The ISO 9660 filesystem driver's registration.
#pragma once

#include <vesk/fs.h>

struct vesk_dl;

// Registers the "iso9660" driver; MOD is held while an operation or a file runs.
VESK_EXPORT void vesk_iso9660_init(vesk_dl *mod);
VESK_EXPORT void vesk_iso9660_fini(void);
