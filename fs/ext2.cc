// Read-only ext2, ext3 (the journal is not replayed) and ext4 as far as
// extents, flexible block groups and 64-bit group descriptors go. Paths,
// links and block-wise reads go through fshelp: this file supplies the
// directory iterator, the link reader and the block mapper. Every
// operation mounts afresh; an open file keeps its own mount record.
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/ext2.h>
#include <vesk/fshelp.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

using vesk::le16;
using vesk::le32;

constexpr uint16_t EXT2_MAGIC = 0xef53;

constexpr uint32_t INCOMPAT_FILETYPE = 0x0002;
constexpr uint32_t INCOMPAT_RECOVER = 0x0004;
constexpr uint32_t INCOMPAT_EXTENTS = 0x0040;
constexpr uint32_t INCOMPAT_64BIT = 0x0080;
constexpr uint32_t INCOMPAT_FLEX_BG = 0x0200;
// What this driver reads correctly; anything else would be read wrongly.
constexpr uint32_t INCOMPAT_READ =
    INCOMPAT_FILETYPE | INCOMPAT_RECOVER | INCOMPAT_EXTENTS | INCOMPAT_64BIT | INCOMPAT_FLEX_BG;

constexpr uint32_t ROOT_INODE = 2;
constexpr uint32_t MAX_LOG_BLOCK_SIZE = 6;  // 64 KiB blocks
constexpr uint32_t GOOD_OLD_INODE_SIZE = 128;
constexpr uint32_t DESC_SIZE = 32;
constexpr uint32_t MIN_DESC_SIZE_64BIT = 64;
constexpr uint32_t MAX_DESC_SIZE = 1024;

constexpr uint32_t EXTENTS_FL = 0x80000;

constexpr unsigned DIRECT_BLOCKS = 12;
constexpr unsigned INDIRECT_BLOCK = 12;
constexpr unsigned DOUBLE_INDIRECT_BLOCK = 13;
constexpr unsigned TRIPLE_INDIRECT_BLOCK = 14;
constexpr uint32_t FAST_SYMLINK_MAX = 60;  // the bytes of i_block

constexpr uint16_t EXTENT_MAGIC = 0xf30a;
constexpr unsigned MAX_EXTENT_DEPTH = 5;
// Leaf entries longer than this are unwritten (preallocated) extents of
// (length - this) blocks, which read as zeros.
constexpr uint32_t EXTENT_INIT_MAX_LEN = 32768;

constexpr unsigned NAME_MAX = 255;

// The first 0x150 bytes of the superblock.
struct ext2_sblock {
  le32 inodes_count;
  le32 blocks_count;
  le32 r_blocks_count;
  le32 free_blocks_count;
  le32 free_inodes_count;
  le32 first_data_block;  // 0x14
  le32 log_block_size;    // 0x18
  le32 log_cluster_size;
  le32 blocks_per_group;
  le32 clusters_per_group;
  le32 inodes_per_group;  // 0x28
  le32 mtime;
  le32 wtime;  // 0x30
  le16 mnt_count;
  le16 max_mnt_count;
  le16 magic;  // 0x38
  le16 state;
  le16 errors;
  le16 minor_rev_level;
  le32 lastcheck;
  le32 checkinterval;
  le32 creator_os;
  le32 rev_level;  // 0x4c
  le16 def_resuid;
  le16 def_resgid;
  le32 first_ino;
  le16 inode_size;  // 0x58
  le16 block_group_nr;
  le32 feature_compat;
  le32 feature_incompat;  // 0x60
  le32 feature_ro_compat;
  uint8_t uuid[16];        // 0x68
  char volume_name[16];    // 0x78
  char last_mounted[64];   // 0x88
  le32 algorithm_usage_bitmap;
  uint8_t prealloc_blocks;
  uint8_t prealloc_dir_blocks;
  le16 reserved_gdt_blocks;
  uint8_t journal_uuid[16];
  le32 journal_inum;
  le32 journal_dev;
  le32 last_orphan;
  le32 hash_seed[4];
  uint8_t def_hash_version;
  uint8_t jnl_backup_type;
  le16 desc_size;  // 0xfe
  le32 default_mount_opts;
  le32 first_meta_bg;
  le32 mkfs_time;
  le32 jnl_blocks[17];
};
static_assert(sizeof(ext2_sblock) == 0x150);

// The fields of a group descriptor this driver reads.
struct ext2_block_group {
  le32 block_bitmap;
  le32 inode_bitmap;
  le32 inode_table;  // 0x08
  uint8_t rest[0x14];
  le32 block_bitmap_hi;  // 0x20, 64-bit descriptors only
  le32 inode_bitmap_hi;
  le32 inode_table_hi;  // 0x28
};
static_assert(sizeof(ext2_block_group) == 0x2c);

// The first 128 bytes of an inode.
struct ext2_inode {
  le16 mode;
  le16 uid;
  le32 size;  // 0x04
  le32 atime;
  le32 ctime;
  le32 mtime;  // 0x10
  le32 dtime;
  le16 gid;
  le16 nlinks;
  le32 blockcnt;  // 0x1c, in 512-byte units
  le32 flags;     // 0x20
  le32 osd1;
  le32 blocks[15];  // 0x28: the block map, an extent tree root, or a link's text
  le32 generation;
  le32 file_acl;   // 0x68
  le32 size_high;  // 0x6c
  le32 fragment_addr;
  le16 blocks_high;
  le16 file_acl_high;  // 0x76
  uint8_t osd2_rest[8];
};
static_assert(sizeof(ext2_inode) == 128);

struct ext4_extent_header {
  le16 magic;
  le16 entries;
  le16 max;
  le16 depth;
  le32 generation;
};
struct ext4_extent_idx {
  le32 block;
  le32 leaf_lo;
  le16 leaf_hi;
  le16 unused;
};
struct ext4_extent {
  le32 block;
  le16 len;
  le16 start_hi;
  le32 start_lo;
};
static_assert(sizeof(ext4_extent_header) == 12 && sizeof(ext4_extent_idx) == 12 &&
              sizeof(ext4_extent) == 12);

struct ext2_dirent {
  le32 inode;
  le16 rec_len;
  uint8_t name_len;
  uint8_t file_type;
};
static_assert(sizeof(ext2_dirent) == 8);

// One block of the map (indirect block, extent node) per level below the
// inode, kept so that sequential reads do not fetch it again per block.
struct map_level {
  uint8_t *buf;
  uint64_t block;  // 0: nothing held
};
constexpr unsigned MAP_LEVELS = MAX_EXTENT_DEPTH;

}  // namespace

struct vesk_ext2_data;

// One inode as fshelp sees it. A plain heap block: fshelp frees it.
struct vesk_fshelp_node {
  vesk_ext2_data *data;
  ext2_inode inode;
  uint32_t ino;
  bool inode_read;
  // The extent that served the last lookup: [ext_first, +ext_count) starts
  // at ext_start (0: reads as zeros).
  bool ext_valid;
  uint32_t ext_first;
  uint32_t ext_count;
  uint64_t ext_start;
};

// A mounted volume: one per operation, or per open file.
struct vesk_ext2_data {
  ext2_sblock sblock;
  vesk_disk *disk;
  vesk_fshelp_node *inode;  // the open file
  vesk_fshelp_node diropen;  // the root directory
  int log2_blksz;            // log2 of the block size in sectors
  uint32_t block_size;
  uint32_t inode_size;
  uint32_t desc_size;
  map_level levels[MAP_LEVELS];
};

namespace {

vesk_dl *my_mod;

void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

bool is_pow2(uint32_t v) { return v && !(v & (v - 1)); }

void free_data(vesk_ext2_data *data) {
  if (!data) return;
  for (map_level &l : data->levels) vesk_free(l.buf);
  if (data->inode != &data->diropen) vesk_free(data->inode);
  vesk_free(data);
}

void init_node(vesk_fshelp_node *node, vesk_ext2_data *data, uint32_t ino) {
  node->data = data;
  node->ino = ino;
  node->inode_read = false;
  node->ext_valid = false;
}

VESK_NODISCARD vesk_err_t read_block_bytes(vesk_ext2_data *data, uint64_t block, uint64_t offset,
                                           vesk_size_t len, void *buf) {
  return vesk_disk_read(data->disk, block << data->log2_blksz, offset, len, buf);
}

VESK_NODISCARD vesk_err_t read_inode(vesk_ext2_data *data, uint32_t ino, ext2_inode *out) {
  const ext2_sblock &sb = data->sblock;
  if (ino == 0 || ino > sb.inodes_count) return vesk_error(VESK_ERR_BAD_FS, "invalid inode %u", ino);
  const uint32_t group = (ino - 1) / sb.inodes_per_group;
  const uint32_t index = (ino - 1) % sb.inodes_per_group;

  ext2_block_group desc;
  const vesk_size_t desc_len = data->desc_size >= sizeof(desc) ? sizeof(desc) : DESC_SIZE;
  if (vesk_err_t err = read_block_bytes(data, static_cast<uint64_t>(sb.first_data_block) + 1,
                                        static_cast<uint64_t>(group) * data->desc_size, desc_len,
                                        &desc))
    return err;
  uint64_t table = desc.inode_table;
  if (desc_len == sizeof(desc)) table |= static_cast<uint64_t>(desc.inode_table_hi) << 32;

  const uint32_t per_block = data->block_size / data->inode_size;
  return read_block_bytes(data, table + index / per_block,
                          static_cast<uint64_t>(index % per_block) * data->inode_size,
                          sizeof(ext2_inode), out);
}

bool ensure_inode(vesk_fshelp_node *node) {
  if (node->inode_read) return true;
  if (read_inode(node->data, node->ino, &node->inode)) return false;
  node->inode_read = true;
  return true;
}

// Derives the sizes from the superblock; false for values no volume can
// have (they would divide by zero or shift past the word).
bool layout_ok(vesk_ext2_data *data) {
  const ext2_sblock &sb = data->sblock;
  if (sb.log_block_size > MAX_LOG_BLOCK_SIZE || sb.inodes_per_group == 0) return false;
  data->log2_blksz = static_cast<int>(sb.log_block_size) + 1;
  data->block_size = 1024u << sb.log_block_size;
  data->inode_size = sb.rev_level == 0 ? GOOD_OLD_INODE_SIZE : sb.inode_size;
  if (!is_pow2(data->inode_size) || data->inode_size < GOOD_OLD_INODE_SIZE ||
      data->inode_size > data->block_size)
    return false;
  data->desc_size = DESC_SIZE;
  if (sb.feature_incompat & INCOMPAT_64BIT) {
    // 64-bit descriptors carry the high halves of the block numbers.
    data->desc_size = sb.desc_size;
    if (data->desc_size < MIN_DESC_SIZE_64BIT || data->desc_size > MAX_DESC_SIZE ||
        !is_pow2(data->desc_size))
      return false;
  }
  return true;
}

vesk_ext2_data *mount(vesk_disk *disk) {
  auto *data = static_cast<vesk_ext2_data *>(vesk_zalloc(sizeof(vesk_ext2_data)));
  if (!data) return nullptr;
  data->disk = disk;
  const ext2_sblock &sb = data->sblock;

  if (vesk_disk_read(disk, 2, 0, sizeof(ext2_sblock), &data->sblock) == VESK_ERR_NONE) {
    if (sb.magic != EXT2_MAGIC)
      vesk_error(VESK_ERR_BAD_FS, "not an ext2 filesystem");
    else if (sb.feature_incompat & ~INCOMPAT_READ)
      vesk_error(VESK_ERR_BAD_FS, "filesystem has unsupported incompatible features");
    else if (!layout_ok(data))
      vesk_error(VESK_ERR_BAD_FS, "not an ext2 filesystem");
    else {
      init_node(&data->diropen, data, ROOT_INODE);
      data->inode = &data->diropen;
      if (ensure_inode(&data->diropen)) return data;
    }
  }
  if (vesk_errno == VESK_ERR_OUT_OF_RANGE) vesk_error(VESK_ERR_BAD_FS, "not an ext2 filesystem");
  free_data(data);
  return nullptr;
}

// Block BLOCK of the map at LEVEL, read once while sequential lookups use it.
const uint8_t *map_block(vesk_ext2_data *data, unsigned level, uint64_t block) {
  map_level &l = data->levels[level];
  if (!l.buf) {
    l.buf = static_cast<uint8_t *>(vesk_malloc(data->block_size));
    if (!l.buf) return nullptr;
    l.block = 0;
  }
  if (l.block != block) {
    l.block = 0;
    if (read_block_bytes(data, block, 0, data->block_size, l.buf)) return nullptr;
    l.block = block;
  }
  return l.buf;
}

vesk_disk_addr_t map_classic(vesk_fshelp_node *node, uint64_t b) {
  vesk_ext2_data *data = node->data;
  const uint64_t p = data->block_size / 4;
  const uint64_t spans[] = {1, p, p * p};
  // Entry IDX of the map block BLK at LEVEL (0: a hole all the way down).
  auto entry = [&](unsigned level, uint32_t blk, uint64_t idx, uint32_t *out) {
    if (!blk) {
      *out = 0;
      return true;
    }
    const uint8_t *buf = map_block(data, level, blk);
    if (!buf) return false;
    le32 v;
    __builtin_memcpy(&v, buf + idx * 4, sizeof(v));
    *out = v;
    return true;
  };

  if (b < DIRECT_BLOCKS) return node->inode.blocks[b];
  b -= DIRECT_BLOCKS;
  static constexpr unsigned roots[] = {INDIRECT_BLOCK, DOUBLE_INDIRECT_BLOCK,
                                       TRIPLE_INDIRECT_BLOCK};
  for (unsigned depth = 0; depth < 3; depth++) {
    const uint64_t covered = spans[depth] * p;
    if (b >= covered) {
      b -= covered;
      continue;
    }
    uint32_t blk = node->inode.blocks[roots[depth]];
    for (unsigned level = 0; level <= depth; level++) {
      const uint64_t span = spans[depth - level];
      if (!entry(level, blk, (b / span) % p, &blk)) return 0;
    }
    return blk;
  }
  vesk_error(VESK_ERR_BAD_FS, "file block beyond the block map");
  return 0;
}

vesk_disk_addr_t invalid_extent() {
  if (vesk_errno != VESK_ERR_OUT_OF_MEMORY) vesk_error(VESK_ERR_BAD_FS, "invalid extent");
  return 0;
}

// The entry index of the last of COUNT 12-byte entries at BASE whose first
// logical block is not above B; -1 when there is none (a hole).
int find_entry(const uint8_t *base, unsigned count, uint32_t b) {
  int found = -1;
  for (unsigned i = 0; i < count; i++) {
    le32 first;
    __builtin_memcpy(&first, base + 12 * i, sizeof(first));
    if (first > b) break;
    found = static_cast<int>(i);
  }
  return found;
}

vesk_disk_addr_t map_extent(vesk_fshelp_node *node, uint64_t block) {
  if (node->ext_valid && block >= node->ext_first && block - node->ext_first < node->ext_count)
    return node->ext_start ? node->ext_start + (block - node->ext_first) : 0;
  if (block > 0xffffffffu) return 0;  // beyond what extents can map: a hole
  const uint32_t b = static_cast<uint32_t>(block);

  vesk_ext2_data *data = node->data;
  const uint8_t *buf = reinterpret_cast<const uint8_t *>(node->inode.blocks);
  uint32_t size = sizeof(node->inode.blocks);
  unsigned want_depth = 0;
  // The depth falls by one per level, so this ends after at most six nodes.
  for (unsigned level = 0;; level++) {
    ext4_extent_header h;
    __builtin_memcpy(&h, buf, sizeof(h));
    const unsigned entries = h.entries;
    if (h.magic != EXTENT_MAGIC || entries > h.max ||
        sizeof(h) + entries * sizeof(ext4_extent) > size ||
        (level == 0 ? h.depth > MAX_EXTENT_DEPTH : h.depth != want_depth))
      return invalid_extent();
    const uint8_t *base = buf + sizeof(h);
    const int i = find_entry(base, entries, b);
    if (i < 0) return 0;

    if (h.depth == 0) {
      ext4_extent e;
      __builtin_memcpy(&e, base + 12 * i, sizeof(e));
      uint32_t len = e.len;
      bool zeros = false;
      if (len > EXTENT_INIT_MAX_LEN) {
        len -= EXTENT_INIT_MAX_LEN;
        zeros = true;
      }
      if (b - e.block >= len) return 0;
      node->ext_valid = true;
      node->ext_first = e.block;
      node->ext_count = len;
      node->ext_start = zeros ? 0 : static_cast<uint64_t>(e.start_hi) << 32 | e.start_lo;
      return node->ext_start ? node->ext_start + (b - e.block) : 0;
    }

    ext4_extent_idx idx;
    __builtin_memcpy(&idx, base + 12 * i, sizeof(idx));
    buf = map_block(data, level, static_cast<uint64_t>(idx.leaf_hi) << 32 | idx.leaf_lo);
    if (!buf) return invalid_extent();
    size = data->block_size;
    want_depth = h.depth - 1u;
  }
}

vesk_disk_addr_t read_block(vesk_fshelp_node *node, vesk_disk_addr_t block) {
  if (node->inode.flags & EXTENTS_FL) return map_extent(node, block);
  return map_classic(node, block);
}

int type_of_entry(uint8_t file_type) {
  switch (file_type) {
    case 1:
      return VESK_FSHELP_TYPE_REGULAR;
    case 2:
      return VESK_FSHELP_TYPE_DIRECTORY;
    case 7:
      return VESK_FSHELP_TYPE_SYMLINK;
    default:
      return VESK_FSHELP_TYPE_UNKNOWN;
  }
}

vesk_ssize_t read_node(vesk_fshelp_node *node, vesk_disk_read_hook_t hook, vesk_off_t pos,
                       vesk_size_t len, char *buf, vesk_off_t size) {
  vesk_ext2_data *data = node->data;
  return vesk_fshelp_read_file(data->disk, node, hook, pos, len, buf, read_block, size,
                               data->log2_blksz);
}

// Entries never cross a block, so the directory is read block by block.
int iterate_dir(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  if (!ensure_inode(dir)) return 0;
  vesk_ext2_data *data = dir->data;
  const uint32_t size = dir->inode.size;
  const uint32_t bs = data->block_size;
  // A directory has no holes, so it cannot be larger than its device; a
  // damaged one that claims so, with its blocks mapped again and again,
  // would take millions of entries to walk.
  if (size > vesk_disk_get_size(data->disk) << VESK_DISK_SECTOR_BITS) {
    vesk_error(VESK_ERR_BAD_FS, "invalid directory size");
    return 0;
  }
  auto *block = static_cast<uint8_t *>(vesk_malloc(bs));
  if (!block) return 0;
  char name[NAME_MAX + 1];

  int stopped = 0;
  for (uint64_t pos = 0; pos < size && !stopped; pos += bs) {
    const uint32_t len = size - pos < bs ? static_cast<uint32_t>(size - pos) : bs;
    if (read_node(dir, nullptr, pos, len, reinterpret_cast<char *>(block), size) < 0) break;
    for (uint32_t off = 0; off + sizeof(ext2_dirent) <= len;) {
      ext2_dirent e;
      __builtin_memcpy(&e, block + off, sizeof(e));
      if (e.rec_len < sizeof(e) || e.rec_len > len - off ||
          sizeof(e) + e.name_len > e.rec_len) {
        vesk_error(VESK_ERR_BAD_FS, "invalid directory entry at %llu",
                   static_cast<unsigned long long>(pos + off));
        stopped = -1;
        break;
      }
      // Inode 0 marks a deleted entry (its name may still be there).
      if (e.name_len && e.inode) {
        __builtin_memcpy(name, block + off + sizeof(e), e.name_len);
        name[e.name_len] = '\0';
        auto *node = static_cast<vesk_fshelp_node *>(vesk_malloc(sizeof(vesk_fshelp_node)));
        if (!node) {
          stopped = -1;
          break;
        }
        init_node(node, data, e.inode);
        int type;
        if (e.file_type) {
          type = type_of_entry(e.file_type);
        } else if (ensure_inode(node)) {
          type = vesk::fshelp_type_of_mode(node->inode.mode);
        } else {
          vesk_free(node);
          stopped = -1;
          break;
        }
        if (hook(name, type, node)) {
          stopped = 1;
          break;
        }
      }
      off += e.rec_len;
    }
  }
  vesk_free(block);
  return stopped > 0;
}

// Whether the inode keeps no data blocks of its own (a fast link's text
// lives in i_block then); an extended-attribute block does not count.
bool has_no_data_blocks(vesk_ext2_data *data, const ext2_inode &inode) {
  const bool acl = inode.file_acl || inode.file_acl_high;
  return inode.blockcnt == (acl ? data->block_size >> VESK_DISK_SECTOR_BITS : 0);
}

char *read_symlink(vesk_fshelp_node *node) {
  if (!ensure_inode(node)) return nullptr;
  vesk_ext2_data *data = node->data;
  const uint32_t size = node->inode.size;
  // Linux keeps a target in one block; anything longer is damage.
  if (size > data->block_size) {
    vesk_error(VESK_ERR_BAD_FS, "invalid symlink");
    return nullptr;
  }
  char *target = static_cast<char *>(vesk_malloc(size + 1));
  if (!target) return nullptr;
  // Targets of up to 59 bytes (60 when no block holds them) sit in i_block.
  if (size < FAST_SYMLINK_MAX ||
      (size == FAST_SYMLINK_MAX && has_no_data_blocks(data, node->inode))) {
    __builtin_memcpy(target, node->inode.blocks, size);
  } else if (read_node(node, nullptr, 0, size, target, size) < 0) {
    vesk_free(target);
    return nullptr;
  }
  target[size] = '\0';
  return target;
}

vesk_err_t find(vesk_ext2_data *data, const char *path, vesk_fshelp_node **found, int type) {
  return vesk_fshelp_find_file(path, &data->diropen, found, iterate_dir, read_symlink, type);
}

vesk_err_t ext2_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  vesk_ext2_data *data = mount(device->disk);
  vesk_fshelp_node *dir = nullptr;
  if (data && find(data, path, &dir, VESK_FSHELP_TYPE_DIRECTORY) == VESK_ERR_NONE) {
    iterate_dir(dir, [&](const char *name, int type, vesk_fshelp_node *node) -> int {
      vesk_dirhook_info info;
      vesk_memset(&info, 0, sizeof(info));
      info.dir = type == VESK_FSHELP_TYPE_DIRECTORY;
      if (ensure_inode(node)) {
        info.mtime_set = 1;
        info.mtime = static_cast<int32_t>(node->inode.mtime.get());
      } else {
        vesk_errno = VESK_ERR_NONE;
      }
      vesk_free(node);
      return hook(name, &info);
    });
    if (dir != &data->diropen) vesk_free(dir);
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t ext2_open(vesk_file *file, const char *name) {
  mod_ref();
  vesk_ext2_data *data = mount(file->device->disk);
  vesk_fshelp_node *node = nullptr;
  if (data && find(data, name, &node, VESK_FSHELP_TYPE_REGULAR) == VESK_ERR_NONE) {
    data->inode = node;
    if (ensure_inode(node)) {
      // Regular files keep the high half of their size beside i_size.
      file->size = static_cast<uint64_t>(node->inode.size_high) << 32 | node->inode.size;
      file->offset = 0;
      file->data = data;
      return VESK_ERR_NONE;
    }
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_ssize_t ext2_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *data = static_cast<vesk_ext2_data *>(file->data);
  return read_node(data->inode, file->read_hook, file->offset, len, buf, file->size);
}

vesk_err_t ext2_close(vesk_file *file) {
  free_data(static_cast<vesk_ext2_data *>(file->data));
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

// Runs FN on the mounted volume of DEVICE, then unmounts.
template <typename F> vesk_err_t with_volume(vesk_device *device, F fn) {
  mod_ref();
  vesk_ext2_data *data = mount(device->disk);
  if (data) fn(data->sblock);
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t ext2_label(vesk_device *device, char **label) {
  *label = nullptr;
  return with_volume(device, [&](const ext2_sblock &sb) {
    *label = vesk_strndup(sb.volume_name, sizeof(sb.volume_name));
  });
}

vesk_err_t ext2_uuid(vesk_device *device, char **uuid) {
  *uuid = nullptr;
  return with_volume(device, [&](const ext2_sblock &sb) {
    uint16_t w[8];
    for (int i = 0; i < 8; i++) w[i] = static_cast<uint16_t>(sb.uuid[2 * i] << 8 | sb.uuid[2 * i + 1]);
    *uuid = vesk_xasprintf("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", w[0], w[1], w[2], w[3], w[4],
                           w[5], w[6], w[7]);
  });
}

vesk_err_t ext2_mtime(vesk_device *device, int32_t *tm) {
  *tm = 0;
  return with_volume(device, [&](const ext2_sblock &sb) { *tm = static_cast<int32_t>(sb.wtime.get()); });
}

vesk_fs ext2_fs = {
    .name = "ext2",
    .dir = ext2_dir,
    .open = ext2_open,
    .read = ext2_read,
    .close = ext2_close,
    .label = ext2_label,
    .uuid = ext2_uuid,
    .mtime = ext2_mtime,
    .next = nullptr,
};

}  // namespace

void vesk_ext2_init(vesk_dl *mod) {
  my_mod = mod;
  vesk_fs_register(&ext2_fs);
}

void vesk_ext2_fini(void) { vesk_fs_unregister(&ext2_fs); }

VESK_MOD_INIT(ext2) { vesk_ext2_init(mod); }

VESK_MOD_FINI(ext2) { vesk_ext2_fini(); }
