// The merged memory map (a sweep over region boundaries), the lower and
// upper memory sizes, and the `badram` command.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "mmap_internal.h"

namespace {

struct event {
  uint64_t pos;
  uint32_t kind;  // 0 start, 1 end
  uint32_t type;
};
static_assert(sizeof(event) == 16);

constexpr uint32_t MAX_TYPE = VESK_MACHINE_MEMORY_BADRAM;
// Priority of each type when regions overlap.
constexpr int PRIORITY[MAX_TYPE + 1] = {0, 1, 3, 2, 3, 3, 4};

bool before(const event &a, const event &b) {
  return a.pos < b.pos || (a.pos == b.pos && a.kind < b.kind);
}

// Stable exchange sort: firmware maps come nearly sorted.
void sort_events(event *events, unsigned count) {
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (unsigned i = 1; i < count; i++)
      if (before(events[i], events[i - 1])) {
        event t = events[i];
        events[i] = events[i - 1];
        events[i - 1] = t;
        swapped = true;
      }
  }
}

void add_events(event *events, unsigned *count, unsigned max_regions, uint64_t start, uint64_t size,
                uint32_t type, bool quiet = false) {
  if (*count / 2 >= max_regions) return;
  if (type < 1 || type > VESK_MACHINE_MEMORY_CODE) {
    if (!quiet)
      vesk_dprintf("mmap", "Unknown memory type %d. Assuming unusable\n", static_cast<int>(type));
    type = VESK_MACHINE_MEMORY_RESERVED;
  }
  events[(*count)++] = {start, 0, type};
  events[(*count)++] = {start + size, 1, type};
}

// Reports the merged regions of the sorted EVENTS; returns once the hook stops it.
void sweep(event *events, unsigned count, vesk_memory_hook_t hook) {
  if (count == 0) return;
  sort_events(events, count);
  unsigned open[MAX_TYPE + 1] = {};
  uint32_t current = events[0].type;  // 0: none
  uint64_t current_start = events[0].pos;
  for (unsigned i = 0; i < count; i++) {
    const event &e = events[i];
    if (e.kind == 0)
      open[e.type]++;
    else
      open[e.type]--;
    uint32_t type = 0;
    for (uint32_t t = 1; t <= MAX_TYPE; t++)
      if (open[t] && (type == 0 || PRIORITY[t] > PRIORITY[type])) type = t;
    if (type != 0 && type == current) continue;
    if (e.pos != current_start && current != 0 && current != VESK_MACHINE_MEMORY_BADRAM)
      if (hook(current_start, e.pos - current_start, current)) return;
    current_start = e.pos;
    current = type;
  }
}

vesk_err_t no_table() {
  return vesk_error(VESK_ERR_OUT_OF_MEMORY, "couldn't allocate space for new memory map");
}

// Bad ranges the firmware would not take into its map (above what it can
// address, or memory it holds itself and hands on at the boot): the merged
// map shows them as reserved all the same. Ascending within each badram
// pair, neighbours joined.
struct kept_range {
  kept_range *next;
  uint64_t start, end;
};
constinit kept_range *kept = nullptr;
constinit unsigned kept_count = 0;

VESK_NODISCARD bool keep_bad(uint64_t start, uint64_t end) {
  if (kept && kept->end >= start && kept->start <= start) {
    if (end > kept->end) kept->end = end;
    return true;
  }
  auto *r = static_cast<kept_range *>(vesk_malloc(sizeof(kept_range)));
  if (!r) return false;
  *r = {kept, start, end};
  kept = r;
  kept_count++;
  return true;
}

void add_kept_events(event *events, unsigned *count) {
  for (kept_range *r = kept; r; r = r->next) {
    events[(*count)++] = {r->start, 0, VESK_MACHINE_MEMORY_RESERVED};
    events[(*count)++] = {r->end, 1, VESK_MACHINE_MEMORY_RESERVED};
  }
}

// ---- badram ----

constinit vesk_command *cmd_badram = nullptr;

struct bad_pattern {
  uint64_t base;           // ADDR AND MASK
  unsigned size_bits;      // t: trailing zero bits of MASK
  unsigned free_bits[64];  // F, ascending
  unsigned n;
};

// Start of range K: K's bits placed, lowest first, into the free positions.
uint64_t range_start(const bad_pattern &p, uint64_t k) {
  uint64_t a = p.base;
  for (unsigned j = 0; j < p.n; j++)
    if (k >> j & 1) a |= 1ull << p.free_bits[j];
  return a;
}

// Registers the bad ranges that start in [START, START + SIZE); 1 (stop)
// with the heap's error when a refused one cannot be kept.
int mark_region(const bad_pattern &p, uint64_t start, uint64_t size) {
  vesk_dprintf("badram", "hook %llx+%llx\n", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(size));
  uint64_t end = start + size;
  uint64_t count = 1ull << p.n;
  uint64_t k = 0;
  if (start > p.base) {
    // Smallest k whose range starts at or above START (ranges grow with k).
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (range_start(p, mid) >= start)
        hi = mid;
      else
        lo = mid + 1;
    }
    k = lo;
  }
  for (; k < count; k++) {
    uint64_t a = range_start(p, k);
    if (a >= end) break;
    vesk_dprintf("badram", "%llx (size %llx) is a badram range\n",
                 static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(1ull << p.size_bits));
    if (vesk_mmap_register(a, 1ull << p.size_bits, VESK_MACHINE_MEMORY_BADRAM)) continue;
    uint64_t bad_end = a + (1ull << p.size_bits);
    if (bad_end > end || bad_end < a) bad_end = end;
    if (!keep_bad(a, bad_end)) return 1;
  }
  return 0;
}

// MASK is not 0. (The 64-bit builtin would need a runtime helper.)
unsigned trailing_zeros(uint64_t mask) {
  uint32_t low = static_cast<uint32_t>(mask);
  return low ? static_cast<unsigned>(__builtin_ctz(low))
             : 32 + static_cast<unsigned>(__builtin_ctz(static_cast<uint32_t>(mask >> 32)));
}

// Parses one hexadecimal number at *S and one "," after it.
uint64_t parse_hex(const char **s) {
  char *end = const_cast<char *>(*s);
  uint64_t v = vesk_strtoull(*s, &end, 16);
  *s = end;
  if (**s == ',') (*s)++;
  return v;
}

vesk_err_t badram_command(vesk_command *, int argc, char **argv) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "badram string required");
  vesk_dprintf("badram", "executing badram\n");
  const char *s = argv[0];
  vesk_errno = VESK_ERR_NONE;
  for (;;) {
    uint64_t addr = parse_hex(&s);
    uint64_t mask = vesk_errno == VESK_ERR_NONE ? parse_hex(&s) : 0;
    if (vesk_errno == VESK_ERR_BAD_NUMBER) {
      vesk_errno = VESK_ERR_NONE;
      return VESK_ERR_NONE;
    }
    // An overflowing number leaves the position where it was.
    if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
    mask &= ~0x3ffull;
    vesk_dprintf("badram", "badram %llx:%llx\n", static_cast<unsigned long long>(addr),
                 static_cast<unsigned long long>(mask));
    // Without a set bit the pair would match all memory in ranges of 2^64 bytes.
    if (mask == 0) return vesk_error(VESK_ERR_BAD_ARGUMENT, "badram mask is empty");

    bad_pattern p;
    p.base = addr & mask;
    p.size_bits = trailing_zeros(mask);
    p.n = 0;
    for (unsigned bit = p.size_bits; bit < 64; bit++)
      if (!(mask >> bit & 1)) p.free_bits[p.n++] = bit;
    vesk_errno = VESK_ERR_NONE;
    vesk_err_t err = vesk_mmap_iterate(
        [&](uint64_t start, uint64_t size, uint32_t) { return mark_region(p, start, size); });
    if (err == VESK_ERR_NONE) err = vesk_errno;
    if (err != VESK_ERR_NONE) return err;
  }
}

}  // namespace

vesk_size_t vesk_mmap_work_size(vesk_size_t map_size) {
  // Descriptors are at least 40 bytes; two events each, and two for each kept range.
  return map_size + 16 + (map_size / 40 + 1 + kept_count) * 2 * sizeof(event);
}

vesk_err_t vesk_mmap_iterate(vesk_memory_hook_t hook) {
  unsigned regions = 0;
  vesk_machine_mmap_iterate([&](uint64_t, uint64_t, uint32_t) {
    regions++;
    return 0;
  });
  auto *events =
      static_cast<event *>(vesk_malloc((2 * (regions + kept_count) + 1) * sizeof(event)));
  if (!events) return no_table();
  unsigned count = 0;
  vesk_machine_mmap_iterate([&](uint64_t start, uint64_t size, uint32_t type) {
    add_events(events, &count, regions, start, size, type);
    return 0;
  });
  add_kept_events(events, &count);
  sweep(events, count, hook);
  vesk_free(events);
  return VESK_ERR_NONE;
}

vesk_err_t vesk_mmap_iterate_in(void *work, vesk_size_t size, vesk_memory_hook_t hook) {
  vesk_size_t map_size, desc_size;
  if (!mmap_detail::firmware_map_size(&map_size, &desc_size) || desc_size < 40 ||
      vesk_mmap_work_size(map_size) > size)
    return no_table();
  auto *map = static_cast<uint8_t *>(work);
  vesk_size_t room = map_size;
  if (!mmap_detail::read_firmware_map(map, &room, &desc_size)) return no_table();
  unsigned regions = room / desc_size;
  vesk_size_t events_at = (room + 15) & ~15u;
  if (events_at + (2 * (regions + kept_count) + 1) * sizeof(event) > size) return no_table();
  auto *events = reinterpret_cast<event *>(map + events_at);
  unsigned count = 0;
  mmap_detail::walk_firmware_map(
      map, room, desc_size,
      [&](uint64_t start, uint64_t length, uint32_t type) {
        add_events(events, &count, regions, start, length, type, true);
        return 0;
      },
      true);
  add_kept_events(events, &count);
  sweep(events, count, hook);
  return VESK_ERR_NONE;
}

uint64_t vesk_mmap_get_lower(void) {
  uint64_t lower = 0;
  vesk_mmap_iterate([&](uint64_t start, uint64_t size, uint32_t type) {
    if (type == VESK_MACHINE_MEMORY_AVAILABLE && start == 0)
      lower = size < 0x100000 ? size : 0x100000;
    return 0;
  });
  return lower;
}

namespace {

uint64_t size_above(uint64_t boundary) {
  uint64_t upper = 0;
  vesk_mmap_iterate([&](uint64_t start, uint64_t size, uint32_t type) {
    if (type == VESK_MACHINE_MEMORY_AVAILABLE && start <= boundary && start + size > boundary)
      upper = start + size - boundary;
    return 0;
  });
  return upper;
}

}  // namespace

uint64_t vesk_mmap_get_upper(void) { return size_above(0x100000); }
uint64_t vesk_mmap_get_post64(void) { return size_above(0x4000000); }

void vesk_mmap_init(void) {
  cmd_badram =
      vesk_register_command_prio("badram", badram_command, "badram ADDR1,MASK1[,ADDR2,MASK2[,...]]",
                                 "declare memory regions as badram", 0);
}

void vesk_mmap_fini(void) {
  if (cmd_badram) vesk_unregister_command(cmd_badram);
  cmd_badram = nullptr;
  while (kept_range *r = kept) {
    kept = r->next;
    vesk_free(r);
  }
  kept_count = 0;
}

VESK_MOD_INIT(mmap) { vesk_mmap_init(); }

VESK_MOD_FINI(mmap) { vesk_mmap_fini(); }
