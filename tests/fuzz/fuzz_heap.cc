// The heap of the fuzz build: ordinary blocks come from the sanitizer's
// allocator, so overruns of kernel and module buffers are caught; aligned
// blocks (module segments, which must be executable) stay in the kernel
// heap arena (harness::heap_init). Huge requests go to the arena as well,
// which refuses them with the kernel's own "out of memory".
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/mm.h>

extern "C" {
void *vesk_kheap_malloc(vesk_size_t size);
void *vesk_kheap_memalign(vesk_size_t align, vesk_size_t size);
void *vesk_kheap_realloc(void *ptr, vesk_size_t size);
void vesk_kheap_free(void *ptr);
}

namespace {

constexpr vesk_size_t BIG = 16u << 20;

bool in_arena(void *p) {
  for (vesk_mm_region *r = vesk_mm_base; r; r = r->next)
    if (reinterpret_cast<vesk_addr_t>(p) >= r->addr &&
        reinterpret_cast<vesk_addr_t>(p) < r->addr + r->size)
      return true;
  return false;
}

}  // namespace

void *vesk_malloc(vesk_size_t size) {
  if (size >= BIG) return vesk_kheap_malloc(size);
  return malloc(size ? size : 1);
}

void *vesk_zalloc(vesk_size_t size) {
  void *p = vesk_malloc(size);
  if (p) memset(p, 0, size);
  return p;
}

void *vesk_memalign(vesk_size_t align, vesk_size_t size) {
  return vesk_kheap_memalign(align, size);
}

void vesk_free(void *ptr) {
  if (!ptr) return;
  if (in_arena(ptr))
    vesk_kheap_free(ptr);
  else
    free(ptr);
}

void *vesk_realloc(void *ptr, vesk_size_t size) {
  if (!ptr) return vesk_malloc(size);
  if (!size) {
    vesk_free(ptr);
    return nullptr;
  }
  if (in_arena(ptr)) return vesk_kheap_realloc(ptr, size);
  if (size >= BIG) {
    void *q = vesk_kheap_malloc(size);
    if (!q) return nullptr;
    memcpy(q, ptr, malloc_usable_size(ptr));
    free(ptr);
    return q;
  }
  return realloc(ptr, size);
}
