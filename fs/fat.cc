// Read-only FAT12/16/32 with long (VFAT) names. Every operation mounts the
// volume afresh; an open file keeps its own mount record and chain position.
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/fat.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

using vesk::le16;
using vesk::le32;

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_ID = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_LONG_NAME = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME_ID;
// Entries with either of these two bits set are skipped by iterate_dir.
constexpr uint8_t ATTR_INVALID = 0xc0;

// Stored in cur_cluster_num it also means "no position yet": it exceeds the cluster index of a
// read, so the next read_data call goes through restart_chain.
constexpr uint32_t NO_CLUSTER = 0xffffffff;  // also the FAT12/16 root's "first cluster"
// The sequence number in a long-name entry is masked to six bits, so it is at most 63 and its 13
// units stay inside a buffer of 64 * 13.
constexpr int MAX_LFN_ENTRIES = 64;
constexpr int LFN_UNITS = 13;
// Four bytes per UTF-16 unit is more than UTF-8 needs: a single unit takes at most three, a
// surrogate pair four for its two units. The extra byte holds the terminator.
constexpr vesk_size_t NAME_BUF_SIZE = MAX_LFN_ENTRIES * LFN_UNITS * 4 + 1;
constexpr vesk_size_t DIR_CHUNK = 4096;
// FAT bytes read at a time: long chains (a large file) step through many
// entries, and each window is one request.
constexpr uint32_t FAT_WINDOW = 64 * 1024;

struct fat_dir_entry {
  uint8_t name[11];
  uint8_t attr;
  uint8_t nt_reserved;
  uint8_t c_time_tenth;
  le16 c_time;
  le16 c_date;
  le16 a_date;
  le16 first_cluster_high;
  le16 w_time;
  le16 w_date;
  le16 first_cluster_low;
  le32 file_size;
};
static_assert(sizeof(fat_dir_entry) == 32);

// Shares its 32 bytes with fat_dir_entry. The attribute byte sits at offset 11 in both, so an
// entry can be read as a short one first and reinterpreted once attr says it is a long-name piece.
struct fat_long_name_entry {
  uint8_t id;
  le16 name1[5];
  uint8_t attr;
  uint8_t reserved;
  uint8_t checksum;
  le16 name2[6];
  le16 first_cluster;
  le16 name3[2];
};
static_assert(sizeof(fat_long_name_entry) == 32);

// Sector numbers and counts are in 512-byte units.
struct fat_data {
  int logical_sector_bits;
  uint32_t num_sectors;
  uint32_t fat_sector;
  uint32_t sectors_per_fat;
  int fat_size;
  uint32_t root_cluster;
  uint32_t root_sector;
  uint32_t num_root_sectors;
  // log2 of the cluster size in 512-byte units. With 2048-byte logical sectors and 4 of them per
  // cluster this is 2 + 2 = 4, that is 16 units or 8 KiB.
  int cluster_bits;
  uint32_t cluster_eof_mark;
  uint32_t cluster_sector;
  uint32_t num_clusters;  // clusters + 2: one past the highest cluster number
  uint8_t attr;
  uint32_t file_size;
  uint32_t file_cluster;
  // Index within the chain of cur_cluster, counted from 0 at file_cluster. The two change
  // together, in restart_chain and chain_follow.
  uint32_t cur_cluster_num;
  uint32_t cur_cluster;
  uint32_t uuid;

  // Cycle detection on the chain walk (Brent): a looping chain is caught
  // within twice its length instead of being followed for ever.
  uint32_t loop_mark;
  // Steps allowed before loop_mark moves up to the current cluster; it doubles at each move, so
  // the mark eventually lands inside a loop and stays long enough to be met again.
  uint32_t loop_power;
  uint32_t loop_steps;

  // A window on the FAT, so sequential walks cost a copy, not a disk call.
  uint8_t *fat_buf;
  // Byte offset of the window from the start of the FAT. The window is valid for fat_buf_len
  // bytes, and a length of 0 means it holds nothing.
  uint64_t fat_buf_start;
  uint32_t fat_buf_len;
};

vesk_dl *my_mod;

void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

void free_data(fat_data *data) {
  if (!data) return;
  vesk_free(data->fat_buf);
  vesk_free(data);
}

bool is_pow2(uint32_t v) { return v && !(v & (v - 1)); }

// V must be a non-zero power of two: __builtin_ctz is undefined for 0. mount_checked tests with
// is_pow2 before calling.
int log2u(uint32_t v) { return __builtin_ctz(v); }

// Assembles the value byte by byte because boot sector fields may sit at odd offsets, such as the
// sector size at 11.
uint16_t get16(const uint8_t *p, size_t off) {
  return static_cast<uint16_t>(p[off] | p[off + 1] << 8);
}
// The top byte is widened to unsigned before the shift, so a value of 0x80 or more does not land
// in the sign bit of an int.
uint32_t get32(const uint8_t *p, size_t off) {
  return p[off] | p[off + 1] << 8 | p[off + 2] << 16 | static_cast<uint32_t>(p[off + 3]) << 24;
}

bool fits32(uint64_t v) { return v <= 0xffffffffu; }

// Validates the boot sector field by field and returns null on the first value that does not fit,
// freeing the record on the way out. mount turns a null result into the error the caller sees.
// Sizes are computed in 64 bits and checked before they are narrowed.
fat_data *mount_checked(vesk_disk *disk) {
  uint8_t bs[90];
  if (vesk_disk_read(disk, 0, 0, sizeof(bs), bs)) return nullptr;
  // One matching type string is enough to go on. The strings do not decide the FAT width; that
  // follows from the 16-bit FAT size field and the cluster count below.
  if (vesk_memcmp(bs + 54, "FAT12", 5) && vesk_memcmp(bs + 54, "FAT16", 5) &&
      vesk_memcmp(bs + 82, "FAT32", 5))
    return nullptr;

  const uint32_t bytes_per_sector = get16(bs, 11);
  const uint32_t sectors_per_cluster = bs[13];
  if (bytes_per_sector < 512 || !is_pow2(bytes_per_sector) || !is_pow2(sectors_per_cluster))
    return nullptr;

  fat_data *data = static_cast<fat_data *>(vesk_zalloc(sizeof(fat_data)));
  if (!data) return nullptr;
  auto fail = [&]() -> fat_data * {
    free_data(data);
    return nullptr;
  };

  // Converts logical sectors to 512-byte units: 512 gives 0, 4096 gives 3. The minimum of 512
  // checked above keeps the shift from going negative.
  const int shift = log2u(bytes_per_sector) - VESK_DISK_SECTOR_BITS;
  data->logical_sector_bits = shift;
  data->cluster_bits = log2u(sectors_per_cluster) + shift;

  data->fat_sector = static_cast<uint32_t>(get16(bs, 14)) << shift;
  if (!data->fat_sector) return fail();

  const uint16_t spf16 = get16(bs, 22);
  const uint64_t spf = static_cast<uint64_t>(spf16 ? spf16 : get32(bs, 36)) << shift;
  if (!spf || !fits32(spf)) return fail();
  data->sectors_per_fat = static_cast<uint32_t>(spf);

  const uint16_t total16 = get16(bs, 19);
  const uint64_t total = static_cast<uint64_t>(total16 ? total16 : get32(bs, 32)) << shift;
  if (!total || !fits32(total)) return fail();
  data->num_sectors = static_cast<uint32_t>(total);

  const uint32_t num_fats = bs[16];
  if (!num_fats) return fail();

  const uint32_t root_entries = get16(bs, 17);
  const uint64_t root_sector = data->fat_sector + num_fats * spf;
  // Rounds the root directory up to whole logical sectors: 224 entries are 7168 bytes, or 14
  // sectors of 512. With no fixed root entries, as FAT32 requires, the result is 0 and the data
  // area follows the FATs directly.
  const uint64_t root_sectors =
      static_cast<uint64_t>((root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector) << shift;
  const uint64_t first_data = root_sector + root_sectors;
  // The data area must start inside the volume, or the cluster count underflows.
  if (first_data >= total) return fail();
  data->root_sector = static_cast<uint32_t>(root_sector);
  data->num_root_sectors = static_cast<uint32_t>(root_sectors);
  data->cluster_sector = static_cast<uint32_t>(first_data);
  // Cluster numbers start at 2, hence the offset. A volume of 2880 sectors with data starting at
  // 33 and one sector per cluster has 2847 clusters, so this is 2849 and the highest valid number
  // is 2848.
  data->num_clusters = ((data->num_sectors - data->cluster_sector) >> data->cluster_bits) + 2;
  if (data->num_clusters <= 2) return fail();

  if (!spf16) {
    data->fat_size = 32;
    data->cluster_eof_mark = 0x0ffffff8;
    data->root_cluster = get32(bs, 44);
    const uint16_t flags = get16(bs, 40);
    // Bit 7 says that the FATs are not mirrored and the low four bits name the one in use. Moving
    // fat_sector must come after the root and data positions are computed, since those count from
    // the first FAT.
    if (flags & 0x80) {
      const uint32_t active = flags & 0x0f;
      if (active >= num_fats) return fail();
      const uint64_t fat_sector = data->fat_sector + active * spf;
      if (!fits32(fat_sector)) return fail();
      data->fat_sector = static_cast<uint32_t>(fat_sector);
    }
    // FAT32 keeps its root in a cluster chain, so a fixed root size must be zero; a non-zero
    // filesystem version is refused as well.
    if (root_entries || get16(bs, 42)) return fail();
  } else {
    data->root_cluster = NO_CLUSTER;
    // The limit includes the offset of 2, so up to 4085 clusters are read with 12-bit entries and
    // more with 16-bit ones.
    if (data->num_clusters <= 4087) {
      data->fat_size = 12;
      data->cluster_eof_mark = 0x0ff8;
    } else {
      data->fat_size = 16;
      data->cluster_eof_mark = 0xfff8;
    }
  }

  if (data->fat_sector >= data->num_sectors) return fail();

  uint8_t first[4];
  if (vesk_disk_read(disk, data->fat_sector, 0, sizeof(first), first)) return fail();
  const uint32_t mask = data->fat_size == 12 ? 0x0fff : data->fat_size == 16 ? 0xffff : 0x0fffffff;
  const uint32_t high = data->fat_size == 12 ? 0x0f00 : data->fat_size == 16 ? 0xff00 : 0x0fffff00;
  const uint32_t first_fat = get32(first, 0) & mask;
  // Entry 0 of the FAT repeats the media byte from the boot sector with the bits above it set. Bit
  // 3 is ignored on both sides: on FAT12, a media byte of 0xf0 gives 0xff0 and matches an entry of
  // 0xff0 or 0xff8.
  if ((first_fat & ~8u) != ((bs[21] | high) & ~8u)) return fail();

  data->uuid = get32(bs, data->fat_size == 32 ? 67 : 39);
  // The record starts out with the root directory as its current file, which is where path lookups
  // and the label search begin.
  data->attr = ATTR_DIRECTORY;
  data->file_cluster = data->root_cluster;
  data->cur_cluster_num = NO_CLUSTER;
  return data;
}

fat_data *mount(vesk_disk *disk) {
  fat_data *data = mount_checked(disk);
  if (!data) vesk_error(VESK_ERR_BAD_FS, "not a fat filesystem");
  return data;
}

// Reads N bytes at byte OFF of the FAT, through the window when they lie in the FAT.
vesk_err_t read_fat_bytes(vesk_disk *disk, fat_data *data, uint64_t off, unsigned n, uint8_t *out) {
  const uint64_t fat_bytes = static_cast<uint64_t>(data->sectors_per_fat) << VESK_DISK_SECTOR_BITS;
  if (data->fat_buf && off >= data->fat_buf_start &&
      off + n <= data->fat_buf_start + data->fat_buf_len) {
    const uint8_t *p = data->fat_buf + (off - data->fat_buf_start);
    for (unsigned i = 0; i < n; i++) out[i] = p[i];
    return VESK_ERR_NONE;
  }
  if (off + n <= fat_bytes) {
    if (!data->fat_buf) data->fat_buf = static_cast<uint8_t *>(vesk_malloc(FAT_WINDOW));
    if (data->fat_buf) {
      // Windows start at multiples of 64 KiB. On FAT32, cluster 20000 has its entry at byte 80000,
      // so the window starts at 65536 and serves clusters 16384 to 32767, if the FAT is that long.
      uint64_t start = off & ~static_cast<uint64_t>(FAT_WINDOW - 1);
      if (off + n > start + FAT_WINDOW) start = off;  // a FAT12 entry across the window's end
      const uint64_t left = fat_bytes - start;
      const uint32_t len = left < FAT_WINDOW ? static_cast<uint32_t>(left) : FAT_WINDOW;
      // Cleared before the read, because a failed read may leave the buffer partly overwritten
      // while the old start and length would still claim it as valid.
      data->fat_buf_len = 0;
      if (vesk_disk_read(disk, data->fat_sector, start, len, data->fat_buf) == VESK_ERR_NONE) {
        data->fat_buf_start = start;
        data->fat_buf_len = len;
        const uint8_t *p = data->fat_buf + (off - start);
        for (unsigned i = 0; i < n; i++) out[i] = p[i];
        return VESK_ERR_NONE;
      }
    }
    // No window (memory or a FAT running off the disk): read just the entry.
    vesk_errno = VESK_ERR_NONE;
  }
  return vesk_disk_read(disk, data->fat_sector, off, n, out);
}

// The FAT entry of CLUSTER, at its width.
vesk_err_t fat_entry(vesk_disk *disk, fat_data *data, uint32_t cluster, uint32_t *next) {
  // Zeroed so that get32 below can be used for two-byte entries too.
  uint8_t buf[4] = {0, 0, 0, 0};
  uint64_t off;
  unsigned n = 2;
  switch (data->fat_size) {
    case 32:
      off = static_cast<uint64_t>(cluster) * 4;
      n = 4;
      break;
    case 16:
      off = static_cast<uint64_t>(cluster) * 2;
      break;
    default:
      // FAT12 packs two entries into three bytes. Cluster 2 starts at byte 3 and uses the low 12
      // bits of the pair read there; cluster 3 starts at byte 4 and uses the high 12 bits, hence
      // the shift for odd numbers below.
      off = static_cast<uint64_t>(cluster) + cluster / 2;
      break;
  }
  if (vesk_err_t err = read_fat_bytes(disk, data, off, n, buf)) return err;
  uint32_t v = get32(buf, 0);
  if (data->fat_size == 32) {
    // The top four bits are reserved: a link with them set still names the
    // next cluster (unmasked it would compare as an end mark and cut the file).
    v &= 0x0fffffff;
  } else if (data->fat_size == 16) {
    v &= 0xffff;
  } else {
    if (cluster & 1) v >>= 4;
    v &= 0x0fff;
  }
  *next = v;
  return VESK_ERR_NONE;
}

// Returns to the first cluster. The loop state has to be reset along with the position: with an
// old mark left in place, walking a healthy chain again would reach that mark and be reported as a
// loop.
void restart_chain(fat_data *data) {
  data->cur_cluster_num = 0;
  data->cur_cluster = data->file_cluster;
  data->loop_mark = data->file_cluster;
  data->loop_power = 1;
  data->loop_steps = 0;
}

// Moves along the chain to NEXT, the link read from the current cluster's
// entry. 1: moved; 0: end of chain; -1: error.
int chain_follow(fat_data *data, uint32_t next) {
  // Must come before the range check, which would otherwise reject an ordinary end mark as an
  // invalid cluster.
  if (next >= data->cluster_eof_mark) return 0;
  if (next < 2 || next >= data->num_clusters || next == data->loop_mark) {
    vesk_error(VESK_ERR_BAD_FS, "invalid cluster %u", next);
    return -1;
  }
  // For a chain 2, 3, 4, 3 the mark starts at 2. Moving to 3 uses up the first power of 1, so the
  // mark becomes 3 and the power 2. Moving to 4 is one step, and the next link, 3, equals the mark
  // and fails.
  if (++data->loop_steps == data->loop_power) {
    data->loop_mark = next;
    data->loop_power <<= 1;
    data->loop_steps = 0;
  }
  data->cur_cluster = next;
  data->cur_cluster_num++;
  return 1;
}

// One step along the chain. 1: moved; 0: end of chain; -1: error.
int chain_step(vesk_disk *disk, fat_data *data) {
  // The first cluster comes unchecked from a directory entry or the boot sector, so it is tested
  // here before it is used as an index into the FAT.
  if (data->cur_cluster < 2 || data->cur_cluster >= data->num_clusters) {
    vesk_error(VESK_ERR_BAD_FS, "invalid cluster %u", data->cur_cluster);
    return -1;
  }
  uint32_t next;
  if (fat_entry(disk, data, data->cur_cluster, &next)) return -1;
  return chain_follow(data, next);
}

// Reads the current file's data at OFFSET; a chain shorter than asked for
// gives a short count.
vesk_ssize_t read_data(vesk_disk *disk, fat_data *data, vesk_disk_read_hook_t hook,
                       vesk_off_t offset, vesk_size_t len, char *buf) {
  // The FAT12/16 root is a fixed run of sectors with no chain. Reads are clipped to it, and an
  // offset at its end returns 0, which ends the loop in iterate_dir.
  if (data->file_cluster == NO_CLUSTER) {
    const uint64_t size = static_cast<uint64_t>(data->num_root_sectors) << VESK_DISK_SECTOR_BITS;
    if (offset >= size) return 0;
    if (len > size - offset) len = static_cast<vesk_size_t>(size - offset);
    if (vesk_disk_read(disk, data->root_sector, offset, len, buf)) return -1;
    return static_cast<vesk_ssize_t>(len);
  }

  const int shift = data->cluster_bits + VESK_DISK_SECTOR_BITS;
  const uint32_t csize = 1u << shift;
  // Splits the offset into a cluster index and a position inside that cluster: with 4 KiB
  // clusters, offset 10000 gives k = 2 and in = 1808.
  uint32_t k = static_cast<uint32_t>(offset >> shift);
  uint32_t in = static_cast<uint32_t>(offset & (csize - 1));
  // Chains link forwards only, so going back means starting over. Reads at or beyond the current
  // cluster continue from where the last one stopped.
  if (k < data->cur_cluster_num) restart_chain(data);

  vesk_size_t done = 0;
  while (len > 0) {
    while (data->cur_cluster_num < k) {
      int r = chain_step(disk, data);
      if (r < 0) return -1;
      if (r == 0) return static_cast<vesk_ssize_t>(done);
    }
    const uint32_t first = data->cur_cluster;
    // A read that needs no step, such as one in the first cluster, has not been through the check
    // in chain_step.
    if (first < 2 || first >= data->num_clusters) {
      vesk_error(VESK_ERR_BAD_FS, "invalid cluster %u", first);
      return -1;
    }

    // Extend the piece over the clusters that follow on disk: one read per run.
    uint64_t size = csize - in;
    // With 4 KiB clusters, in = 1000, len = 10000 and a chain 5, 6, 7, 9, size grows from 3096 to
    // 7192 to 11288 and one read covers all 10000 bytes. When the next link is not adjacent the
    // position stays on the last cluster of the run, and the outer loop reads that link again to
    // step, stop or fail.
    while (size < len) {
      uint32_t next;
      if (fat_entry(disk, data, data->cur_cluster, &next)) return -1;
      if (next != data->cur_cluster + 1 || next >= data->num_clusters) break;
      if (chain_follow(data, next) < 0) return -1;
      size += csize;
    }
    const vesk_size_t piece = size < len ? static_cast<vesk_size_t>(size) : len;

    const uint64_t sector =
        data->cluster_sector + (static_cast<uint64_t>(first - 2) << data->cluster_bits);
    // The hook is set for file data alone, so FAT reads do not reach it, and it is cleared before
    // the error check so that a failed read does not leave it installed.
    disk->read_hook = hook;
    vesk_err_t err = vesk_disk_read(disk, sector, in, piece, buf);
    disk->read_hook = nullptr;
    if (err) return -1;

    buf += piece;
    len -= piece;
    done += piece;
    // The next piece starts at the cluster after the run, from its first byte.
    k = data->cur_cluster_num + 1;
    in = 0;
  }
  return static_cast<vesk_ssize_t>(done);
}

typedef vesk::function_ref<int(const char *name, const fat_dir_entry *entry)> entry_hook_t;

// Rotates the sum right by one bit and adds the next byte, over the 11 raw name bytes including
// padding. Long-name entries carry this value, which ties them to the short entry that follows.
uint8_t short_name_checksum(const uint8_t *name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) << 7 | sum >> 1) + name[i]);
  return sum;
}

// Copies up to N characters, stopping at a zero byte or blank padding, and returns the new end
// without terminating the string. FIRST replaces part[0] so that the caller can pass a translated
// first byte.
char *copy_short_part(char *out, const uint8_t *part, int n, uint8_t first, bool lower) {
  for (int i = 0; i < n; i++) {
    uint8_t c = i == 0 ? first : part[i];
    if (!c || vesk_isspace(c)) break;
    *out++ = static_cast<char>(lower ? vesk_tolower(c) : c);
  }
  return out;
}

// Lists the current directory; returns non-zero when HOOK stopped it.
int iterate_dir(vesk_disk *disk, fat_data *data, entry_hook_t hook) {
  if (!(data->attr & ATTR_DIRECTORY)) {
    vesk_error(VESK_ERR_BAD_FILE_TYPE, "not a directory");
    return 0;
  }
  const vesk_size_t unibytes = MAX_LFN_ENTRIES * LFN_UNITS * sizeof(uint16_t);
  // A single allocation holds the UTF-8 name, the UTF-16 units and the directory chunk, so one
  // free releases all three. The 3 extra bytes bring the name area to 3332, an even offset for the
  // 16-bit units.
  char *filename = static_cast<char *>(vesk_malloc(NAME_BUF_SIZE + 3 + unibytes + DIR_CHUNK));
  if (!filename) return 0;
  uint16_t *unibuf = reinterpret_cast<uint16_t *>(filename + NAME_BUF_SIZE + 3);  // 2-aligned
  uint8_t *chunk = reinterpret_cast<uint8_t *>(filename) + NAME_BUF_SIZE + 3 + unibytes;

  const uint32_t csize = 1u << (data->cluster_bits + VESK_DISK_SECTOR_BITS);
  // slots is the number of pieces in the long name being collected, slot how many are still to
  // come, and checksum the value they share, or -1 when there is no usable long name.
  int slot = -1, slots = 0, checksum = -1;
  int stopped = 0;
  vesk_off_t offset = 0;
  for (;;) {
    // Never read past the cluster in hand: the chain beyond an end marker
    // may be garbage that the listing must not touch.
    vesk_size_t want = DIR_CHUNK;
    if (data->file_cluster != NO_CLUSTER) {
      const uint32_t left = csize - static_cast<uint32_t>(offset & (csize - 1));
      if (left < want) want = left;
    }
    vesk_ssize_t got =
        read_data(disk, data, nullptr, offset, want, reinterpret_cast<char *>(chunk));
    if (got <= 0) break;

    bool end = false;
    for (vesk_ssize_t pos = 0; pos + 32 <= got; pos += 32) {
      fat_dir_entry e;
      __builtin_memcpy(&e, chunk + pos, sizeof(e));
      // A zero first byte marks the end of the directory; whatever follows is not looked at.
      if (e.name[0] == 0) {
        end = true;
        break;
      }

      if (e.attr == ATTR_LONG_NAME) {
        fat_long_name_entry lfn;
        __builtin_memcpy(&lfn, &e, sizeof(lfn));
        // Long names are stored last piece first, and bit 0x40 marks that piece. An id of 0x42
        // announces two pieces and fills units 13 to 25; the entry with id 1 then fills units 0 to
        // 12 and brings slot to 0.
        if (lfn.id & 0x40) {
          slot = slots = lfn.id & 0x3f;
          checksum = lfn.checksum;
        }
        // A piece out of sequence or with another checksum discards the long name, and the short
        // name is used instead. The test for slot 0 also keeps the decrement below from producing
        // a negative index.
        if ((lfn.id & 0x3f) != slot || slot == 0 || lfn.checksum != checksum) {
          checksum = -1;
          continue;
        }
        slot--;
        uint16_t *u = unibuf + slot * LFN_UNITS;
        for (int i = 0; i < 5; i++) *u++ = lfn.name1[i];
        for (int i = 0; i < 6; i++) *u++ = lfn.name2[i];
        for (int i = 0; i < 2; i++) *u++ = lfn.name3[i];
        continue;
      }

      // 0xe5 marks a deleted entry. A name that really begins with that byte is stored with 0x05,
      // which the next line translates back.
      if (e.name[0] == 0xe5 || (e.attr & ATTR_INVALID)) continue;
      const uint8_t first = e.name[0] == 0x05 ? 0xe5 : e.name[0];

      // The long name is used only when all its pieces have arrived and its checksum fits this
      // entry. Clearing checksum first keeps the name from being applied to a later entry.
      if (checksum != -1 && slot == 0) {
        const bool match = short_name_checksum(e.name) == checksum;
        checksum = -1;
        if (match) {
          // A zero unit ends the name early; a name that fills its pieces exactly, such as 13
          // units in one entry, has no terminator.
          vesk_size_t units = static_cast<vesk_size_t>(slots) * LFN_UNITS;
          for (vesk_size_t i = 0; i < units; i++)
            if (!unibuf[i]) {
              units = i;
              break;
            }
          *vesk_utf16_to_utf8(reinterpret_cast<uint8_t *>(filename), unibuf, units) = '\0';
          if (hook(filename, &e)) {
            stopped = 1;
            end = true;
            break;
          }
          continue;
        }
      }

      char *p;
      // A volume label is one 11-byte field, so it gets no dot and keeps its case.
      if (e.attr & ATTR_VOLUME_ID) {
        p = copy_short_part(filename, e.name, 11, e.name[0], false);
      } else {
        p = copy_short_part(filename, e.name, 8, first, true);
        *p++ = '.';
        char *ext = p;
        p = copy_short_part(p, e.name + 8, 3, e.name[8], true);
        // Drops the dot when there is no extension: "README" with a blank extension becomes
        // "readme", while "KERNEL" with "BIN" becomes "kernel.bin".
        if (p == ext) p--;
      }
      *p = '\0';
      if (hook(filename, &e)) {
        stopped = 1;
        end = true;
        break;
      }
    }
    if (end || static_cast<vesk_size_t>(got) < want) break;
    offset += static_cast<vesk_size_t>(got);
  }
  vesk_free(filename);
  return stopped;
}

// Handles one component of PATH from the current directory. Returns the
// rest of the path after a match, or null (done, or an error is pending).
const char *find_dir(vesk_disk *disk, fat_data *data, const char *path, vesk_fs_dir_hook_t hook) {
  if (!(data->attr & ATTR_DIRECTORY)) {
    vesk_error(VESK_ERR_BAD_FILE_TYPE, "not a directory");
    return nullptr;
  }
  while (*path == '/') path++;
  const char *dirend = vesk_strchr(path, '/');
  const vesk_size_t len = dirend ? static_cast<vesk_size_t>(dirend - path) : vesk_strlen(path);
  // An empty last component with a hook means the directory has been reached and is to be listed.
  // fat_dir appends a slash to get there: "/boot/" first matches "boot" and returns "/", which
  // then leaves an empty component.
  const bool listing = !dirend && hook && len == 0;

  bool found = false;
  iterate_dir(disk, data, [&](const char *name, const fat_dir_entry *e) -> int {
    if (e->attr & ATTR_VOLUME_ID) return 0;
    if (listing) {
      vesk_dirhook_info info;
      vesk_memset(&info, 0, sizeof(info));
      info.dir = (e->attr & ATTR_DIRECTORY) ? 1 : 0;
      info.case_insensitive = 1;
      return hook(name, &info);
    }
    if (vesk_strlen(name) != len || vesk_strncasecmp(name, path, len) != 0) return 0;
    found = true;
    // The match becomes the current file of the record, so the next find_dir call continues from
    // it. Changing this during iterate_dir works because returning 1 stops the iteration before it
    // reads again.
    data->attr = e->attr;
    data->file_size = e->file_size;
    data->file_cluster = static_cast<uint32_t>(e->first_cluster_high) << 16 | e->first_cluster_low;
    // ".." of a first-level directory says 0: it means the root.
    if (data->file_cluster == 0 && (e->attr & ATTR_DIRECTORY))
      data->file_cluster = data->root_cluster;
    data->cur_cluster_num = NO_CLUSTER;
    return 1;
  });

  // An error already pending from the directory walk is kept rather than replaced.
  if (!found && !vesk_errno && !listing) vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
  return found && dirend ? dirend : nullptr;
}

vesk_err_t fat_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  vesk_disk *disk = device->disk;
  fat_data *data = mount(disk);
  char *copy = nullptr;
  if (data) {
    const vesk_size_t n = vesk_strlen(path);
    // If the copy cannot be made, path becomes null and the lookup is skipped. Only the copy is
    // freed at the end, not the caller's string.
    if (n == 0 || path[n - 1] != '/') path = copy = vesk_xasprintf("%s/", path);
    if (path) {
      const char *rest = path;
      do rest = find_dir(disk, data, rest, hook);
      while (rest && !vesk_errno);
    }
  }
  vesk_free(copy);
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t fat_open(vesk_file *file, const char *name) {
  mod_ref();
  vesk_disk *disk = file->device->disk;
  fat_data *data = mount(disk);
  if (data) {
    const char *rest = name;
    do rest = find_dir(disk, data, rest, nullptr);
    while (rest && !vesk_errno);
    if (!vesk_errno && (data->attr & ATTR_DIRECTORY))
      vesk_error(VESK_ERR_BAD_FILE_TYPE, "not a file");
    if (!vesk_errno) {
      // On success the file takes over the record, and the module reference stays held until
      // fat_close releases both. The failure path below releases them itself.
      file->data = data;
      file->size = data->file_size;
      return VESK_ERR_NONE;
    }
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_ssize_t fat_read(vesk_file *file, char *buf, vesk_size_t len) {
  fat_data *data = static_cast<fat_data *>(file->data);
  return read_data(file->device->disk, data, file->read_hook, file->offset, len, buf);
}

vesk_err_t fat_close(vesk_file *file) {
  free_data(static_cast<fat_data *>(file->data));
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

vesk_err_t fat_label(vesk_device *device, char **label) {
  *label = nullptr;
  mod_ref();
  vesk_disk *disk = device->disk;
  fat_data *data = mount(disk);
  if (data) {
    // The record still points at the root directory, where the label is kept. The attribute must
    // equal the volume bit exactly; without such an entry the label stays null and no error is
    // raised here.
    iterate_dir(disk, data, [&](const char *name, const fat_dir_entry *e) -> int {
      if (e->attr != ATTR_VOLUME_ID) return 0;
      *label = vesk_strdup(name);
      return 1;
    });
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t fat_uuid(vesk_device *device, char **uuid) {
  *uuid = nullptr;
  mod_ref();
  fat_data *data = mount(device->disk);
  // Prints the high half first: 0x1234abcd becomes "1234-abcd".
  if (data)
    *uuid = vesk_xasprintf("%04x-%04x", static_cast<uint16_t>(data->uuid >> 16),
                           static_cast<uint16_t>(data->uuid));
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_fs fat_fs = {
    .name = "fat",
    .dir = fat_dir,
    .open = fat_open,
    .read = fat_read,
    .close = fat_close,
    .label = fat_label,
    .uuid = fat_uuid,
    .mtime = nullptr,
    .next = nullptr,
};

}  // namespace

void vesk_fat_init(vesk_dl *mod) {
  // Set before registering, so that an operation started through the registered table can already
  // take its module reference.
  my_mod = mod;
  vesk_fs_register(&fat_fs);
}

void vesk_fat_fini(void) { vesk_fs_unregister(&fat_fs); }

VESK_MOD_INIT(fat) { vesk_fat_init(mod); }

VESK_MOD_FINI(fat) { vesk_fat_fini(); }
