// The EFI image loaders: `chainloader' (module chain) and `appleloader'
// (module appleldr).
#pragma once

#include <vesk/types.h>

// Register and unregister `chainloader' as the module does, with no
// module record to hold references on.
VESK_EXPORT void vesk_chainloader_init(void);
VESK_EXPORT void vesk_chainloader_fini(void);
// The same for `appleloader'.
VESK_EXPORT void vesk_appleloader_init(void);
VESK_EXPORT void vesk_appleloader_fini(void);
