// The heap: regions of 16-byte units with address-ordered free rings.
#pragma once

#include <vesk/types.h>

#define VESK_MM_FREE_MAGIC 0x2d3c2808u
#define VESK_MM_ALLOC_MAGIC 0x6db08fa4u
#define VESK_MM_ALIGN_LOG2 4
#define VESK_MM_ALIGN (1u << VESK_MM_ALIGN_LOG2)

struct vesk_mm_header {
  vesk_mm_header *next;
  uint32_t size;  // in units, header included
  uint32_t magic;
  uint32_t pad;
};
static_assert(sizeof(vesk_mm_header) == 16);

struct vesk_mm_region {
  vesk_mm_header *first;
  vesk_mm_region *next;
  vesk_addr_t addr;
  vesk_size_t size;
};
static_assert(sizeof(vesk_mm_region) == 16);

// Hands [ADDR, ADDR+SIZE) to the heap as a new region.
VESK_INTERNAL void vesk_mm_init_region(void *addr, vesk_size_t size);
// The region list head (for tests and diagnostics).
VESK_INTERNAL vesk_mm_region *vesk_mm_base;

VESK_EXPORT void *vesk_malloc(vesk_size_t size);
VESK_EXPORT void *vesk_memalign(vesk_size_t align, vesk_size_t size);
VESK_EXPORT void *vesk_realloc(void *ptr, vesk_size_t size);
VESK_EXPORT void vesk_free(void *ptr);

// Zeroed allocation; a convenience on top of vesk_malloc.
VESK_EXPORT void *vesk_zalloc(vesk_size_t size);
