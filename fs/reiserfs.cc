// Read-only ReiserFS, 3.5 and 3.6 key formats. Everything lives in one
// S+ tree keyed by (directory id, object id, offset, type): stat data,
// directory entries, and file bytes in direct (tail) and indirect items.
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/fshelp.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/reiserfs.h>

using vesk::le16;
using vesk::le32;
using vesk::le64;

namespace {

// Byte position of the superblock. Shifted right by 9 it gives sector 128, the form the disk reads
// take.
constexpr uint64_t SUPERBLOCK_OFFSET = 65536;
constexpr unsigned BLOCK_HEAD = 24;
constexpr unsigned ITEM_HEAD = 24;
constexpr unsigned KEY_SIZE = 16;
// A child pointer takes 8 bytes on disk, of which search reads the first 4 as the block number.
constexpr unsigned DISK_CHILD = 8;
constexpr unsigned DIR_ENTRY_HEAD = 16;
constexpr uint16_t LEVEL_LEAF = 1;
// Real trees are at most a handful of levels high.
constexpr uint16_t MAX_LEVEL = 32;
constexpr uint16_t ENTRY_VISIBLE = 1 << 2;
constexpr uint64_t MAX_SYMLINK = 0x10000;

// The numeric order matters: compare_keys ranks items by these values when ids and offsets are
// equal. They are not the codes stored on disk. TYPE_ANY serves as a search key for file bytes of
// either kind.
enum item_type { TYPE_STAT = 0, TYPE_DIRENTRY = 1, TYPE_DIRECT = 2, TYPE_INDIRECT = 3, TYPE_ANY = 4,
                 TYPE_UNKNOWN = 5 };

// Filled directly from disk, so field order and widths are the on-disk layout; the assertions
// below pin it.
struct superblock {
  le32 block_count;
  le32 free_blocks;
  le32 root_block;
  uint8_t journal[32];
  le16 block_size;  // 44
  le16 oid_max;
  le16 oid_cur;
  le16 umount_state;
  char magic[10];  // 52
  le16 fs_state;
  le32 hash;
  le16 tree_height;
  le16 bitmap_count;
  le16 version;
  le16 reserved_journal;
  le32 inode_generation;
  le32 flags;
  uint8_t uuid[16];  // 84
  char label[16];    // 100
};
static_assert(sizeof(superblock) == 116);
static_assert(__builtin_offsetof(superblock, block_size) == 44);
static_assert(__builtin_offsetof(superblock, magic) == 52);
static_assert(__builtin_offsetof(superblock, uuid) == 84);

// The key stays raw here because it comes in two encodings, which parse_key tells apart. The
// location counts from the start of the block, and version 0 selects the shorter stat data layout.
struct item_head {
  uint8_t key[KEY_SIZE];
  le16 entry_count;
  le16 length;
  le16 location;
  le16 version;
};
static_assert(sizeof(item_head) == ITEM_HEAD);

// These heads stand in a row at the front of a directory item, while the names are packed from its
// end backwards. The location counts from the start of the item's body, not of the block.
struct dir_entry_head {
  le32 offset;
  le32 dir_id;
  le32 object_id;
  le16 location;
  le16 state;
};
static_assert(sizeof(dir_entry_head) == DIR_ENTRY_HEAD);

struct key {
  uint32_t dir_id;
  uint32_t object_id;
  uint64_t offset;
  int type;
};

struct reiserfs_data {
  superblock sb;
  vesk_disk *disk;
  uint32_t block_size;
  int log2_sectors;  // sectors per block, as a shift
  // Every search overwrites this buffer, so a pointer into it, or an item body found in it, lasts
  // only until the next search.
  uint8_t *block;    // one block for searches
};

// A found item: its leaf, its index and header, and the key after the leaf.
struct item_pos {
  uint32_t block;
  unsigned index;
  // A copy, so it stays usable after data->block has been reused.
  item_head ih;
  key k;
  // False when no internal node on the path had a key to the right, which means the leaf is the
  // last one in the tree.
  bool have_next;
  key next;
};

}  // namespace

// A directory entry's object: its key and what its stat data says.
struct vesk_fshelp_node {
  // Shared by all nodes of one mount and not owned by any of them; whoever ends the mount frees it
  // once.
  reiserfs_data *data;
  uint32_t dir_id;
  uint32_t object_id;
  int type;  // VESK_FSHELP_TYPE_*
  uint64_t size;
};

namespace {

// Null until the init function runs, in which case the reference helpers do nothing.
vesk_dl *my_mod;

void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

int type_from_old(uint32_t uniqueness) {
  switch (uniqueness) {
    case 0: return TYPE_STAT;
    case 500: return TYPE_DIRENTRY;
    case 0xffffffff: return TYPE_DIRECT;
    case 0xfffffffe: return TYPE_INDIRECT;
    case 555: return TYPE_ANY;
    default: return TYPE_UNKNOWN;
  }
}

// The codes for entries and indirect items are not the enum's values: 3 on disk is TYPE_DIRENTRY
// and 1 is TYPE_INDIRECT, so the nibble can't simply be cast.
int type_from_new(unsigned nibble) {
  switch (nibble) {
    case 0: return TYPE_STAT;
    case 3: return TYPE_DIRENTRY;
    case 2: return TYPE_DIRECT;
    case 1: return TYPE_INDIRECT;
    case 15: return TYPE_ANY;
    default: return TYPE_UNKNOWN;
  }
}

// A key doesn't say which format it uses, so the last word decides. If it is one of the five old
// type codes, the word before it is the whole offset; otherwise the two words form 64 bits with
// the type in the top 4. For example, lo 1 with hi 500 is a directory entry at offset 1, and lo 1
// with hi 0x20000000 is a direct item at offset 1.
key parse_key(const uint8_t *raw) {
  struct raw_key {
    le32 dir_id;
    le32 object_id;
    le32 lo;
    le32 hi;
  } r;
  __builtin_memcpy(&r, raw, sizeof r);
  key k;
  k.dir_id = r.dir_id;
  k.object_id = r.object_id;
  const uint32_t hi = r.hi;
  if (hi == 0 || hi == 500 || hi == 555 || hi == 0xfffffffe || hi == 0xffffffff) {
    k.offset = r.lo;
    k.type = type_from_old(hi);
  } else {
    const uint64_t v = static_cast<uint64_t>(hi) << 32 | r.lo;
    k.offset = v & ((1ull << 60) - 1);
    k.type = type_from_new(static_cast<unsigned>(v >> 60));
  }
  return k;
}

// Orders keys as the tree does: directory id, object id, offset, then type. The offset goes before
// the type, so a file's items sort by position whatever their kind.
int compare_keys(const key &a, const key &b) {
  if (a.dir_id != b.dir_id) return a.dir_id < b.dir_id ? -1 : 1;
  if (a.object_id != b.object_id) return a.object_id < b.object_id ? -1 : 1;
  if (a.offset != b.offset) return a.offset < b.offset ? -1 : 1;
  auto file_data = [](int t) { return t == TYPE_DIRECT || t == TYPE_INDIRECT; };
  // With ids and offset equal, TYPE_ANY matches both kinds of file data. Against other types it
  // falls through and compares as a plain number.
  if ((a.type == TYPE_ANY && file_data(b.type)) || (b.type == TYPE_ANY && file_data(a.type)))
    return 0;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  return 0;
}

// BUF must hold a whole block. The widening comes before the shift so that high block numbers
// don't overflow 32 bits; with 4096-byte blocks the shift is 3, and block 100 starts at sector
// 800.
vesk_err_t read_block(reiserfs_data *data, uint32_t block, uint8_t *buf) {
  return vesk_disk_read(data->disk, static_cast<uint64_t>(block) << data->log2_sectors, 0,
                        data->block_size, buf);
}

enum search_mode { EXACT, FLOOR };

// Finds the item with key K (EXACT), or the last item of K's object whose
// key is not above K (FLOOR). 1: found, *POS and data->block hold it;
// 0: none (no error); -1: error set.
int search(reiserfs_data *data, const key &k, search_mode mode, item_pos *pos) {
  uint8_t *buf = data->block;
  uint32_t block = data->sb.root_block;
  // Each step down must reach a strictly lower level than the one before. That ends the walk even
  // if child pointers form a cycle, and this start value lets the root pass.
  unsigned above = 0xffff;
  pos->have_next = false;
  for (;;) {
    if (block >= data->sb.block_count) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "tree block %u is outside the volume", block);
      return -1;
    }
    if (read_block(data, block, buf)) return -1;
    le16 level_raw, count_raw;
    __builtin_memcpy(&level_raw, buf, 2);
    __builtin_memcpy(&count_raw, buf + 2, 2);
    const unsigned level = level_raw, count = count_raw;
    if (level >= above || level == 0 || level > MAX_LEVEL) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "level loop");
      return -1;
    }
    above = level;
    if (level > LEVEL_LEAF) {
      // An internal node holds count keys followed by count + 1 child pointers. A 4096-byte block
      // fits at most 169 keys: 24 + 169 * 16 + 170 * 8 = 4088. Checking this first keeps the key
      // and child reads below inside the buffer.
      if (BLOCK_HEAD + count * KEY_SIZE + (count + 1) * DISK_CHILD > data->block_size) {
        vesk_error(VESK_ERR_FILE_READ_ERROR, "damaged tree block %u", block);
        return -1;
      }
      // Counts the keys not above K, which is also the index of the child to follow. With keys 10,
      // 20, 30 and K = 20, i becomes 2: child 2 covers 20 up to 30, and 30 is the next key.
      unsigned i = 0;
      while (i < count && compare_keys(parse_key(buf + BLOCK_HEAD + i * KEY_SIZE), k) <= 0) i++;
      if (i < count) {
        // A lower node replaces what a higher one stored, since its bound is tighter. When the
        // last child is taken, the bound from above stays in force.
        pos->next = parse_key(buf + BLOCK_HEAD + i * KEY_SIZE);
        pos->have_next = true;
      }
      le32 child;
      __builtin_memcpy(&child, buf + BLOCK_HEAD + count * KEY_SIZE + i * DISK_CHILD, 4);
      block = child;
      continue;
    }
    if (BLOCK_HEAD + count * ITEM_HEAD > data->block_size) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "damaged tree block %u", block);
      return -1;
    }
    int found = -1;
    for (unsigned i = 0; i < count; i++) {
      const key ik = parse_key(buf + BLOCK_HEAD + i * ITEM_HEAD);
      const int c = compare_keys(ik, k);
      // An equal key wins in both modes, even over an earlier FLOOR candidate.
      if (c == 0) {
        found = static_cast<int>(i);
        break;
      }
      // Items are in ascending order, so nothing after this one can match.
      if (c > 0) break;
      if (mode == FLOOR && ik.dir_id == k.dir_id && ik.object_id == k.object_id)
        found = static_cast<int>(i);
    }
    // In this case POS has no item in it; only have_next and next may have been set.
    if (found < 0) return 0;
    pos->block = block;
    pos->index = static_cast<unsigned>(found);
    __builtin_memcpy(&pos->ih, buf + BLOCK_HEAD + found * ITEM_HEAD, ITEM_HEAD);
    pos->k = parse_key(pos->ih.key);
    // The item's body must lie in the block, after the item headers.
    if (pos->ih.location < BLOCK_HEAD + count * ITEM_HEAD ||
        pos->ih.location + pos->ih.length > data->block_size) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "damaged item in tree block %u", block);
      return -1;
    }
    return 1;
  }
}

// Mode and size from an object's stat data; false when it has none.
bool stat_object(reiserfs_data *data, uint32_t dir_id, uint32_t object_id, uint16_t *mode,
                 uint64_t *size) {
  item_pos pos;
  // A missing item and a failed search both end as false; callers look at vesk_errno to tell them
  // apart. The search also replaces data->block.
  if (search(data, key{dir_id, object_id, 0, TYPE_STAT}, EXACT, &pos) != 1) return false;
  const uint8_t *body = data->block + pos.ih.location;
  // Version 0 stat data is 32 bytes long, the other kind 44. The length check covers the fixed
  // offsets read below.
  if (pos.ih.length < (pos.ih.version == 0 ? 32 : 44)) return false;
  le16 m;
  __builtin_memcpy(&m, body, 2);
  *mode = m;
  // Both layouts keep the size at byte 8, but it is 32 bits wide in version 0 and 64 bits in the
  // other.
  if (pos.ih.version == 0) {
    le32 s;
    __builtin_memcpy(&s, body + 8, 4);
    *size = s;
  } else {
    le64 s;
    __builtin_memcpy(&s, body + 8, 8);
    *size = s;
  }
  return true;
}

// Only the top four bits of the mode give the type: 0x41ed yields 0x4000, a directory. Devices,
// sockets and pipes fall under the default and count as regular.
int fshelp_type(uint16_t mode) {
  switch (mode & 0xf000) {
    case 0x4000: return VESK_FSHELP_TYPE_DIRECTORY;
    case 0xa000: return VESK_FSHELP_TYPE_SYMLINK;
    default: return VESK_FSHELP_TYPE_REGULAR;
  }
}

// Reads LEN bytes at POS of NODE's data (within its size).
vesk_ssize_t read_data(vesk_fshelp_node *node, uint64_t pos, vesk_size_t len, char *buf,
                       vesk_disk_read_hook_t hook) {
  reiserfs_data *data = node->data;
  if (pos >= node->size) return 0;
  // Comparing with the remainder avoids overflow in pos + len. With size 100, pos 90 and len 50,
  // len becomes 10.
  if (len > node->size - pos) len = static_cast<vesk_size_t>(node->size - pos);
  vesk_size_t done = 0;
  while (done < len) {
    // Keys count bytes from 1; the item holding the byte is the last one
    // of the object that starts at or before it.
    item_pos ip;
    // With 4096-byte blocks and one indirect item of three pointers at key offset 1, pos 5000
    // searches for 5001 and finds that item: first is 0 and span is 12288.
    const int r = search(data, key{node->dir_id, node->object_id, pos + 1, TYPE_ANY}, FLOOR, &ip);
    if (r < 0) return -1;
    const uint64_t first = ip.k.offset - 1;
    // Stays 0 unless the item holds file bytes. FLOOR may also land on the object's stat data, at
    // offset 0, and the check below then refuses it.
    uint64_t span = 0;
    if (r == 1 && ip.k.type == TYPE_DIRECT)
      span = ip.ih.length;
    else if (r == 1 && ip.k.type == TYPE_INDIRECT)
      span = static_cast<uint64_t>(ip.ih.length / 4) * data->block_size;
    // A byte that no item covers is an error. Holes are not such gaps: they are zero pointers
    // within an indirect item.
    if (span == 0 || ip.k.offset == 0 || pos < first || pos - first >= span) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "no data at offset %llu of object %u",
                 static_cast<unsigned long long>(pos), node->object_id);
      return -1;
    }
    uint64_t want = first + span - pos;
    if (want > len - done) want = len - done;

    // The tail is read again from disk, although the search just loaded its block, so that the
    // read happens with the caller's hook in place. The hook is cleared right after, which keeps
    // it off the tree reads of later searches.
    if (ip.k.type == TYPE_DIRECT) {
      data->disk->read_hook = hook;
      vesk_err_t err = vesk_disk_read(data->disk, static_cast<uint64_t>(ip.block) << data->log2_sectors,
                                      ip.ih.location + (pos - first), static_cast<vesk_size_t>(want),
                                      buf + done);
      data->disk->read_hook = nullptr;
      if (err) return -1;
      pos += want;
      done += static_cast<vesk_size_t>(want);
      continue;
    }

    // Copy the pointers out: reading data must not depend on the search block.
    const unsigned count = ip.ih.length / 4;
    le32 *ptrs = static_cast<le32 *>(vesk_malloc(count * 4 + 4));
    if (!ptrs) return -1;
    __builtin_memcpy(ptrs, data->block + ip.ih.location, count * 4);
    uint32_t in;
    // Splits the distance into the item into a pointer index and an offset in that block: 5000
    // with 4096-byte blocks gives j = 1 and in = 904.
    unsigned j = static_cast<unsigned>(vesk_divmod64(pos - first, data->block_size, &in));
    uint64_t left = want;
    while (left > 0) {
      // A run of consecutive blocks is one read.
      const uint32_t b = ptrs[j];
      // The run grows while the pointers are consecutive and it doesn't yet cover what is left.
      // With in = 904, left = 6000 and pointers 50, 51, one block gives 3192 bytes and two give
      // 7288, so n ends at 2 and piece is cut to 6000. A zero pointer never starts a run, so holes
      // are handled one block at a time.
      unsigned n = 1;
      while (b && j + n < count && ptrs[j + n] == b + n &&
             static_cast<uint64_t>(n) * data->block_size - in < left)
        n++;
      uint64_t piece = static_cast<uint64_t>(n) * data->block_size - in;
      if (piece > left) piece = left;
      // A zero pointer is a hole in a sparse file and reads as zeros without touching the disk.
      if (b == 0) {
        vesk_memset(buf + done, 0, static_cast<vesk_size_t>(piece));
      } else {
        if (b >= data->sb.block_count) {
          vesk_free(ptrs);
          vesk_error(VESK_ERR_FILE_READ_ERROR, "data block %u is outside the volume", b);
          return -1;
        }
        data->disk->read_hook = hook;
        vesk_err_t err = vesk_disk_read(data->disk, static_cast<uint64_t>(b) << data->log2_sectors,
                                        in, static_cast<vesk_size_t>(piece), buf + done);
        data->disk->read_hook = nullptr;
        if (err) {
          vesk_free(ptrs);
          return -1;
        }
      }
      done += static_cast<vesk_size_t>(piece);
      pos += piece;
      left -= piece;
      // Only the first run can start inside a block; any later one begins at a block boundary.
      j += n;
      in = 0;
    }
    vesk_free(ptrs);
  }
  // The clamped length, all of it delivered. A failure partway returns -1 even if some bytes were
  // already copied.
  return static_cast<vesk_ssize_t>(len);
}

// Calls HOOK for each visible entry that has stat data, until it returns nonzero, and returns that
// value. Failures give no special return value; they show in vesk_errno.
int iterate_dir(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  reiserfs_data *data = dir->data;
  if (dir->type != VESK_FSHELP_TYPE_DIRECTORY) {
    vesk_error(VESK_ERR_BAD_FILE_TYPE, "vesk_reiserfs_iterate_dir called on a non-directory item");
    return 0;
  }
  // A private copy of the leaf is needed because stat_object, called for each entry, searches the
  // tree and overwrites data->block.
  uint8_t *leaf = static_cast<uint8_t *>(vesk_malloc(data->block_size));
  if (!leaf) return 0;
  item_pos ip;
  // A directory's first entry item has offset 1.
  key want{dir->dir_id, dir->object_id, 1, TYPE_DIRENTRY};
  int r = search(data, want, EXACT, &ip);
  int stopped = 0;
  // Each pass takes the directory's items of one leaf; the next leaf is
  // found by the key after it, which must lie beyond the last item seen.
  while (r == 1 && !stopped) {
    __builtin_memcpy(leaf, data->block, data->block_size);
    le16 count_raw;
    __builtin_memcpy(&count_raw, leaf + 2, 2);
    const unsigned items = count_raw;
    key last = ip.k;
    for (unsigned i = ip.index; i < items && !stopped; i++) {
      item_head ih;
      __builtin_memcpy(&ih, leaf + BLOCK_HEAD + i * ITEM_HEAD, ITEM_HEAD);
      const key ik = parse_key(ih.key);
      // The first item of another object or type ends the directory; clearing r also keeps the
      // outer loop from going on to another leaf.
      if (ik.dir_id != dir->dir_id || ik.object_id != dir->object_id || ik.type != TYPE_DIRENTRY) {
        r = 0;
        break;
      }
      last = ik;
      if (ih.location < BLOCK_HEAD + items * ITEM_HEAD || ih.location + ih.length > data->block_size)
        break;
      const vesk::bytes body(leaf + ih.location, ih.length);
      // Names lie in reverse order, so each one ends where the previous one starts. In a 100-byte
      // item with locations 92 and 84, the first name has bytes 92 to 99 and the second 84 to 91.
      size_t name_end = ih.length;
      for (unsigned e = 0; e < ih.entry_count && !stopped; e++) {
        dir_entry_head deh;
        if (!body.read(e * DIR_ENTRY_HEAD, deh)) break;
        const size_t at = deh.location;
        // A name must start after the heads read so far and before the previous name. Locations
        // therefore strictly fall, and slot is at least 1.
        if (at < (e + 1u) * DIR_ENTRY_HEAD || at >= name_end) break;
        const size_t slot = name_end - at;
        // Moved even for hidden entries, as their names still bound the next one.
        name_end = at;
        if (!(deh.state & ENTRY_VISIBLE)) continue;
        // A name may be padded with zeros or fill its slot with no terminator, so both conditions
        // are needed.
        size_t len = 0;
        while (len < slot && body[at + len]) len++;
        char *name = vesk_strndup(reinterpret_cast<const char *>(body.data() + at), len);
        if (!name) continue;
        uint16_t mode;
        uint64_t size;
        if (!stat_object(data, deh.dir_id, deh.object_id, &mode, &size)) {
          if (vesk_strcmp(name, "..") != 0)
            vesk_dprintf("reiserfs", "no stat data for \"%s\"\n", name);
          vesk_free(name);
          // No error means the entry just has no stat data and is skipped; an error from the
          // search stops the whole listing.
          if (vesk_errno) {
            r = -1;
            break;
          }
          continue;
        }
        vesk_fshelp_node *node = static_cast<vesk_fshelp_node *>(vesk_malloc(sizeof *node));
        if (!node) {
          vesk_free(name);
          continue;
        }
        *node = {data, deh.dir_id, deh.object_id, fshelp_type(mode), size};
        // The hook takes over the node and must free or keep it. The name is freed right after the
        // call, so a hook that needs it longer has to copy it.
        stopped = hook(name, node->type, node);
        vesk_free(name);
      }
    }
    if (stopped || r != 1 || vesk_errno || !ip.have_next) break;
    // Copied because search takes its key by reference and rewrites ip.next on the way down.
    const key next = ip.next;
    if (next.dir_id != dir->dir_id || next.object_id != dir->object_id ||
        compare_keys(next, last) <= 0)
      break;
    r = search(data, next, EXACT, &ip);
    if (r == 1 && ip.k.type != TYPE_DIRENTRY) break;
  }
  vesk_free(leaf);
  return stopped;
}

// Returns a terminated string that the caller frees, or null with an error set. The size limit is
// checked before the narrowing cast and the allocation.
char *read_symlink(vesk_fshelp_node *node) {
  if (node->size > MAX_SYMLINK) {
    vesk_error(VESK_ERR_BAD_FS, "symbolic link too long");
    return nullptr;
  }
  const vesk_size_t len = static_cast<vesk_size_t>(node->size);
  char *target = static_cast<char *>(vesk_malloc(len + 1));
  if (!target) return nullptr;
  if (read_data(node, 0, len, target, nullptr) != static_cast<vesk_ssize_t>(len)) {
    vesk_free(target);
    // Keeps a more specific error that read_data has already set.
    if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, "cannot read symlink");
    return nullptr;
  }
  target[len] = '\0';
  return target;
}

// Accepts null and a half-built mount; the zeroed allocation in mount leaves block null until it
// is assigned.
void free_data(reiserfs_data *data) {
  if (!data) return;
  vesk_free(data->block);
  vesk_free(data);
}

// Returns a mount that the caller releases with free_data, or null with nothing left allocated.
reiserfs_data *mount(vesk_disk *disk) {
  reiserfs_data *data = static_cast<reiserfs_data *>(vesk_zalloc(sizeof *data));
  if (!data) return nullptr;
  data->disk = disk;
  if (vesk_disk_read(disk, SUPERBLOCK_OFFSET >> 9, 0, sizeof data->sb, &data->sb) ||
      vesk_memcmp(data->sb.magic, "ReIsEr", 6) != 0) {
    // A disk too small to have a superblock here is reported as another filesystem, while a real
    // read error is kept as it is.
    if (!vesk_errno || vesk_errno == VESK_ERR_OUT_OF_RANGE)
      vesk_error(VESK_ERR_BAD_FS, "not a reiserfs filesystem");
    free_data(data);
    return nullptr;
  }
  const uint32_t bs = data->sb.block_size;
  // The block size must be a power of two from 512 to 32768. The lower bound keeps the sector
  // shift from going negative: 4096 gives 12 - 9 = 3 and 512 gives 0.
  if (bs < 512 || bs > 32768 || (bs & (bs - 1)) || data->sb.root_block >= data->sb.block_count) {
    vesk_error(VESK_ERR_BAD_FS, "not a reiserfs filesystem");
    free_data(data);
    return nullptr;
  }
  data->block_size = bs;
  data->log2_sectors = __builtin_ctz(bs) - 9;
  data->block = static_cast<uint8_t *>(vesk_malloc(bs));
  if (!data->block) {
    free_data(data);
    return nullptr;
  }
  return data;
}

// The root directory's node (on the stack), or false with the error set.
bool root_node(reiserfs_data *data, vesk_fshelp_node *root, const char *missing) {
  uint16_t mode;
  uint64_t size;
  // The root directory has the fixed ids 1 and 2, so it is found without a lookup by name. Its
  // mode is read but not used: the node is always marked as a directory.
  if (!stat_object(data, 1, 2, &mode, &size)) {
    if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, "%s", missing);
    return false;
  }
  *root = {data, 1, 2, VESK_FSHELP_TYPE_DIRECTORY, size};
  return true;
}

vesk_err_t reiserfs_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  reiserfs_data *data = mount(device->disk);
  vesk_fshelp_node root;
  if (data && root_node(data, &root, "Root not found")) {
    vesk_fshelp_node *found = nullptr;
    if (vesk_fshelp_find_file(path, &root, &found, iterate_dir, read_symlink,
                              VESK_FSHELP_TYPE_DIRECTORY) == VESK_ERR_NONE) {
      // A listing needs only the name and type, so each node is freed before the caller's hook
      // runs.
      iterate_dir(found, [&](const char *name, int type, vesk_fshelp_node *node) -> int {
        vesk_dirhook_info info;
        vesk_memset(&info, 0, sizeof info);
        info.dir = type == VESK_FSHELP_TYPE_DIRECTORY;
        vesk_free(node);
        return hook(name, &info);
      });
      // The lookup can return the root node itself, which lives on the stack and must not be
      // freed.
      if (found != &root) vesk_free(found);
    }
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t reiserfs_open(vesk_file *file, const char *path) {
  mod_ref();
  reiserfs_data *data = mount(file->device->disk);
  vesk_fshelp_node root;
  if (data && root_node(data, &root, "Unable to find root item")) {
    vesk_fshelp_node *found = nullptr;
    if (vesk_fshelp_find_file(path, &root, &found, iterate_dir, read_symlink,
                              VESK_FSHELP_TYPE_REGULAR) == VESK_ERR_NONE) {
      // On success the file keeps the node, its mount and the module reference until
      // reiserfs_close. The early return skips the cleanup below, which is for failures only.
      file->data = found;
      file->size = found->size;
      file->offset = 0;
      return VESK_ERR_NONE;
    }
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

// Reads at file->offset and leaves it unchanged.
vesk_ssize_t reiserfs_read(vesk_file *file, char *buf, vesk_size_t len) {
  vesk_fshelp_node *node = static_cast<vesk_fshelp_node *>(file->data);
  return read_data(node, file->offset, len, buf, file->read_hook);
}

vesk_err_t reiserfs_close(vesk_file *file) {
  vesk_fshelp_node *node = static_cast<vesk_fshelp_node *>(file->data);
  // The mount is reached through the node, so it has to be freed first.
  free_data(node->data);
  vesk_free(node);
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

vesk_err_t reiserfs_label(vesk_device *device, char **label) {
  *label = nullptr;
  char raw[16];
  if (vesk_disk_read(device->disk, SUPERBLOCK_OFFSET >> 9, __builtin_offsetof(superblock, label),
                     sizeof raw, raw) == VESK_ERR_NONE) {
    // A label of the full 16 bytes has no terminator, so the scan stops at the array's end.
    vesk_size_t len = 0;
    while (len < sizeof raw && raw[len]) len++;
    *label = vesk_strndup(raw, len);
  }
  return vesk_errno;
}

vesk_err_t reiserfs_uuid(vesk_device *device, char **uuid) {
  *uuid = nullptr;
  mod_ref();
  reiserfs_data *data = mount(device->disk);
  if (data) {
    const uint8_t *u = data->sb.uuid;
    // Joins two bytes with the first as the high one, so bytes 0x12 and 0x34 print as 1234 on any
    // host.
    auto w = [&](int i) { return static_cast<unsigned>(u[2 * i] << 8 | u[2 * i + 1]); };
    *uuid = vesk_xasprintf("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", w(0), w(1), w(2), w(3), w(4),
                           w(5), w(6), w(7));
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_fs reiserfs_fs = {
    .name = "reiserfs",
    .dir = reiserfs_dir,
    .open = reiserfs_open,
    .read = reiserfs_read,
    .close = reiserfs_close,
    .label = reiserfs_label,
    .uuid = reiserfs_uuid,
    .mtime = nullptr,
    .next = nullptr,
};

}  // namespace

void vesk_reiserfs_init(vesk_dl *mod) {
  // Set before registering, so that a callback arriving afterwards can take its module reference.
  my_mod = mod;
  vesk_fs_register(&reiserfs_fs);
}

void vesk_reiserfs_fini(void) { vesk_fs_unregister(&reiserfs_fs); }

VESK_MOD_INIT(reiserfs) { vesk_reiserfs_init(mod); }

VESK_MOD_FINI(reiserfs) { vesk_reiserfs_fini(); }
