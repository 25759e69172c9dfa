// The kernel heap as seen from outside: blocks in use, for leak checks.
#include <vesk/mm.h>

#include "emu.h"

namespace emu {

heap_usage kernel_heap_usage() {
  heap_usage u;
  for (vesk_mm_region *r = vesk_mm_base; r; r = r->next) {
    uintptr_t p = r->addr, end = r->addr + r->size;
    while (p < end) {
      auto *h = reinterpret_cast<vesk_mm_header *>(p);
      // A damaged header ends the walk of its region.
      if (h->size == 0 || h->size > (end - p) / VESK_MM_ALIGN) break;
      if (h->magic == VESK_MM_ALLOC_MAGIC) {
        u.blocks++;
        u.bytes += h->size * VESK_MM_ALIGN;
      } else if (h->magic == VESK_MM_FREE_MAGIC) {
        u.free_bytes += h->size * VESK_MM_ALIGN;
      }
      p += h->size * VESK_MM_ALIGN;
    }
  }
  return u;
}

}  // namespace emu
