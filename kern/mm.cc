// The heap: regions of 16-byte units, each with an address-ordered ring of
// free blocks searched next-fit from a rover; frees merge neighbours.
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

vesk_mm_region *vesk_mm_base;

namespace {

constexpr uint32_t UNIT = VESK_MM_ALIGN;
// No region can hold this many units: the address space has 2^28.
constexpr uint64_t MAX_UNITS = 0x10000000ull;

inline vesk_mm_header *unit_offset(vesk_mm_header *h, uint32_t units) { return h + units; }

// Takes N units at alignment A (in units) from R's ring; null when none fits.
void *alloc_in_region(vesk_mm_region *r, uint64_t n, uint32_t a) {
  vesk_mm_header *q = r->first;
  if (q->magic == VESK_MM_ALLOC_MAGIC) return nullptr;
  for (vesk_mm_header *p = q->next;; q = p, p = p->next) {
    if (!p) vesk_fatal("null in the ring");
    if (p->magic != VESK_MM_FREE_MAGIC) vesk_fatal("free magic is broken at %p: 0x%x", p, p->magic);
    uint32_t extra = static_cast<uint32_t>(((reinterpret_cast<uintptr_t>(p) + UNIT) / UNIT) % a);
    if (extra) extra = a - extra;

    if (p->size >= n + extra) {
      auto units = static_cast<uint32_t>(n);
      vesk_mm_header *h;
      if (extra == 0 && p->size == units) {
        q->next = p->next;
        h = p;
      } else if ((extra == 0 && (p->size - units) % a == 0) || p->size == units + extra) {
        // Carve from the end; p stays in the ring. With an alignment above
        // one unit the end is not always aligned: that case goes below.
        p->size -= units;
        h = unit_offset(p, p->size);
        h->size = units;
      } else if (extra == 0) {
        // Aligned at the front with an unaligned end: take the front and
        // put the rest in p's place in the ring.
        vesk_mm_header *rest = unit_offset(p, units);
        rest->size = p->size - units;
        rest->magic = VESK_MM_FREE_MAGIC;
        rest->next = p->next == p ? rest : p->next;
        if (q == p)
          q = rest;
        else
          q->next = rest;
        h = p;
        h->size = units;
      } else {
        // A free gap in front and a free rest behind.
        vesk_mm_header *rest = unit_offset(p, extra + units);
        rest->size = p->size - extra - units;
        rest->magic = VESK_MM_FREE_MAGIC;
        rest->next = p->next;
        p->size = extra;
        p->next = rest;
        h = unit_offset(p, extra);
        h->size = units;
      }
      h->magic = VESK_MM_ALLOC_MAGIC;
      r->first = q;
      return h + 1;
    }
    if (p == r->first) return nullptr;
  }
}

// The header of an allocated block, and its region; stops the system on
// anything that is not a live allocation.
vesk_mm_header *get_header(void *ptr, vesk_mm_region **region) {
  auto addr = reinterpret_cast<uintptr_t>(ptr);
  if (addr & (UNIT - 1)) vesk_fatal("unaligned pointer %p", ptr);
  vesk_mm_region *r = vesk_mm_base;
  for (; r; r = r->next)
    if (addr > r->addr && addr <= r->addr + r->size) break;
  if (!r) vesk_fatal("out of range pointer %p", ptr);
  vesk_mm_header *h = static_cast<vesk_mm_header *>(ptr) - 1;
  if (h->magic != VESK_MM_ALLOC_MAGIC) vesk_fatal("alloc magic is broken at %p", h);
  *region = r;
  return h;
}

inline uint64_t units_for(vesk_size_t size) { return (static_cast<uint64_t>(size) + 15) / 16 + 1; }

}  // namespace

void vesk_mm_init_region(void *addr, vesk_size_t size) {
  auto start = reinterpret_cast<uintptr_t>(addr);
  uintptr_t aligned = (start + UNIT - 1) & ~static_cast<uintptr_t>(UNIT - 1);
  // The record and at least one unit must fit behind the rounding.
  if (size < 32 || aligned - start > size - 32) return;
  auto *r = reinterpret_cast<vesk_mm_region *>(aligned);
  auto *h = reinterpret_cast<vesk_mm_header *>(aligned + sizeof(vesk_mm_region));
  uint32_t units = (size - static_cast<uint32_t>(aligned - start) - UNIT) / UNIT;
  h->next = h;
  h->size = units;
  h->magic = VESK_MM_FREE_MAGIC;
  r->first = h;
  r->addr = reinterpret_cast<vesk_addr_t>(h);
  r->size = units * UNIT;
  vesk_mm_region **p = &vesk_mm_base;
  while (*p && (*p)->size <= r->size) p = &(*p)->next;
  r->next = *p;
  *p = r;
}

void *vesk_memalign(vesk_size_t align, vesk_size_t size) {
  uint64_t n = units_for(size);
  uint32_t a = align / UNIT;
  if (a == 0) a = 1;
  if (n + a - 1 < MAX_UNITS) {
    for (int attempt = 0;; attempt++) {
      for (vesk_mm_region *r = vesk_mm_base; r; r = r->next)
        if (void *p = alloc_in_region(r, n, a)) return p;
      if (attempt == 0)
        vesk_disk_cache_invalidate_all();
      else if (attempt == 1)
        vesk_dl_unload_unneeded();
      else
        break;
    }
  }
  vesk_error(VESK_ERR_OUT_OF_MEMORY, "out of memory");
  return nullptr;
}

void *vesk_malloc(vesk_size_t size) { return vesk_memalign(0, size); }

void *vesk_zalloc(vesk_size_t size) {
  void *p = vesk_malloc(size);
  if (p) vesk_memset(p, 0, size);
  return p;
}

void vesk_free(void *ptr) {
  if (!ptr) return;
  vesk_mm_region *r;
  vesk_mm_header *p = get_header(ptr, &r);

  if (r->first->magic == VESK_MM_ALLOC_MAGIC) {
    p->magic = VESK_MM_FREE_MAGIC;
    r->first = p->next = p;
    return;
  }

  vesk_mm_header *q = r->first;
  for (; !(q < p && q->next > p); q = q->next) {
    if (q->magic != VESK_MM_FREE_MAGIC) vesk_fatal("free magic is broken at %p: 0x%x", q, q->magic);
    if (q >= q->next && (p > q || p < q->next)) break;
  }

  p->magic = VESK_MM_FREE_MAGIC;
  p->next = q->next;
  q->next = p;

  if (unit_offset(p, p->size) == p->next) {
    vesk_mm_header *n = p->next;
    if (n == q) q = p;
    n->magic = 0;
    p->size += n->size;
    p->next = n->next;
  }
  if (unit_offset(q, q->size) == p) {
    p->magic = 0;
    q->size += p->size;
    q->next = p->next;
  }
  r->first = q;
}

void *vesk_realloc(void *ptr, vesk_size_t size) {
  if (!ptr) return vesk_malloc(size);
  if (!size) {
    vesk_free(ptr);
    return nullptr;
  }
  vesk_mm_region *r;
  vesk_mm_header *h = get_header(ptr, &r);
  if (h->size >= units_for(size)) return ptr;
  void *q = vesk_malloc(size);
  if (!q) return nullptr;
  vesk_memmove(q, ptr, (h->size - 1) * UNIT);
  vesk_free(ptr);
  return q;
}
