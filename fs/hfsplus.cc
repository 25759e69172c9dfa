// Read-only HFS+ and HFSX, also inside an HFS wrapper. Files are found
// through the catalog B-tree; data through each fork's eight extents and
// the extents overflow tree. The path helper walks paths and reads blocks.
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/fshelp.h>
#include <vesk/hfsplus.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "hfs_btree.h"

using vesk::be16;
using vesk::be32;
using vesk::be64;

namespace {

constexpr uint16_t SIG_WRAPPER = 0x4244;  // "BD"
constexpr uint16_t SIG_HFSPLUS = 0x482b;  // "H+"
constexpr uint16_t SIG_HFSX = 0x4858;     // "HX"
// The gap is 66 years with 17 leap days, 24107 days of 86400 seconds.
constexpr uint32_t EPOCH_DIFF = 2082844800;  // 1904-01-01 to 1970-01-01

// These IDs are fixed, so the trees and the root folder can be reached without a lookup. The
// root's ID also serves as the lowest folder ID that iterate_dir accepts as a parent.
constexpr uint32_t ID_ROOT_FOLDER = 2;
constexpr uint32_t ID_EXTENTS_FILE = 3;
constexpr uint32_t ID_CATALOG_FILE = 4;

constexpr uint16_t REC_FOLDER = 1;
constexpr uint16_t REC_FILE = 2;
constexpr uint16_t REC_FOLDER_THREAD = 3;
constexpr uint8_t FORK_DATA = 0x00;
constexpr uint8_t KEY_COMPARE_BINARY = 0xbc;  // HFSX: names compare case-sensitively

constexpr uint16_t MODE_TYPE = 0xf000;
constexpr uint16_t MODE_REGULAR = 0x8000;
constexpr uint16_t MODE_SYMLINK = 0xa000;

// Link targets longer than this are damage, not links.
constexpr uint64_t MAX_SYMLINK = 0x10000;

// A run of COUNT consecutive allocation blocks from block START. Both fields stay big-endian in
// memory and are converted when they are used.
struct extent {
  be32 start;
  be32 count;
};
static_assert(sizeof(extent) == 8);

// The first eight extents of a fork, in file order. A fork with more pieces continues in the
// extents overflow tree. The logical size is in bytes, the extents are in allocation blocks.
struct fork_data {
  be64 logical_size;
  be32 clump_size;
  be32 total_blocks;
  extent extents[8];
};
static_assert(sizeof(fork_data) == 80);

// Read straight from disk over this struct, so fields must keep their order and width. The
// assertions below catch a shift.
struct volume_header {
  be16 signature;
  be16 version;
  be32 attributes;
  be32 last_mounted_version;
  be32 journal_info_block;
  be32 create_date;
  be32 modify_date;
  be32 backup_date;
  be32 checked_date;
  be32 file_count;
  be32 folder_count;
  be32 block_size;
  be32 total_blocks;
  be32 free_blocks;
  be32 next_allocation;
  be32 rsrc_clump_size;
  be32 data_clump_size;
  be32 next_catalog_id;
  be32 write_count;
  be64 encodings_bitmap;
  // The last eight bytes, from offset 24, hold the volume's identifier that hfsplus_uuid prints.
  uint8_t finder_info[32];
  fork_data allocation_file;
  fork_data extents_file;
  fork_data catalog_file;
  fork_data attributes_file;
  fork_data startup_file;
};
static_assert(sizeof(volume_header) == 512);
static_assert(__builtin_offsetof(volume_header, modify_date) == 0x14);
static_assert(__builtin_offsetof(volume_header, block_size) == 0x28);
static_assert(__builtin_offsetof(volume_header, extents_file) == 0xc0);
static_assert(__builtin_offsetof(volume_header, catalog_file) == 0x110);

// The start of the HFS volume header, as far as it is needed to find the embedded volume.
// FIRST_BLOCK counts 512-byte sectors, while EMBED_START counts the wrapper's own allocation
// blocks.
struct wrapper_mdb {
  be16 signature;
  uint8_t pad1[0x12];
  be32 block_size;  // 0x14
  uint8_t pad2[4];
  be16 first_block;  // 0x1c, in 512-byte sectors
  uint8_t pad3[0x5e];
  be16 embed_signature;  // 0x7c
  be16 embed_start;      // 0x7e
  be16 embed_count;
};
static_assert(__builtin_offsetof(wrapper_mdb, first_block) == 0x1c);
static_assert(__builtin_offsetof(wrapper_mdb, embed_signature) == 0x7c);

}  // namespace

struct vesk_hfsplus_data;

// One catalog entry: what reading its data fork needs.
struct vesk_fshelp_node {
  // Borrowed: the mount must outlive the node.
  vesk_hfsplus_data *data;
  extent extents[8];
  uint64_t size;
  uint32_t id;
  int32_t mtime;
};

// Everything belonging to one mount, in a single allocation. The nodes inside point back to it and
// the trees' ctx pointers lead to those nodes, so it must not be copied or moved.
struct vesk_hfsplus_data {
  volume_header header;
  vesk_disk *disk;
  // Between 9 and 24 after a successful mount. Subtracting 9 gives the log2 of the sectors in a
  // block, which is never negative.
  int log2_block;  // log2 of the block size in bytes
  hfs_btree::tree catalog;
  hfs_btree::tree extents;
  vesk_fshelp_node catalog_file;
  vesk_fshelp_node extents_file;
  vesk_fshelp_node root;
  // A copy of the node that hfsplus_open found; hfsplus_read works from it.
  vesk_fshelp_node opened;
  uint64_t embedded;  // sectors before the HFS+ volume (HFS wrapper)
  bool case_sensitive;
};

namespace {

vesk_dl *my_mod;

void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

// The unsigned subtraction wraps and the cast makes it signed, so dates before 1970 come out
// negative: 2082844800 gives 0, 2082844799 gives -1.
int32_t unix_time(uint32_t hfs_time) { return static_cast<int32_t>(hfs_time - EPOCH_DIFF); }

// A read past the end gives 0, so a caller that must tell a missing field from a zero one has to
// check the size itself.
uint32_t be32_at(vesk::bytes b, size_t off) {
  be32 v;
  return b.read(off, v) ? v.get() : 0;
}

// Declared early because the calls form a circle: read_fork maps blocks, a mapping may search the
// extents tree, and that search reads its nodes through read_fork. The circle ends at the extents
// file, which map_block never looks up in the overflow tree.
vesk_disk_addr_t map_block(vesk_fshelp_node *node, vesk_disk_addr_t block);

// Reads LEN bytes at POS of NODE's data fork; false unless all were read.
bool read_fork(vesk_fshelp_node *node, uint64_t pos, vesk_size_t len, void *buf,
               vesk_disk_read_hook_t hook = nullptr) {
  vesk_hfsplus_data *data = node->data;
  vesk_ssize_t n = vesk_fshelp_read_file(data->disk, node, hook, pos, len, static_cast<char *>(buf),
                                         map_block, node->size, data->log2_block - 9);
  if (n < 0) return false;
  // A short count becomes an error, so after true the whole buffer is filled.
  if (static_cast<vesk_size_t>(n) != len) {
    vesk_error(VESK_ERR_FILE_READ_ERROR, "read beyond the end of fork %u", node->id);
    return false;
  }
  return true;
}

// Finds the overflow record that continues file ID's data fork at block START.
bool find_overflow(vesk_hfsplus_data *data, uint32_t id, uint32_t start, extent out[8]) {
  // A buffer of its own is needed here: this may run while a catalog node is being read into the
  // caller's buffer.
  uint8_t *buf = static_cast<uint8_t *>(vesk_malloc(data->extents.node_size));
  if (!buf) return false;
  unsigned index;
  // Keys are ordered by file ID, fork type, start block.
  int r = hfs_btree::search(data->extents, buf, [&](vesk::bytes key) -> int {
    // In the key the fork type is byte 0, the file ID starts at byte 2 and the start block at byte
    // 6. The ID is still compared first, since the order of the tree differs from the order of the
    // fields.
    uint8_t fork = key.size() > 0 ? key[0] : 0;
    uint32_t kid = be32_at(key, 2), kstart = be32_at(key, 6);
    if (kid != id) return kid < id ? -1 : 1;
    if (fork != FORK_DATA) return fork < FORK_DATA ? -1 : 1;
    if (kstart != start) return kstart < start ? -1 : 1;
    // Missing fields were read as 0 and could match by chance, so a key too short for all three is
    // never accepted.
    return key.size() < 10 ? -1 : 0;
  }, &index);
  bool ok = false;
  if (r == 1) {
    vesk::bytes key, rec;
    // The result needs no check: search returned 1 only after the same call had succeeded on this
    // record in this buffer.
    hfs_btree::node(data->extents, buf).record(index, &key, &rec, false);
    ok = rec.size() >= 8 * sizeof(extent);
    if (ok) __builtin_memcpy(out, rec.data(), 8 * sizeof(extent));
  }
  vesk_free(buf);
  // A search that merely finds nothing sets no error, so one is set here. An earlier and more
  // exact error is kept.
  if (!ok && !vesk_errno)
    vesk_error(VESK_ERR_READ_ERROR, "no block found for the file id 0x%x and the block offset 0x%x",
               id, start);
  return ok;
}

// Turns a block of the fork into a block counted from the start of the disk device. With extents
// of 10 and 5 blocks, block 12 leaves 2 after the first and lands at the second's start plus 2. If
// all eight cover 100 blocks, block 130 leaves 30, and the overflow record keyed with start 100 is
// fetched. Should that cover only 20, the next search is for start 120.
vesk_disk_addr_t map_block(vesk_fshelp_node *node, vesk_disk_addr_t block) {
  vesk_hfsplus_data *data = node->data;
  extent ext[8];
  // Work on a copy, because find_overflow replaces the eight extents while the node must keep its
  // first ones for the next call.
  __builtin_memcpy(ext, node->extents, sizeof ext);
  uint64_t remaining = block;
  for (bool overflow = false;; overflow = true) {
    uint64_t covered = 0;
    for (const extent &e : ext) {
      if (remaining < e.count) {
        // The wrapper's offset is in sectors and is shifted to blocks. No bits are lost, since
        // mount has checked the alignment.
        return e.start + remaining + (data->embedded >> (data->log2_block - 9));
      }
      remaining -= e.count;
      covered += e.count;
    }
    // The extents file cannot continue in the tree it holds: looking there would need the very
    // block being mapped, and recurse without end.
    if (node->id == ID_EXTENTS_FILE) {
      vesk_error(VESK_ERR_READ_ERROR, "extra extents found in an extend overflow file");
      return static_cast<vesk_disk_addr_t>(-1);
    }
    // A record that covers nothing would be searched for again and again.
    const uint64_t start = block - remaining;
    // The empty check spares the first pass, so a fork without extents of its own still gets one
    // lookup, for start 0. A start above 32 bits cannot be expressed in a key.
    if ((overflow && covered == 0) || start > 0xffffffffu ||
        !find_overflow(data, node->id, static_cast<uint32_t>(start), ext)) {
      if (!vesk_errno)
        vesk_error(VESK_ERR_READ_ERROR,
                   "no block found for the file id 0x%x and the block offset 0x%x", node->id,
                   static_cast<unsigned>(block));
      return static_cast<vesk_disk_addr_t>(-1);
    }
  }
}

// For the two tree files, whose forks stand in the volume header and not in a catalog record.
void set_fork(vesk_fshelp_node *node, vesk_hfsplus_data *data, const fork_data &fork, uint32_t id) {
  node->data = data;
  __builtin_memcpy(node->extents, fork.extents, sizeof node->extents);
  node->size = fork.logical_size;
  node->id = id;
  node->mtime = 0;
}

// Sets up a tree from its file's header node. HEADER_OUT gets the header record.
bool open_tree(vesk_hfsplus_data *data, vesk_fshelp_node *file, hfs_btree::tree *t,
               uint8_t header_out[106]) {
  // The 14-byte node descriptor and the header record after it. This much can be read before the
  // node size is known, and it covers the fields parse_header needs.
  uint8_t head[14 + 106];
  if (!read_fork(file, 0, sizeof head, head)) return false;
  uint32_t root, node_size;
  hfs_btree::parse_header(vesk::bytes(head, sizeof head), &root, &node_size);
  if (!hfs_btree::good_node_size(node_size)) {
    vesk_error(VESK_ERR_BAD_FS, "not a HFS+ filesystem");
    return false;
  }
  __builtin_memcpy(header_out, head + 14, 106);
  // Rounded down, so a partial node at the end does not count. A 1 MiB file with 4096-byte nodes
  // gives 256, and load then accepts nodes 1 to 255.
  const uint64_t nodes = file->size / node_size;
  t->root = root;
  t->node_size = node_size;
  t->total_nodes = nodes > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(nodes);
  t->key_length_size = 2;
  t->pad_index_keys = false;
  return true;
}

vesk_err_t read_tree_node(void *ctx, uint32_t n, uint8_t *buf) {
  vesk_fshelp_node *file = static_cast<vesk_fshelp_node *>(ctx);
  // The size comes from the tree itself, so open_tree must have filled it in before the first
  // search. The product below is taken in 64 bits: node 200000 of 32768 bytes lies past 4 GiB.
  const uint32_t size = file->id == ID_CATALOG_FILE ? file->data->catalog.node_size
                                                    : file->data->extents.node_size;
  if (!read_fork(file, static_cast<uint64_t>(n) * size, size, buf))
    return vesk_errno ? vesk_errno : VESK_ERR_BAD_FS;
  // On failure the value above must be non-zero even if no error was set, since load tests nothing
  // else.
  return VESK_ERR_NONE;
}

// The header, trees and embedded nodes lie inside the one block, so nothing else has to be
// released.
void free_data(vesk_hfsplus_data *data) { vesk_free(data); }

// Returns a mount that the caller releases with free_data, or null. The zeroed allocation matters:
// EMBEDDED stays 0 without a wrapper, and the root node has no size, date or extents.
vesk_hfsplus_data *mount(vesk_disk *disk) {
  vesk_hfsplus_data *data = static_cast<vesk_hfsplus_data *>(vesk_zalloc(sizeof *data));
  if (!data) return nullptr;
  auto fail = [&]() -> vesk_hfsplus_data * {
    // A read past the end of a small disk only means that this is some other content, so it is
    // reported as a wrong filesystem.
    if (vesk_errno == VESK_ERR_OUT_OF_RANGE)
      vesk_error(VESK_ERR_BAD_FS, "not a hfsplus filesystem");
    free_data(data);
    return nullptr;
  };
  data->disk = disk;

  // The header is 1024 bytes into the volume. A wrapper has its own header in the same place, so
  // one read serves both.
  if (vesk_disk_read(disk, 2, 0, sizeof data->header, &data->header)) return fail();
  if (data->header.signature == SIG_WRAPPER) {
    wrapper_mdb mdb;
    // Copied out first, because the embedded volume's header is read over these bytes below.
    __builtin_memcpy(&mdb, &data->header, sizeof mdb);
    const uint32_t ablock = mdb.block_size;
    if (mdb.embed_signature != SIG_HFSPLUS || ablock == 0 || (ablock & 511)) {
      vesk_error(VESK_ERR_BAD_FS, "not a HFS+ filesystem");
      return fail();
    }
    // With FIRST_BLOCK 28, EMBED_START 10 and 4096-byte blocks this is 28 + 10 * 8 = 108, and the
    // inner header is read from sector 110. The check above ensures that the shift by 9 is exact.
    data->embedded = mdb.first_block + static_cast<uint64_t>(mdb.embed_start) * (ablock >> 9);
    if (vesk_disk_read(disk, data->embedded + 2, 0, sizeof data->header, &data->header))
      return fail();
  }
  const uint16_t sig = data->header.signature;
  if (sig != SIG_HFSPLUS && sig != SIG_HFSX) {
    vesk_error(VESK_ERR_BAD_FS, "not a HFS+ filesystem");
    return fail();
  }
  if (vesk_fshelp_log2blksize(data->header.block_size, &data->log2_block)) return fail();
  // Blocks under one sector would make the later shifts by log2_block - 9 negative.
  if (data->log2_block < 9 || data->log2_block > 24) {
    vesk_error(VESK_ERR_BAD_FS, "not a HFS+ filesystem");
    return fail();
  }
  // Blocks are counted from the wrapper's start: the embedded volume must
  // begin on one of them.
  if (data->embedded & ((1u << (data->log2_block - 9)) - 1)) {
    vesk_error(VESK_ERR_BAD_FS, "the embedded HFS+ volume is not aligned to its blocks");
    return fail();
  }

  set_fork(&data->catalog_file, data, data->header.catalog_file, ID_CATALOG_FILE);
  set_fork(&data->extents_file, data, data->header.extents_file, ID_EXTENTS_FILE);
  // The catalog's header may already lie in overflow extents: the extents
  // tree is opened first and readable from then on.
  data->catalog.read_node = data->extents.read_node = read_tree_node;
  data->catalog.ctx = &data->catalog_file;
  data->extents.ctx = &data->extents_file;
  // A volume whose tree files cannot be read is no HFS+ volume to the probe.
  uint8_t header[106];
  // Both calls fill HEADER. The catalog comes second, so its header record is the one left for the
  // case check below.
  if (!open_tree(data, &data->extents_file, &data->extents, header) ||
      !open_tree(data, &data->catalog_file, &data->catalog, header)) {
    if (vesk_errno != VESK_ERR_OUT_OF_MEMORY) vesk_error(VESK_ERR_BAD_FS, "not a HFS+ filesystem");
    return fail();
  }
  // Both conditions count: a plain HFS+ volume is treated as case-insensitive whatever this byte
  // holds.
  data->case_sensitive = sig == SIG_HFSX && header[37] == KEY_COMPARE_BINARY;
  // The root is not looked up in the catalog. Listing it takes only the mount and the ID.
  data->root.data = data;
  data->root.id = ID_ROOT_FOLDER;
  return data;
}

// The catalog key's parent ID; the name's length and units.
struct catalog_key {
  uint32_t parent;
  unsigned name_len;
  // Points into the node buffer, so it is valid only until the buffer is reused or freed.
  vesk::bytes name;
};

// The parent ID is at byte 0, the length at 4 and the name at 6, so a name of 3 units needs a
// 12-byte key. False if the name is cut short or exceeds 255 units, the size of the array in
// iterate_dir.
bool parse_key(vesk::bytes key, catalog_key *out) {
  be16 len;
  out->parent = be32_at(key, 0);
  if (!key.read(4, len)) return false;
  out->name_len = len;
  out->name = key.subspan(6, 2 * static_cast<size_t>(out->name_len));
  return out->name.size() == 2 * static_cast<size_t>(out->name_len) && out->name_len <= 255;
}

// Finds the directory's thread record, then walks the leaves from there, as its entries follow in
// key order. The hook takes over each node it is given and must free it. Returns 1 only when the
// hook stopped the listing.
int iterate_dir(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  vesk_hfsplus_data *data = dir->data;
  const uint32_t id = dir->id;
  uint8_t *buf = static_cast<uint8_t *>(vesk_malloc(data->catalog.node_size));
  if (!buf) return 0;
  unsigned index;
  // The thread record (the directory's ID with an empty name) comes first.
  int r = hfs_btree::search(data->catalog, buf, [&](vesk::bytes key) -> int {
    catalog_key k;
    // A damaged key still gets a place by its parent ID if it has one, but never 0, so it cannot
    // pass for the thread.
    if (!parse_key(key, &k)) return key.size() < 4 || be32_at(key, 0) < id ? -1 : 1;
    if (k.parent != id) return k.parent < id ? -1 : 1;
    // The empty name sorts before all others, so no names need comparing. For directory 20, (19,
    // "z") gives -1, (20, "") gives 0, and (20, "a") and (21, "") give 1.
    return k.name_len == 0 ? 0 : 1;
  }, &index);
  int stopped = 0;
  bool ended = false;
  auto emit = [&](const char *name, int ftype, uint32_t node_id, int32_t mtime,
                  const fork_data *fork) -> int {
    vesk_fshelp_node *node = static_cast<vesk_fshelp_node *>(vesk_zalloc(sizeof *node));
    // Without memory the entry is skipped and the listing goes on.
    if (!node) return 0;
    node->data = data;
    node->id = node_id;
    node->mtime = mtime;
    if (fork) {
      __builtin_memcpy(node->extents, fork->extents, sizeof node->extents);
      node->size = fork->logical_size;
    }
    // Set on each entry, as case sensitivity belongs to the whole volume.
    if (!data->case_sensitive) ftype |= VESK_FSHELP_FLAG_CASE_INSENSITIVE;
    return hook(name, ftype, node);
  };
  if (r == 1) {
    stopped = hfs_btree::walk(data->catalog, buf, index, [&](vesk::bytes key, vesk::bytes rec) -> int {
      catalog_key k;
      if (!parse_key(key, &k)) return 0;
      // Keys are sorted by parent first, so another parent means that no more entries follow. The
      // flag is needed because walk returns 1 for this stop as well as for the hook's.
      if (k.parent != id) {
        ended = true;  // the end of this directory
        return 1;
      }
      be16 type;
      if (!rec.read(0, type)) return 0;
      if (type == REC_FOLDER_THREAD && k.name_len == 0) {
        // The catalog has no "." and "..": they come from the thread, which
        // names the parent, so that relative links can climb.
        const uint32_t parent = be32_at(rec, 4);
        // If the hook stops at ".", the second entry is not emitted. A parent ID below the root's
        // is no real folder, so ".." of the root leads back to the root.
        return emit(".", VESK_FSHELP_TYPE_DIRECTORY, id, dir->mtime, nullptr) ||
               emit("..", VESK_FSHELP_TYPE_DIRECTORY, parent < ID_ROOT_FOLDER ? id : parent, 0,
                    nullptr);
      }
      int ftype;
      const fork_data *fork = nullptr;
      fork_data f;
      if (type == REC_FOLDER) {
        ftype = VESK_FSHELP_TYPE_DIRECTORY;
      } else if (type == REC_FILE) {
        be16 mode;
        // The file mode and the 80-byte data fork must both lie inside the record, or the entry is
        // skipped.
        if (!rec.read(0x2a, mode) || !rec.read(0x58, f)) return 0;
        if ((mode & MODE_TYPE) == MODE_REGULAR)
          ftype = VESK_FSHELP_TYPE_REGULAR;
        else if ((mode & MODE_TYPE) == MODE_SYMLINK)
          ftype = VESK_FSHELP_TYPE_SYMLINK;
        else
          return 0;
        fork = &f;
      } else {
        return 0;
      }

      uint16_t units[255];
      for (unsigned i = 0; i < k.name_len; i++) {
        // Units are stored big-endian: bytes 0x00 0x41 become 0x0041.
        units[i] = static_cast<uint16_t>(k.name[2 * i] << 8 | k.name[2 * i + 1]);
        if (!units[i]) return 0;  // the hidden private directories
      }
      // One unit takes at most 3 bytes in UTF-8, and a surrogate pair takes 4 for its two units.
      // The extra byte is for the terminator, so 255 units need 766 bytes.
      char *name = static_cast<char *>(vesk_malloc(k.name_len * 3 + 1));
      if (!name) return 0;
      *vesk_utf16_to_utf8(reinterpret_cast<uint8_t *>(name), units, k.name_len) = '\0';
      // Folder and file records keep the ID and modification date at the same offsets. The name is
      // freed right after, so a hook that wants to keep it must copy it.
      int res = emit(name, ftype, be32_at(rec, 8), unix_time(be32_at(rec, 0x10)), fork);
      vesk_free(name);
      return res;
    });
  }
  vesk_free(buf);
  // A failed walk gives -1 and counts as not stopped. The error itself remains in vesk_errno.
  return stopped == 1 && !ended;
}

// The target is the content of the file's data fork, stored without a terminator. The caller frees
// the returned string.
char *read_symlink(vesk_fshelp_node *node) {
  if (node->size > MAX_SYMLINK) {
    vesk_error(VESK_ERR_BAD_FS, "symbolic link too long");
    return nullptr;
  }
  // The limit above keeps this cast and the added byte from overflowing.
  const vesk_size_t len = static_cast<vesk_size_t>(node->size);
  char *target = static_cast<char *>(vesk_malloc(len + 1));
  if (!target) return nullptr;
  if (!read_fork(node, 0, len, target)) {
    vesk_free(target);
    return nullptr;
  }
  target[len] = '\0';
  return target;
}

vesk_err_t hfsplus_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  vesk_hfsplus_data *data = mount(device->disk);
  if (data) {
    vesk_fshelp_node *found = nullptr;
    if (vesk_fshelp_find_file(path, &data->root, &found, iterate_dir, read_symlink,
                              VESK_FSHELP_TYPE_DIRECTORY) == VESK_ERR_NONE) {
      iterate_dir(found, [&](const char *name, int type, vesk_fshelp_node *node) -> int {
        vesk_dirhook_info info;
        vesk_memset(&info, 0, sizeof info);
        // The case flag is mixed into the type and has to be masked out before comparing.
        info.dir = (type & ~VESK_FSHELP_FLAG_CASE_INSENSITIVE) == VESK_FSHELP_TYPE_DIRECTORY;
        info.mtime_set = 1;
        info.mtime = node->mtime;
        info.case_insensitive = (type & VESK_FSHELP_FLAG_CASE_INSENSITIVE) ? 1 : 0;
        // The date has already been copied to INFO, so the node can go before the hook runs.
        vesk_free(node);
        return hook(name, &info);
      });
      // The root lies inside the mount and is not an allocation of its own, so it must not be
      // freed here.
      if (found != &data->root) vesk_free(found);
    }
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

// On success the module reference and the mount stay held until hfsplus_close. On failure both are
// given up here.
vesk_err_t hfsplus_open(vesk_file *file, const char *path) {
  mod_ref();
  vesk_hfsplus_data *data = mount(file->device->disk);
  if (data) {
    vesk_fshelp_node *found = nullptr;
    if (vesk_fshelp_find_file(path, &data->root, &found, iterate_dir, read_symlink,
                              VESK_FSHELP_TYPE_REGULAR) == VESK_ERR_NONE) {
      // Copied into the mount so that the found node can be freed at once. Its pointer to the
      // mount stays valid.
      data->opened = *found;
      if (found != &data->root) vesk_free(found);
      file->data = data;
      file->size = data->opened.size;
      file->offset = 0;
      return VESK_ERR_NONE;
    }
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

// Does not go through read_fork, because here a short count is a valid result to hand back and not
// an error.
vesk_ssize_t hfsplus_read(vesk_file *file, char *buf, vesk_size_t len) {
  vesk_hfsplus_data *data = static_cast<vesk_hfsplus_data *>(file->data);
  return vesk_fshelp_read_file(data->disk, &data->opened, file->read_hook, file->offset, len, buf,
                               map_block, data->opened.size, data->log2_block - 9);
}

// Releases what a successful hfsplus_open kept: the mount and the module reference.
vesk_err_t hfsplus_close(vesk_file *file) {
  free_data(static_cast<vesk_hfsplus_data *>(file->data));
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

// Answers without mounting, so no module reference is taken.
vesk_err_t hfsplus_label(vesk_device *, char **label) {
  *label = nullptr;
  return vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET,
                    "reading the label of a HFS+ partition is not implemented");
}

vesk_err_t hfsplus_uuid(vesk_device *device, char **uuid) {
  *uuid = nullptr;
  mod_ref();
  vesk_hfsplus_data *data = mount(device->disk);
  if (data) {
    be64 id;
    // Copied bytewise into a big-endian value, then printed as 16 hex digits with leading zeros:
    // 0x1f becomes 000000000000001f.
    __builtin_memcpy(&id, data->header.finder_info + 24, sizeof id);
    *uuid = vesk_xasprintf("%016llx", static_cast<unsigned long long>(id.get()));
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

// Gives the volume's own modification date. If the mount fails, *TM stays 0 and the error is
// returned.
vesk_err_t hfsplus_mtime(vesk_device *device, int32_t *tm) {
  *tm = 0;
  mod_ref();
  vesk_hfsplus_data *data = mount(device->disk);
  if (data) *tm = unix_time(data->header.modify_date);
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_fs hfsplus_fs = {
    .name = "hfsplus",
    .dir = hfsplus_dir,
    .open = hfsplus_open,
    .read = hfsplus_read,
    .close = hfsplus_close,
    .label = hfsplus_label,
    .uuid = hfsplus_uuid,
    .mtime = hfsplus_mtime,
    .next = nullptr,
};

}  // namespace

// The module is stored before registering, since the driver's functions take references on it as
// soon as they can be called.
void vesk_hfsplus_init(vesk_dl *mod) {
  my_mod = mod;
  vesk_fs_register(&hfsplus_fs);
}

void vesk_hfsplus_fini(void) { vesk_fs_unregister(&hfsplus_fs); }

VESK_MOD_INIT(hfsplus) { vesk_hfsplus_init(mod); }

VESK_MOD_FINI(hfsplus) { vesk_hfsplus_fini(); }
