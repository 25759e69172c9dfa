// The GUID partition table behind a protective MBR.
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/mbr.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

namespace {

using vesk::mbr;

// The first 92 bytes of the header; no CRC, revision or size is checked.
struct gpt_header {
  char magic[8];
  uint8_t unused[64];
  vesk::le64 partitions;  // first sector of the entry array
  vesk::le32 num_entries;
  vesk::le32 entry_size;
  vesk::le32 array_crc32;
};
static_assert(sizeof(gpt_header) == 92);

struct gpt_entry {
  uint8_t type[16];  // all zero: unused
  uint8_t guid[16];
  vesk::le64 first;
  vesk::le64 last;  // inclusive
  vesk::le64 attributes;
  uint8_t name[72];
};
static_assert(sizeof(gpt_entry) == 128);

constexpr char GPT_MAGIC[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// Far beyond what any partitioning tool writes; a header that claims more
// is damaged, and walking it could take hours on a big disk.
constexpr uint32_t MAX_ENTRIES = 65536;

extern vesk_partition_map gpt_map;

bool is_unused(const gpt_entry &e) {
  for (uint8_t b : e.type)
    if (b) return false;
  return true;
}

vesk_err_t bad_header() { return vesk_error(VESK_ERR_BAD_PART_TABLE, "no valid GPT header"); }

vesk_err_t gpt_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook) {
  vesk_disk raw = *disk;
  raw.partition = nullptr;

  mbr m;
  if (vesk_disk_read(&raw, 0, 0, sizeof m, &m) != VESK_ERR_NONE) return vesk_errno;
  if (m.signature != vesk::MBR_SIGNATURE)
    return vesk_error(VESK_ERR_BAD_PART_TABLE, "no signature");
  if (m.entries[0].type != vesk::MBR_TYPE_GPT_PROTECTIVE)
    return vesk_error(VESK_ERR_BAD_PART_TABLE, "no GPT partition map found");

  gpt_header h;
  if (vesk_disk_read(&raw, 1, 0, sizeof h, &h) != VESK_ERR_NONE) return vesk_errno;
  if (vesk_memcmp(h.magic, GPT_MAGIC, sizeof GPT_MAGIC) != 0) return bad_header();

  // Every entry must be at least as long as the part read of it, and the
  // array must lie on the disk: a zero size would read one entry forever.
  const uint32_t num = h.num_entries, size = h.entry_size;
  const uint64_t start = h.partitions;
  const uint64_t array_sectors =
      (static_cast<uint64_t>(num) * size + VESK_DISK_SECTOR_SIZE - 1) >> VESK_DISK_SECTOR_BITS;
  if (size < sizeof(gpt_entry) || num > MAX_ENTRIES || start > raw.total_sectors ||
      array_sectors > raw.total_sectors - start)
    return bad_header();
  vesk_dprintf("gpt", "Read a valid GPT header\n");

  vesk_partition p = {};
  uint64_t sector = start;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < num; i++) {
    gpt_entry e;
    if (vesk_disk_read(&raw, sector, offset, sizeof e, &e) != VESK_ERR_NONE) return vesk_errno;
    if (!is_unused(e)) {
      p.start = e.first;
      p.len = e.last - e.first + 1;
      p.offset = sector;
      p.index = static_cast<int>(i);
      p.data = &e;
      p.partmap = &gpt_map;
      vesk_dprintf("gpt", "GPT entry %d: start=%lld, length=%lld\n", p.index,
                   static_cast<long long>(p.start), static_cast<long long>(p.len));
      if (hook(disk, &p)) return static_cast<vesk_err_t>(1);
    }
    // Folded here rather than by the disk layer, so that `offset' of the
    // next record names the sector that really holds its entry.
    offset += size;
    sector += offset >> VESK_DISK_SECTOR_BITS;
    offset &= VESK_DISK_SECTOR_SIZE - 1;
  }
  return VESK_ERR_NONE;
}

vesk_partition *gpt_probe(vesk_disk *disk, const char *str) {
  unsigned long n = vesk_strtoul(str, nullptr, 10);
  if (vesk_errno != VESK_ERR_NONE) {
    vesk_error(VESK_ERR_BAD_FILENAME, "invalid partition");
    return nullptr;
  }

  vesk_partition *found = nullptr;
  (void)gpt_iterate(disk, [&](vesk_disk *, const vesk_partition *p) {
    if (static_cast<unsigned long>(p->index) + 1 != n) return 0;
    found = static_cast<vesk_partition *>(vesk_malloc(sizeof(vesk_partition)));
    if (found) {
      *found = *p;
      found->data = nullptr;
    }
    return 1;
  });
  if (vesk_errno != VESK_ERR_NONE) {
    vesk_free(found);
    return nullptr;
  }
  return found;
}

char *gpt_get_name(const vesk_partition *p) {
  constexpr vesk_size_t NAME_SIZE = 13;
  auto *name = static_cast<char *>(vesk_malloc(NAME_SIZE));
  if (name) vesk_snprintf(name, NAME_SIZE, "%d", p->index + 1);
  return name;
}

vesk_partition_map gpt_map = {"gpt_partition_map", gpt_iterate, gpt_probe, gpt_get_name, nullptr};

}  // namespace

void vesk_gpt_partition_map_init(void) { vesk_partition_map_register(&gpt_map); }

void vesk_gpt_partition_map_fini(void) { vesk_partition_map_unregister(&gpt_map); }

VESK_MOD_INIT(gpt) { vesk_gpt_partition_map_init(); }

VESK_MOD_FINI(gpt) { vesk_gpt_partition_map_fini(); }
