// The frame buffer probe of the Linux loader.
#pragma once

#include <vesk/types.h>

// Paints a test pixel through UGA Draw, finds it in a display controller's
// prefetchable window and fills the boot parameters' frame buffer fields.
void linux_video_probe(uint8_t *params);
