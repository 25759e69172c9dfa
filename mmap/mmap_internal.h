// Shared by the two halves of module `mmap`.
#pragma once

#include <vesk/mmap.h>

namespace mmap_detail {

// Calls HOOK for every descriptor of the firmware map in MAP (SIZE bytes,
// DESC_SIZE apart), with its start, length and translated type. QUIET
// prints nothing: for callers that run after the console and the heap
// (which holds `debug`) are gone.
void walk_firmware_map(const void *map, vesk_size_t size, vesk_size_t desc_size,
                       vesk_memory_hook_t hook, bool quiet = false);
// Reads the firmware map into BUFFER (at most *SIZE bytes); false when it
// does not fit or cannot be read.
bool read_firmware_map(void *buffer, vesk_size_t *size, vesk_size_t *desc_size);
// The size the firmware map needs now; 0 when it cannot be read.
bool firmware_map_size(vesk_size_t *size, vesk_size_t *desc_size);

}  // namespace mmap_detail
