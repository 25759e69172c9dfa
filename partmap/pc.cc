// The PC partition map: the master boot record, its chain of extended boot
// records, and BSD disk labels inside BSD partitions.
#include <vesk/cpp/endian.h>
#include <vesk/cpp/error_scope.h>
#include <vesk/dl.h>
#include <vesk/mbr.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

namespace {

using vesk::mbr;
using vesk::mbr_entry;
using vesk::MBR_SIGNATURE;
constexpr uint8_t TYPE_GPT_PROTECTIVE = vesk::MBR_TYPE_GPT_PROTECTIVE;

struct bsd_entry {
  vesk::le32 size;
  vesk::le32 offset;  // absolute on the disk
  vesk::le32 fragment_size;
  uint8_t fs_type;  // 0: unused
  uint8_t fragment;
  vesk::le16 cylinders_per_group;
};
static_assert(sizeof(bsd_entry) == 16);

// The part of a BSD label that is read; only 8 entries fit in it.
struct bsd_label {
  vesk::le32 magic;
  uint8_t unused1[134];
  vesk::le16 num_partitions;
  uint8_t unused2[8];
  bsd_entry entries[8];
};
static_assert(sizeof(bsd_label) == 0x114);

constexpr uint32_t BSD_LABEL_MAGIC = 0x82564557;

using pc_data = vesk_pc_partition_data;

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }
bool is_bsd(uint8_t type) { return type == 0xa5 || type == 0xa6 || type == 0xa9; }

extern vesk_partition_map pc_map;

// Reports the slices of the BSD label inside the partition P.
int iterate_bsd(vesk_disk *raw, vesk_disk *disk, vesk_partition &p, pc_data &data, int index,
                vesk_partition_iterate_hook_t hook) {
  if (p.len <= 1) {
    vesk_dprintf("partition", "no space for disk label\n");
    return 0;
  }
  bsd_label label;
  if (vesk_disk_read(raw, p.start + 1, 0, sizeof label, &label) != VESK_ERR_NONE) return -1;
  if (label.magic != BSD_LABEL_MAGIC) {
    vesk_dprintf("partition", "invalid disk label magic 0x%x on partition %d\n",
                 static_cast<unsigned>(label.magic), index);
    return 0;
  }
  unsigned n = label.num_partitions;
  for (unsigned j = 0; j < n && j < VESK_ARRAY_SIZE(label.entries); j++) {
    const bsd_entry &e = label.entries[j];
    if (e.fs_type == 0) continue;
    p.start = e.offset;
    p.len = e.size;
    data.bsd_part = static_cast<int32_t>(j);
    data.bsd_type = e.fs_type;
    if (hook(disk, &p)) return 1;
  }
  return 0;
}

// The table that the link in TABLE leads to; false where the chain ends.
bool next_table(vesk_disk *raw, uint64_t table, uint64_t ext_offset, uint64_t *next) {
  mbr m;
  if (vesk_disk_read(raw, table, 0, sizeof m, &m) != VESK_ERR_NONE) return false;
  if (m.signature != MBR_SIGNATURE) return false;
  for (const mbr_entry &e : m.entries)
    if (is_extended(e.type)) {
      *next = ext_offset + e.start;
      return true;
    }
  return false;
}

constexpr uint64_t CHAIN_ENDS = ~static_cast<uint64_t>(0);

// How many distinct tables the chain from FIRST passes before it comes back
// to one it has seen (a damaged chain), or CHAIN_ENDS when it ends. Brent's
// cycle search: constant memory, a few reads per link (from the cache), and
// the walk that reports partitions then never reports one twice.
uint64_t chain_length(vesk_disk *raw, uint64_t first, uint64_t ext_offset) {
  // The walk proper meets and reports any read error; keep none from here.
  vesk::error_scope keep;

  uint64_t result = CHAIN_ENDS;
  uint64_t tortoise = first, hare;
  uint64_t power = 1, lambda = 1;
  bool ok = next_table(raw, first, ext_offset, &hare);
  while (ok && tortoise != hare) {
    if (power == lambda) {
      tortoise = hare;
      power <<= 1;
      lambda = 0;
    }
    ok = next_table(raw, hare, ext_offset, &hare);
    lambda++;
  }
  if (ok) {
    // The cycle is LAMBDA long; it starts MU links after FIRST.
    tortoise = hare = first;
    for (uint64_t i = 0; ok && i < lambda; i++) ok = next_table(raw, hare, ext_offset, &hare);
    uint64_t mu = 0;
    while (ok && tortoise != hare) {
      ok = next_table(raw, tortoise, ext_offset, &tortoise) &&
           next_table(raw, hare, ext_offset, &hare);
      mu++;
    }
    if (ok) result = mu + lambda;
  }
  return result;
}

vesk_err_t chain_loops() {
  return vesk_error(VESK_ERR_BAD_PART_TABLE, "loop in the extended partition chain");
}

vesk_err_t pc_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook) {
  // Tables are read from the whole disk, in absolute sectors.
  vesk_disk raw = *disk;
  raw.partition = nullptr;

  pc_data data = {-1, -1, 0, -1, 0};
  vesk_partition p = {};
  p.partmap = &pc_map;
  p.data = &data;

  uint64_t table = 0;
  bool in_mbr = true;
  uint64_t tables_left = CHAIN_ENDS;

  for (;;) {
    mbr m;
    if (vesk_disk_read(&raw, table, 0, sizeof m, &m) != VESK_ERR_NONE) return vesk_errno;
    if (m.signature != MBR_SIGNATURE) return vesk_error(VESK_ERR_BAD_PART_TABLE, "no signature");
    p.offset = table;

    for (int i = 0; i < 4; i++) {
      const mbr_entry &e = m.entries[i];
      p.start = table + e.start;
      p.len = e.length;
      p.index = i;
      data.bsd_part = -1;
      data.dos_type = e.type;
      data.bsd_type = -1;
      vesk_dprintf("partition", "partition %d: flag 0x%x, type 0x%x, start 0x%llx, len 0x%llx\n", i,
                   e.flag, e.type, static_cast<unsigned long long>(p.start),
                   static_cast<unsigned long long>(p.len));

      if (i == 0 && e.type == TYPE_GPT_PROTECTIVE)
        return vesk_error(VESK_ERR_BAD_PART_TABLE, "dummy mbr");
      if (e.type == 0 || is_extended(e.type)) {
        // The four MBR slots always take the numbers 0 to 3.
        if (data.dos_part <= 3) data.dos_part++;
        continue;
      }
      data.dos_part++;
      if (hook(disk, &p)) return static_cast<vesk_err_t>(1);
      if (is_bsd(e.type)) {
        int r = iterate_bsd(&raw, disk, p, data, i, hook);
        if (r < 0) return vesk_errno;
        if (r > 0) return static_cast<vesk_err_t>(1);
      }
    }

    const mbr_entry *ext = nullptr;
    for (const mbr_entry &e : m.entries)
      if (is_extended(e.type)) {
        ext = &e;
        break;
      }
    if (!ext) return vesk_errno;

    // Links count from the start of the outermost extended partition.
    uint64_t next = static_cast<uint32_t>(data.ext_offset) + static_cast<uint64_t>(ext->start);
    if (data.ext_offset == 0) data.ext_offset = static_cast<int32_t>(next);
    if (in_mbr) {
      in_mbr = false;
      if (next == 0) return chain_loops();
      tables_left = chain_length(&raw, next, static_cast<uint32_t>(data.ext_offset));
    }
    if (tables_left == 0) return chain_loops();
    tables_left--;
    table = next;
  }
}

vesk_err_t invalid_partition() { return vesk_error(VESK_ERR_BAD_FILENAME, "invalid partition"); }

vesk_partition *pc_probe(vesk_disk *disk, const char *str) {
  auto *part = static_cast<vesk_partition *>(vesk_malloc(sizeof(vesk_partition)));
  auto *pd = static_cast<pc_data *>(vesk_malloc(sizeof(pc_data)));
  if (!part || !pd) {
    vesk_free(part);
    vesk_free(pd);
    return nullptr;
  }
  part->index = -1;
  part->data = pd;

  int32_t want_dos = -1, want_bsd = -1;
  const char *s = str;
  char *end;
  unsigned long n = vesk_strtoul(s, &end, 0);
  if (vesk_errno != VESK_ERR_NONE) {
    vesk_errno = VESK_ERR_NONE;
  } else {
    want_dos = static_cast<int32_t>(n - 1);
    s = end;
    if (*s == ',') s++;
  }
  bool ok = true;
  if (*s) {
    if (s[0] >= 'a' && s[0] <= 'h' && s[1] == '\0')
      want_bsd = s[0] - 'a';
    else
      ok = false;
  }
  if (!ok || (want_dos == -1 && want_bsd == -1)) {
    invalid_partition();
    vesk_free(part);
    vesk_free(pd);
    return nullptr;
  }

  (void)pc_iterate(disk, [&](vesk_disk *, const vesk_partition *p) {
    auto *d = static_cast<const pc_data *>(p->data);
    if (d->bsd_part != want_bsd || (want_dos != -1 && d->dos_part != want_dos)) return 0;
    *part = *p;
    *pd = *d;
    part->data = pd;
    return 1;
  });

  if (vesk_errno == VESK_ERR_NONE && part->index == -1)
    vesk_error(VESK_ERR_BAD_DEVICE, "no such partition");
  if (vesk_errno != VESK_ERR_NONE) {
    vesk_free(part);
    vesk_free(pd);
    return nullptr;
  }
  return part;
}

char *pc_get_name(const vesk_partition *p) {
  auto *d = static_cast<const pc_data *>(p->data);
  constexpr vesk_size_t NAME_SIZE = 13;
  auto *name = static_cast<char *>(vesk_malloc(NAME_SIZE));
  if (!name) return nullptr;
  if (d->bsd_part < 0)
    vesk_snprintf(name, NAME_SIZE, "%d", d->dos_part + 1);
  else if (d->dos_part < 0)
    vesk_snprintf(name, NAME_SIZE, "%c", 'a' + d->bsd_part);
  else
    vesk_snprintf(name, NAME_SIZE, "%d,%c", d->dos_part + 1, 'a' + d->bsd_part);
  return name;
}

vesk_partition_map pc_map = {"pc_partition_map", pc_iterate, pc_probe, pc_get_name, nullptr};

}  // namespace

void vesk_pc_partition_map_init(void) { vesk_partition_map_register(&pc_map); }

void vesk_pc_partition_map_fini(void) { vesk_partition_map_unregister(&pc_map); }

VESK_MOD_INIT(pc) { vesk_pc_partition_map_init(); }

VESK_MOD_FINI(pc) { vesk_pc_partition_map_fini(); }
