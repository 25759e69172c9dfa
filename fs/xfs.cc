// Read-only XFS: V4 and V5 (CRC) volumes, inodes of any size, short-form,
// block, leaf, node and B-tree directories, extent lists and B-trees,
// symbolic links. Checksums are not verified. Every operation mounts the
// volume afresh; an open file keeps its mount until it is closed.
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

using vesk::be16;
using vesk::be32;
using vesk::be64;

// Mirrors the superblock byte for byte, since mount() reads the disk straight into it. Fields are
// big-endian and convert on access; the ones used often are copied in host order into xfs_data.
struct xfs_sb {
  be32 magic;
  be32 blocksize;
  be64 dblocks;
  be64 rblocks;
  be64 rextents;
  uint8_t uuid[16];
  be64 logstart;
  be64 rootino;
  be64 rbmino;
  be64 rsumino;
  be32 rextsize;
  be32 agblocks;
  be32 agcount;
  be32 rbmblocks;
  be32 logblocks;
  be16 versionnum;
  be16 sectsize;
  be16 inodesize;
  be16 inopblock;
  char fname[12];
  uint8_t blocklog;
  uint8_t sectlog;
  uint8_t inodelog;
  uint8_t inopblog;
  uint8_t agblklog;
  uint8_t rextslog;
  uint8_t inprogress;
  uint8_t imax_pct;
  be64 icount;
  be64 ifree;
  be64 fdblocks;
  be64 frextents;
  be64 uquotino;
  be64 gquotino;
  be16 qflags;
  uint8_t flags;
  uint8_t shared_vn;
  be32 inoalignmt;
  be32 unit;
  be32 width;
  uint8_t dirblklog;
  uint8_t logsectlog;
  be16 logsectsize;
  be32 logsunit;
  be32 features2;
  be32 bad_features2;
  be32 features_compat;
  be32 features_ro_compat;
  be32 features_incompat;
  be32 features_log_incompat;
  be32 crc;
  be32 spino_align;
  be64 pquotino;
  be64 lsn;
  uint8_t meta_uuid[16];
};
// The asserts pin the layout to the disk format: a field added, resized or padded by the compiler
// would shift everything after it, and mount() would take its geometry from the wrong bytes.
static_assert(sizeof(xfs_sb) == 264);
static_assert(__builtin_offsetof(xfs_sb, rootino) == 56);
static_assert(__builtin_offsetof(xfs_sb, agblocks) == 84);
static_assert(__builtin_offsetof(xfs_sb, fname) == 108);
static_assert(__builtin_offsetof(xfs_sb, dirblklog) == 192);
static_assert(__builtin_offsetof(xfs_sb, features_incompat) == 216);

// The inode core; version 3 (V5 volumes) adds the fields after next_unlinked.
struct xfs_dinode {
  be16 magic;
  be16 mode;
  uint8_t version;
  uint8_t format;
  be16 onlink;
  be32 uid;
  be32 gid;
  be32 nlink;
  be16 projid_lo;
  be16 projid_hi;
  be64 big_nextents;  // with the NREXT64 flag; padding otherwise
  uint8_t atime[8];
  uint8_t mtime[8];
  uint8_t ctime[8];
  be64 size;
  be64 nblocks;
  be32 extsize;
  be32 nextents;
  be16 anextents;
  // Where the attribute fork starts, in 8-byte units from the end of the core; 0 means that there
  // is none and the data fork fills the inode.
  uint8_t forkoff;
  uint8_t aformat;
  be32 dmevmask;
  be16 dmstate;
  be16 flags;
  be32 gen;
  be32 next_unlinked;
  // version 3
  be32 crc;
  // On V4 volumes the core ends at byte 100 and the data fork lies over the version 3 fields, so
  // flags2 and ino may be read after a check for version 3, not before.
  be64 changecount;
  be64 lsn;
  be64 flags2;
  be32 cowextsize;
  uint8_t pad2[12];
  uint8_t crtime[8];
  be64 ino;
  uint8_t uuid[16];
};
static_assert(sizeof(xfs_dinode) == 176);
static_assert(__builtin_offsetof(xfs_dinode, size) == 56);
static_assert(__builtin_offsetof(xfs_dinode, nextents) == 76);
static_assert(__builtin_offsetof(xfs_dinode, crc) == 100);

constexpr uint32_t SB_MAGIC = 0x58465342;      // "XFSB"
constexpr uint16_t INODE_MAGIC = 0x494e;       // "IN"
constexpr uint32_t BMAP_MAGIC = 0x424d4150;    // "BMAP"
constexpr uint32_t BMAP3_MAGIC = 0x424d4133;   // "BMA3"
constexpr uint32_t DIR_BLOCK_MAGIC = 0x58443242;   // "XD2B"
constexpr uint32_t DIR_DATA_MAGIC = 0x58443244;    // "XD2D"
constexpr uint32_t DIR3_BLOCK_MAGIC = 0x58444233;  // "XDB3"
constexpr uint32_t DIR3_DATA_MAGIC = 0x58444433;   // "XDD3"
constexpr uint32_t SYMLINK3_MAGIC = 0x58534c4d;    // "XSLM"

constexpr uint16_t VERSION_DIRV2 = 0x2000;
constexpr uint16_t VERSION_BORG = 0x4000;  // ASCII case-insensitive names
constexpr uint16_t VERSION_MOREBITS = 0x8000;
// A bit of features2, which counts on V4 volumes if VERSION_MOREBITS is set; V5 volumes announce
// the same file-type byte through INCOMPAT_FTYPE.
constexpr uint32_t VERSION2_FTYPE = 0x200;
constexpr uint32_t INCOMPAT_FTYPE = 0x1;
constexpr uint32_t INCOMPAT_NREXT64 = 0x20;
// Incompatible features that change nothing this reader looks at: sparse
// inode chunks, the metadata UUID, big timestamps, "needs repair", large
// extent counters (handled), exchange-range, parent pointers.
constexpr uint32_t INCOMPAT_KNOWN = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80;

constexpr uint16_t DIFLAG_REALTIME = 0x1;
constexpr uint64_t DIFLAG2_NREXT64 = 0x10;

// How the data fork stores the contents: LOCAL keeps them in the inode itself, EXTENTS a packed
// array of extent records, BTREE the root of a tree whose leaves hold those records.
enum { FORMAT_DEV = 0, FORMAT_LOCAL = 1, FORMAT_EXTENTS = 2, FORMAT_BTREE = 3 };

constexpr int MAX_BTREE_LEVELS = 16;
constexpr uint32_t SYMLINK_MAXLEN = 1024;
constexpr uint32_t V4_CORE = 100;
constexpr uint32_t V3_CORE = 176;
// Header sizes before the records of a B-tree block, a directory block and a remote symlink block.
// V5 headers are longer or, for symlinks, new, so offsets must follow the volume's version.
constexpr uint32_t BMBT_HDR = 24;
constexpr uint32_t BMBT3_HDR = 72;
constexpr uint32_t DIR_HDR = 16;
constexpr uint32_t DIR3_HDR = 64;
constexpr uint32_t SYMLINK3_HDR = 56;
constexpr uint64_t DIR_DATA_SPACE = 1ull << 35;

struct xfs_data;

}  // namespace

// One inode; the copy of the inode (inode size bytes) follows the record.
struct vesk_fshelp_node {
  // Borrowed, not owned: nodes of one mount share it, so they must not be used after unmount().
  xfs_data *data;
  uint64_t ino;
  // False until ensure_inode() has filled the copy. Until then core() and inode() show
  // uninitialised memory, so call ensure_inode() before either.
  bool inode_read;
  // The extent found last, so sequential reads search once per extent.
  uint64_t cached_off;
  uint64_t cached_len;  // 0: nothing cached
  uint64_t cached_blk;  // linear block, 0 for a hole
  // The bytes past the record exist because new_node() allocates them; a node made as a plain
  // variable or with sizeof alone would have no room for its inode.
  uint8_t *inode() { return reinterpret_cast<uint8_t *>(this + 1); }
  const xfs_dinode &core() { return *reinterpret_cast<const xfs_dinode *>(inode()); }
};

namespace {

// State of one mount: the raw superblock, its geometry in host order once mount() has checked it,
// and the two allocations that unmount() frees, root and btree_buf.
struct xfs_data {
  xfs_sb sb;
  vesk_disk *disk;
  uint32_t blocksize;
  uint32_t agblocks;
  uint32_t agcount;
  uint64_t dblocks;
  int blocklog;
  int agblklog;
  int inopblog;
  int inodelog;
  uint32_t inodesize;
  uint32_t dirblksize;
  int dirblklog;
  bool v5;
  bool ftype;
  bool case_insensitive;
  vesk_fshelp_node *root;
  // Allocated by the first walk and reused by later ones for any node of the mount, so a walk must
  // copy its result out before the next one starts.
  uint8_t *btree_buf;  // one block, for B-tree walks
};

// A decoded piece of a file, in filesystem blocks. For a hole, off is the block that was asked
// for, not necessarily where the hole begins.
struct extent {
  uint64_t off;
  uint64_t blk;  // filesystem block (AG number above agblklog)
  uint64_t len;
  bool unwritten;
  bool hole;
};

vesk_dl *my_mod;

void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

// These assemble big-endian values byte by byte, so they also work at unaligned addresses, such as
// inode numbers behind a name of odd length.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
uint64_t get64(const uint8_t *p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }

// Unpacks a 128-bit record: 1 bit unwritten, 54 bits file offset, 52 bits start block, 21 bits
// length. The start block straddles the two words, 9 bits in the first and 43 in the second. For
// example, l0 = 0x600 and l1 = 0xc800005 give offset 3, block 100, length 5.
extent decode_extent(const uint8_t *p) {
  const uint64_t l0 = get64(p), l1 = get64(p + 8);
  extent e{};
  e.unwritten = l0 >> 63;
  e.off = (l0 & 0x7fffffffffffffffull) >> 9;
  e.blk = (l0 & 0x1ff) << 43 | l1 >> 21;
  e.len = l1 & 0x1fffff;
  e.hole = false;
  return e;
}

void free_node(vesk_fshelp_node *node) { vesk_free(node); }

// Frees the root node and the B-tree buffer along with the mount. Other nodes are not tracked here
// and have to be freed by whoever holds them.
void unmount(xfs_data *data) {
  if (!data) return;
  vesk_free(data->root);
  vesk_free(data->btree_buf);
  vesk_free(data);
}

// Allocates the node without touching the disk; the inode is read on demand. cached_len = 0 marks
// the extent cache empty, which is why the other two cache fields can stay unset.
vesk_fshelp_node *new_node(xfs_data *data, uint64_t ino) {
  auto *node =
      static_cast<vesk_fshelp_node *>(vesk_malloc(sizeof(vesk_fshelp_node) + data->inodesize));
  if (!node) return nullptr;
  node->data = data;
  node->ino = ino;
  node->inode_read = false;
  node->cached_len = 0;
  return node;
}

uint32_t fork_offset(vesk_fshelp_node *node) {
  return node->core().version == 3 ? V3_CORE : V4_CORE;
}

// Bytes of the data fork, cut short where an attribute fork follows. A 512-byte V5 inode leaves
// 512 - 176 = 336 bytes; with forkoff 24 the data fork gets 192, room for 12 extent records. A
// forkoff reaching past the inode is ignored in favour of the whole rest.
uint32_t fork_size(vesk_fshelp_node *node) {
  const uint32_t off = fork_offset(node);
  const uint32_t forkoff = node->core().forkoff;
  const uint32_t rest = node->data->inodesize - off;
  return forkoff && forkoff * 8u < rest ? forkoff * 8u : rest;
}

vesk::bytes data_fork(vesk_fshelp_node *node) {
  return vesk::bytes(node->inode() + fork_offset(node), fork_size(node));
}

// With NREXT64 the 32-bit nextents field is reused for the attribute fork's count, so the data
// fork's count has to come from the 64-bit field.
uint64_t num_extents(vesk_fshelp_node *node) {
  const xfs_dinode &c = node->core();
  if (c.version == 3 && (c.flags2 & DIFLAG2_NREXT64)) return c.big_nextents;
  return c.nextents;
}

// An inode number packs AG number, block within the AG and slot within the block. With agblklog
// 16, inopblog 3, agblocks 50000 and 512-byte inodes, inode 1048707 splits into AG 2, block 16,
// slot 3: linear block 2 * 50000 + 16 = 100016, byte 1536.
vesk_err_t read_inode(xfs_data *data, uint64_t ino, uint8_t *buf) {
  const int shift = data->agblklog + data->inopblog;
  const uint64_t agno = ino >> shift;
  const uint64_t agino = ino & ((1ull << shift) - 1);
  const uint64_t agbno = agino >> data->inopblog;
  const uint32_t in_block = static_cast<uint32_t>(agino & ((1u << data->inopblog) - 1))
                            << data->inodelog;
  const uint64_t block = agno * data->agblocks + agbno;
  // agblocks need not be a power of two, so the bit field can hold block numbers beyond the AG's
  // end. These would land in the next AG if they were not refused here.
  if (agno >= data->agcount || agbno >= data->agblocks || block >= data->dblocks)
    return vesk_error(VESK_ERR_BAD_FS, "invalid XFS inode number %llu",
                      static_cast<unsigned long long>(ino));
  const uint64_t sector = block << (data->blocklog - VESK_DISK_SECTOR_BITS);
  if (vesk_disk_read(data->disk, sector, in_block, data->inodesize, buf)) return vesk_errno;

  const xfs_dinode *c = reinterpret_cast<const xfs_dinode *>(buf);
  // The inode version has to match the volume's, because fork_offset() derives the start of the
  // fork from it. V5 inodes also carry their own number, which exposes a read from the wrong
  // place.
  const bool version_ok = data->v5 ? c->version == 3 : c->version == 1 || c->version == 2;
  if (c->magic != INODE_MAGIC || !version_ok || (c->version == 3 && c->ino != ino))
    return vesk_error(VESK_ERR_BAD_FS, "not a correct XFS inode.\n");
  return VESK_ERR_NONE;
}

// Loads the inode at most once per node. On failure the flag stays false, so a later call tries
// the disk again.
vesk_err_t ensure_inode(vesk_fshelp_node *node) {
  if (node->inode_read) return VESK_ERR_NONE;
  if (read_inode(node->data, node->ino, node->inode())) return vesk_errno;
  node->inode_read = true;
  return VESK_ERR_NONE;
}

// Index of the last of N sorted keys (KEY(i)) that is <= B, or -1.
template <typename Key> int64_t last_not_above(uint64_t n, uint64_t b, Key key) {
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (key(mid) <= b)
      lo = mid + 1;
    else
      hi = mid;
  }
  return static_cast<int64_t>(lo) - 1;
}

// The piece of the file around block B from N packed records at RECS: the
// extent that holds B, or the hole up to the next extent (or to LIMIT).
extent find_extent(const uint8_t *recs, uint64_t n, uint64_t b, uint64_t limit) {
  const int64_t i = last_not_above(n, b, [&](uint64_t k) { return decode_extent(recs + k * 16).off; });
  extent hole{b, 0, 0, false, true};
  const uint64_t next = static_cast<uint64_t>(i + 1) < n ? decode_extent(recs + (i + 1) * 16).off : limit;
  if (i >= 0) {
    const extent e = decode_extent(recs + i * 16);
    // e.off <= b is known from the search, so the subtraction cannot wrap, whereas e.off + e.len
    // need not be compared at all.
    if (b - e.off < e.len) return e;
  }
  // With extents at 0 (length 4) and 10 (length 2), block 6 yields a hole of 10 - 6 = 4 blocks.
  // The length is at least 1, since 0 would mean "nothing cached" in the node.
  hole.len = next > b ? next - b : 1;
  return hole;
}

// Walks the extent B-tree rooted in the inode down to the leaf holding B.
vesk_err_t btree_lookup(vesk_fshelp_node *node, uint64_t b, extent *out) {
  xfs_data *data = node->data;
  const vesk::bytes fork = data_fork(node);
  auto bad = [] { return vesk_error(VESK_ERR_BAD_FS, "not a correct XFS BMAP node.\n"); };
  if (fork.size() < 4) return bad();
  unsigned level = get16(fork.data());
  uint32_t numrecs = get16(fork.data() + 2);
  // The fork has a 4-byte header, then room for maxrecs keys, then as many pointers. The pointers
  // start after the capacity, not after the keys in use: a 336-byte fork holds (336 - 4) / 16 = 20
  // pairs, so they begin at byte 4 + 160 = 164.
  const uint32_t maxrecs = (static_cast<uint32_t>(fork.size()) - 4) / 16;
  if (level == 0 || level > MAX_BTREE_LEVELS || numrecs == 0 || numrecs > maxrecs) return bad();
  const uint8_t *keys = fork.data() + 4;
  const uint8_t *ptrs = keys + maxrecs * 8;

  if (!data->btree_buf) {
    data->btree_buf = static_cast<uint8_t *>(vesk_malloc(data->blocksize));
    if (!data->btree_buf) return vesk_errno;
  }
  const uint32_t hdr = data->v5 ? BMBT3_HDR : BMBT_HDR;
  const uint32_t magic = data->v5 ? BMAP3_MAGIC : BMAP_MAGIC;
  const uint32_t block_maxrecs = (data->blocksize - hdr) / 16;
  uint8_t *blk = data->btree_buf;
  // A leaf knows nothing of its right neighbour, so the next key seen on the way down is kept as
  // the end of a hole after the leaf's last extent. Each level can only narrow it.
  uint64_t limit = ~0ull;  // where the subtree in hand ends
  for (;;) {
    const int64_t i = last_not_above(numrecs, b, [&](uint64_t k) { return get64(keys + k * 8); });
    if (i < 0) {  // before the subtree's first key: a hole up to it
      const uint64_t first = get64(keys);
      *out = extent{b, 0, first > b ? first - b : 1, false, true};
      return VESK_ERR_NONE;
    }
    if (static_cast<uint64_t>(i + 1) < numrecs && get64(keys + (i + 1) * 8) < limit)
      limit = get64(keys + (i + 1) * 8);
    // Take the pointer out before the read below: beneath the root, keys and ptrs point into blk,
    // which that read overwrites.
    const uint64_t fsb = get64(ptrs + i * 8);
    const uint64_t agno = fsb >> data->agblklog;
    const uint64_t agbno = fsb & ((1ull << data->agblklog) - 1);
    if (agno >= data->agcount || agbno >= data->agblocks) return bad();
    const uint64_t sector = (agno * data->agblocks + agbno)
                            << (data->blocklog - VESK_DISK_SECTOR_BITS);
    if (vesk_disk_read(data->disk, sector, 0, data->blocksize, blk)) return vesk_errno;
    // Each child must sit exactly one level below its parent. This check ends the loop even if
    // pointers form a cycle, because level falls on every pass.
    const unsigned child_level = get16(blk + 4);
    numrecs = get16(blk + 6);
    if (get32(blk) != magic || child_level != level - 1 || numrecs == 0 ||
        numrecs > block_maxrecs)
      return bad();
    level = child_level;
    if (level == 0) {
      *out = find_extent(blk + hdr, numrecs, b, limit);
      return VESK_ERR_NONE;
    }
    // Interior blocks use the same capacity rule as the root. For a 4096-byte V5 block it gives
    // (4096 - 72) / 16 = 251 pairs, so the pointers start at 72 + 2008 = 2080.
    keys = blk + hdr;
    ptrs = keys + block_maxrecs * 8;
  }
}

// Finds the extent or hole around file block B and keeps it in the node;
// false with the error set on failure.
bool lookup(vesk_fshelp_node *node, uint64_t b) {
  // An empty cache has cached_len 0 and must be tested first, as cached_off is then unset. The
  // last test subtracts instead of adding, so a hole reaching to the end of the number range
  // cannot overflow it.
  if (node->cached_len && b >= node->cached_off && b - node->cached_off < node->cached_len)
    return true;
  xfs_data *data = node->data;
  extent e{};
  const int format = node->core().format;
  if (format == FORMAT_EXTENTS) {
    const vesk::bytes fork = data_fork(node);
    const uint64_t n = num_extents(node);
    // In this format the records must fit in the fork; comparing with the capacity, rather than
    // multiplying n by 16, keeps a huge count from wrapping.
    if (n > fork.size() / 16) {
      vesk_error(VESK_ERR_BAD_FS, "invalid XFS extent count");
      return false;
    }
    e = find_extent(fork.data(), n, b, ~0ull);
  } else if (format == FORMAT_BTREE) {
    if (btree_lookup(node, b, &e)) return false;
  } else {
    vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET, "xfs does not support inode format %d yet", format);
    return false;
  }

  node->cached_off = e.off;
  node->cached_len = e.len;
  node->cached_blk = 0;
  if (!e.hole) {
    // Extent blocks are AG-relative numbers and become linear ones here. With agblklog 16 and
    // agblocks 50000, (3 << 16) + 20 is block 3 * 50000 + 20 = 150020, not 196628.
    const uint64_t agno = e.blk >> data->agblklog;
    const uint64_t agbno = e.blk & ((1ull << data->agblklog) - 1);
    const uint64_t linear = agno * data->agblocks + agbno;
    // The whole extent has to fit in its AG and in the volume, as map_block() later adds offsets
    // to its start without checking again. The remaining space is computed by subtraction, after
    // the start itself has passed, so nothing wraps.
    if (agno >= data->agcount || agbno >= data->agblocks || e.len > data->agblocks - agbno ||
        linear >= data->dblocks || e.len > data->dblocks - linear) {
      // The fields were already overwritten, so the cache is emptied; otherwise the next lookup
      // would accept the rejected extent.
      node->cached_len = 0;
      vesk_error(VESK_ERR_BAD_FS, "invalid XFS extent");
      return false;
    }
    // Unwritten (preallocated) extents hold no data yet: they read as zeros.
    node->cached_blk = e.unwritten ? 0 : linear;
  }
  return true;
}

// The linear block (from the start of the volume) holding file block B;
// 0 for a hole. Errors through vesk_errno.
vesk_disk_addr_t map_block(vesk_fshelp_node *node, vesk_disk_addr_t b) {
  if (!lookup(node, b)) return 0;
  return node->cached_blk ? node->cached_blk + (b - node->cached_off) : 0;
}

// Needs an inode that is already loaded, since format, flags and size come from core(). xfs_open()
// and read_symlink() see to that.
vesk_ssize_t read_data(vesk_fshelp_node *node, vesk_disk_read_hook_t hook, vesk_off_t pos,
                       vesk_size_t len, char *buf) {
  xfs_data *data = node->data;
  const int format = node->core().format;
  if (format != FORMAT_EXTENTS && format != FORMAT_BTREE) {
    vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET, "xfs does not support inode format %d yet", format);
    return -1;
  }
  // Extents of realtime files count blocks on a separate realtime device, so mapping them onto
  // this disk would return unrelated data.
  if (node->core().flags & DIFLAG_REALTIME) {
    vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET, "xfs does not support realtime files yet");
    return -1;
  }
  return vesk_fshelp_read_file(data->disk, node, hook, pos, len, buf, map_block,
                               node->core().size, data->blocklog - VESK_DISK_SECTOR_BITS);
}

int type_of_mode(uint16_t mode) {
  switch (mode & 0xf000) {
    case 0x4000:
      return VESK_FSHELP_TYPE_DIRECTORY;
    case 0xa000:
      return VESK_FSHELP_TYPE_SYMLINK;
    case 0x8000:
      return VESK_FSHELP_TYPE_REGULAR;
    default:
      return VESK_FSHELP_TYPE_UNKNOWN;
  }
}

// Codes other than these three give UNKNOWN, which makes report() look at the inode's mode
// instead; device files and sockets therefore cost an inode read.
int type_of_ftype(uint8_t ftype) {
  switch (ftype) {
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

// Hands one entry to HOOK: a fresh node, its type from the file-type byte
// when the volume keeps one, else from the inode, read at once.
// 1: the hook stopped; 0: go on; -1: error.
int report(xfs_data *data, const char *name, uint64_t ino, int ftype,
           vesk_fshelp_dir_hook_t hook) {
  vesk_fshelp_node *node = new_node(data, ino);
  if (!node) return -1;
  int type = ftype >= 0 ? type_of_ftype(static_cast<uint8_t>(ftype)) : VESK_FSHELP_TYPE_UNKNOWN;
  if (type == VESK_FSHELP_TYPE_UNKNOWN) {
    if (ensure_inode(node)) {
      vesk_free(node);
      return -1;
    }
    type = type_of_mode(node->core().mode);
  }
  if (data->case_insensitive) type |= VESK_FSHELP_FLAG_CASE_INSENSITIVE;
  return hook(name, type, node) ? 1 : 0;
}

// Lists a directory kept in the inode: entry count, a flag byte for wide inode numbers, the
// parent's number, then packed entries. Damage ends the listing with 0 and the reason in
// vesk_errno, because the return value tells the caller just whether the hook stopped.
int iterate_short_form(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  xfs_data *data = dir->data;
  vesk::bytes fork = data_fork(dir);
  if (dir->core().size < fork.size()) fork = fork.subspan(0, static_cast<size_t>(dir->core().size));
  auto bad = [] {
    vesk_error(VESK_ERR_BAD_FS, "invalid XFS short-form directory");
    return 0;
  };
  if (fork.size() < 2) return bad();
  const unsigned count = fork[0];
  // One inode number too large for 32 bits switches all of them in the directory, the parent's
  // included, to 8 bytes.
  const unsigned inosize = fork[1] ? 8 : 4;
  auto ino_at = [&](size_t off) {
    return inosize == 8 ? get64(fork.data() + off) : get32(fork.data() + off);
  };
  if (!fork.contains(2, inosize)) return bad();
  const uint64_t parent = ino_at(2);

  // Short form does not store "." and "..", so they are made up from the node and the parent
  // field. Block directories hold both as ordinary entries.
  int r = report(data, ".", dir->ino, 2, hook);
  if (r == 0) r = report(data, "..", parent, 2, hook);
  size_t pos = 2 + inosize;
  const unsigned extra = data->ftype ? 1 : 0;
  for (unsigned i = 0; r == 0 && i < count; i++) {
    if (!fork.contains(pos, 3)) return bad();
    const unsigned namelen = fork[pos];
    // Three bytes (name length and a 2-byte offset), the name, the optional type byte, then the
    // inode number. "boot" with a type byte and 4-byte numbers takes 3 + 4 + 1 + 4 = 12, so
    // entries at 6 and 18 follow each other.
    const size_t entry = 3 + namelen + extra + inosize;
    if (namelen == 0 || !fork.contains(pos, entry)) return bad();
    char name[256];
    vesk_memcpy(name, fork.data() + pos + 3, namelen);
    name[namelen] = '\0';
    const int ftype = data->ftype ? fork[pos + 3 + namelen] : -1;
    r = report(data, name, ino_at(pos + 3 + namelen + extra), ftype, hook);
    pos += entry;
  }
  return r > 0 ? 1 : 0;
}

// Lists the entries of one directory block. 1: stopped; 0: go on; -1: error.
int iterate_dir_block(xfs_data *data, const uint8_t *blk, vesk_fshelp_dir_hook_t hook) {
  const uint32_t size = data->dirblksize;
  const uint32_t magic = get32(blk);
  const uint32_t hdr = data->v5 ? DIR3_HDR : DIR_HDR;
  uint32_t end = size;
  if (magic == (data->v5 ? DIR3_BLOCK_MAGIC : DIR_BLOCK_MAGIC)) {
    // A single-block directory keeps its hash leaves and their count at the end.
    const uint32_t count = get32(blk + size - 8);
    // Bounding count first keeps count * 8 from overflowing and end from falling below the header.
    // In a 4096-byte block, 10 leaves give end = 4096 - 8 - 80 = 4008.
    if (count > (size - hdr - 8) / 8) {
      vesk_error(VESK_ERR_BAD_FS, "invalid XFS directory block");
      return -1;
    }
    end = size - 8 - count * 8;
  } else if (magic != (data->v5 ? DIR3_DATA_MAGIC : DIR_DATA_MAGIC)) {
    vesk_error(VESK_ERR_BAD_FS, "not a correct XFS directory block");
    return -1;
  }

  const unsigned extra = data->ftype ? 1 : 0;
  uint32_t pos = hdr;
  while (end - pos >= 8) {
    const uint8_t *e = blk + pos;
    // The tag 0xffff stands where an inode number's top bits would be and marks unused space,
    // whose length follows. A length of 0 would stall the loop, hence the lower bound.
    if (get16(e) == 0xffff) {
      const uint32_t len = get16(e + 2);
      if (len < 8 || len % 8 || len > end - pos) {
        vesk_error(VESK_ERR_BAD_FS, "invalid XFS free directory entry");
        return -1;
      }
      pos += len;
      continue;
    }
    const unsigned namelen = e[8];
    // Inode number, name length, name, optional type byte and a 2-byte tag, rounded up to 8.
    // "vmlinuz" with a type byte needs 8 + 1 + 7 + 1 + 2 = 19, so the entry takes 24 bytes;
    // without the rounding the next entry would be read from the padding.
    const uint32_t len = (8 + 1 + namelen + extra + 2 + 7) & ~7u;
    if (namelen == 0 || len > end - pos) {
      vesk_error(VESK_ERR_BAD_FS, "invalid XFS directory entry");
      return -1;
    }
    char name[256];
    vesk_memcpy(name, e + 9, namelen);
    name[namelen] = '\0';
    const int ftype = data->ftype ? e[9 + namelen] : -1;
    if (int r = report(data, name, get64(e), ftype, hook)) return r;
    pos += len;
  }
  return 0;
}

// Callback for the path walker. It returns 1 if the hook stopped and 0 otherwise, errors included;
// those are left in vesk_errno.
int iterate_dir(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  if (ensure_inode(dir)) return 0;
  xfs_data *data = dir->data;
  const int format = dir->core().format;
  if (format == FORMAT_LOCAL) return iterate_short_form(dir, hook);
  if (format != FORMAT_EXTENTS && format != FORMAT_BTREE) {
    vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET, "xfs does not support inode format %d yet", format);
    return 0;
  }

  uint8_t *blk = static_cast<uint8_t *>(vesk_malloc(data->dirblksize));
  if (!blk) return 0;
  // The size covers the data blocks; the hash and free-space blocks lie
  // beyond them, from 32 GiB on.
  uint64_t size = dir->core().size;
  if (size > DIR_DATA_SPACE) size = DIR_DATA_SPACE;
  // Counts directory blocks, which may span several filesystem blocks, rounding up; i below is in
  // the same unit and is shifted by dirblklog to get a file block.
  const uint64_t blocks = (size + data->dirblksize - 1) >> (data->blocklog + data->dirblklog);
  int r = 0;
  for (uint64_t i = 0; r == 0 && i < blocks; i++) {
    // Data blocks freed from the middle of a directory leave holes.
    if (!lookup(dir, i << data->dirblklog)) break;
    if (!dir->cached_blk) {
      // Jumps over the whole hole instead of probing each block in it. With dirblklog 1 and a hole
      // over file blocks 4 to 9, i is 2, end is 10 and next is 5; i becomes 4 and the loop's
      // increment makes it 5.
      const uint64_t end = dir->cached_off + dir->cached_len;
      const uint64_t next =
          (end >> data->dirblklog) + ((end & ((1u << data->dirblklog) - 1)) ? 1 : 0);
      if (next > i + 1) i = next - 1;
      continue;
    }
    const vesk_ssize_t got = vesk_fshelp_read_file(
        data->disk, dir, nullptr, i * data->dirblksize, data->dirblksize,
        reinterpret_cast<char *>(blk), map_block, dir->core().size,
        data->blocklog - VESK_DISK_SECTOR_BITS);
    if (got != static_cast<vesk_ssize_t>(data->dirblksize)) break;
    r = iterate_dir_block(data, blk, hook);
  }
  vesk_free(blk);
  return r > 0 ? 1 : 0;
}

// Returns a NUL-terminated target that the caller has to free, or null with the error set. The
// link text sits in the inode, in plain blocks (V4) or in blocks with headers (V5).
char *read_symlink(vesk_fshelp_node *node) {
  if (ensure_inode(node)) return nullptr;
  xfs_data *data = node->data;
  const uint64_t size = node->core().size;
  if (size == 0 || size > SYMLINK_MAXLEN) {
    vesk_error(VESK_ERR_BAD_FS, "invalid XFS symlink");
    return nullptr;
  }
  char *target = static_cast<char *>(vesk_malloc(static_cast<vesk_size_t>(size) + 1));
  if (!target) return nullptr;
  const uint32_t len = static_cast<uint32_t>(size);
  // Pass null when a failed call has already set the error, so that its more precise message is
  // kept.
  auto fail = [&](const char *why) -> char * {
    if (why) vesk_error(VESK_ERR_BAD_FS, "%s", why);
    vesk_free(target);
    return nullptr;
  };

  const int format = node->core().format;
  if (format == FORMAT_LOCAL) {
    const vesk::bytes fork = data_fork(node);
    if (len > fork.size()) return fail("invalid XFS symlink");
    vesk_memcpy(target, fork.data(), len);
  } else if (format != FORMAT_EXTENTS) {
    return fail("invalid XFS symlink");
  } else if (!data->v5) {
    if (read_data(node, nullptr, 0, len, target) != static_cast<vesk_ssize_t>(len)) return fail(nullptr);
  } else {
    // V5 puts a header before the target's piece in each block.
    uint8_t *blk = static_cast<uint8_t *>(vesk_malloc(data->blocksize));
    if (!blk) return fail(nullptr);
    uint32_t done = 0;
    for (uint64_t b = 0; done < len; b++) {
      const vesk_disk_addr_t lin = map_block(node, b);
      // A zero from map_block() is an error or a hole, and neither is valid in a link. Since
      // vesk_errno is tested directly, an error still pending from before the call would also end
      // the loop.
      if (vesk_errno || !lin ||
          vesk_disk_read(data->disk, lin << (data->blocklog - VESK_DISK_SECTOR_BITS), 0,
                         data->blocksize, blk)) {
        vesk_free(blk);
        return fail(vesk_errno ? nullptr : "invalid XFS symlink");
      }
      // mkfs.xfs -p writes the bare target, without the header.
      const uint32_t hdr = get32(blk) == SYMLINK3_MAGIC ? SYMLINK3_HDR : 0;
      // With 1024-byte blocks and headers, each block carries up to 968 bytes: a 1000-byte target
      // comes as 968 and then 32. The last piece is cut to what remains, so the copy stays within
      // target.
      uint32_t piece = data->blocksize - hdr;
      if (piece > len - done) piece = len - done;
      vesk_memcpy(target + done, blk + hdr, piece);
      done += piece;
    }
    vesk_free(blk);
  }
  target[len] = '\0';
  return target;
}

xfs_data *mount(vesk_disk *disk) {
  // Zeroed so that an early failure gives unmount() null rather than stray pointers, and so that
  // btree_lookup() can tell that its buffer does not exist yet.
  xfs_data *data = static_cast<xfs_data *>(vesk_zalloc(sizeof(xfs_data)));
  if (!data) return nullptr;
  auto fail = [&]() -> xfs_data * {
    unmount(data);
    return nullptr;
  };
  auto not_xfs = [&]() -> xfs_data * {
    vesk_error(VESK_ERR_BAD_FS, "not a xfs filesystem");
    return fail();
  };

  if (vesk_disk_read(disk, 0, 0, sizeof(xfs_sb), &data->sb)) {
    // A disk too short to hold a superblock is reported as a different filesystem, not as a read
    // error.
    if (vesk_errno == VESK_ERR_OUT_OF_RANGE) {
      vesk_error(VESK_ERR_BAD_FS, "not an xfs filesystem");
    }
    return fail();
  }
  const xfs_sb &sb = data->sb;
  if (sb.magic != SB_MAGIC) return not_xfs();

  const unsigned version = sb.versionnum & 0xf;
  data->v5 = version == 5;
  if (version != 4 && version != 5) return not_xfs();
  if (version == 4 && !(sb.versionnum & VERSION_DIRV2)) {
    vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET, "xfs does not support version 1 directories yet");
    return fail();
  }
  // An unknown incompatible bit means that the layout may differ in ways this code would misread,
  // so the mount is refused. A new bit may join INCOMPAT_KNOWN once its effect on the structures
  // read here has been handled.
  if (data->v5 && (sb.features_incompat & ~INCOMPAT_KNOWN)) {
    vesk_error(VESK_ERR_NOT_IMPLEMENTED_YET, "xfs does not support features 0x%x yet",
               sb.features_incompat & ~INCOMPAT_KNOWN);
    return fail();
  }
  data->ftype = data->v5 ? (sb.features_incompat & INCOMPAT_FTYPE) != 0
                         : (sb.versionnum & VERSION_MOREBITS) && (sb.features2 & VERSION2_FTYPE);
  data->case_insensitive = (sb.versionnum & VERSION_BORG) != 0;

  // The geometry must agree with itself, or inode and block numbers would
  // point elsewhere.
  data->blocklog = sb.blocklog;
  data->blocksize = sb.blocksize;
  data->inodelog = sb.inodelog;
  data->inodesize = sb.inodesize;
  data->inopblog = sb.inopblog;
  data->agblklog = sb.agblklog;
  data->agblocks = sb.agblocks;
  data->agcount = sb.agcount;
  data->dblocks = sb.dblocks;
  data->dirblklog = sb.dirblklog;
  const uint32_t core = data->v5 ? V3_CORE : V4_CORE;
  // The order matters: each logarithm is range-checked before it is used as a shift count. The
  // redundant fields must agree, for example 4096-byte blocks and 512-byte inodes need inopblog 12
  // - 9 = 3 and inopblock 8. Directory blocks are capped at 64 KiB, which bounds the buffer in
  // iterate_dir().
  if (data->blocklog < 9 || data->blocklog > 16 || data->blocksize != 1u << data->blocklog ||
      data->inodelog < 8 || data->inodelog > 11 || data->inodesize != 1u << data->inodelog ||
      data->inodesize < core + 16 || data->inodelog > data->blocklog ||
      data->inopblog != data->blocklog - data->inodelog ||
      sb.inopblock != 1u << data->inopblog || data->agblklog > 31 || data->agblocks == 0 ||
      data->agblocks > 1u << data->agblklog || data->agcount == 0 ||
      data->blocklog + data->dirblklog > 16)
    return not_xfs();
  data->dirblksize = data->blocksize << data->dirblklog;
  // Must be set before the root inode is loaded, because read_inode() reads through data->disk.
  data->disk = disk;

  data->root = new_node(data, sb.rootino);
  if (!data->root) return fail();
  if (ensure_inode(data->root)) return fail();
  return data;
}

vesk_err_t find(xfs_data *data, const char *path, vesk_fshelp_node **found, int type) {
  return vesk_fshelp_find_file(path, data->root, found, iterate_dir, read_symlink, type);
}

vesk_err_t xfs_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  xfs_data *data = mount(device->disk);
  // free_node goes along so that the lister can dispose of the nodes report() creates; the root
  // belongs to the mount.
  if (data) (void)vesk::fshelp_list(path, data->root, iterate_dir, read_symlink, free_node, hook);
  unmount(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t xfs_open(vesk_file *file, const char *name) {
  mod_ref();
  xfs_data *data = mount(file->device->disk);
  if (data) {
    vesk_fshelp_node *node = nullptr;
    if (find(data, name, &node, VESK_FSHELP_TYPE_REGULAR) == VESK_ERR_NONE) {
      // The lookup may have taken the type from the directory entry alone, leaving the inode
      // unread, and both the size here and later reads depend on it.
      if (ensure_inode(node) == VESK_ERR_NONE) {
        file->data = node;
        file->size = node->core().size;
        file->offset = 0;
        // Leaves without unmounting or dropping the module reference: both now belong to the open
        // file, and xfs_close() releases them.
        return VESK_ERR_NONE;
      }
      // The root is freed by unmount(), so freeing it here as well would be a double free.
      if (node != data->root) free_node(node);
    }
  }
  unmount(data);
  mod_unref();
  return vesk_errno;
}

vesk_ssize_t xfs_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *node = static_cast<vesk_fshelp_node *>(file->data);
  return read_data(node, file->read_hook, file->offset, len, buf);
}

vesk_err_t xfs_close(vesk_file *file) {
  auto *node = static_cast<vesk_fshelp_node *>(file->data);
  // Fetch the mount before freeing the node, which holds the pointer to it.
  xfs_data *data = node->data;
  free_node(node);
  unmount(data);
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

vesk_err_t xfs_label(vesk_device *device, char **label) {
  *label = nullptr;
  mod_ref();
  xfs_data *data = mount(device->disk);
  if (data) {
    // A label that fills all 12 bytes has no terminating NUL, so the scan is bounded by the
    // field's size and the copy takes an explicit length.
    vesk_size_t n = 0;
    while (n < sizeof(data->sb.fname) && data->sb.fname[n]) n++;
    *label = vesk_strndup(data->sb.fname, n);
  }
  unmount(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t xfs_uuid(vesk_device *device, char **uuid) {
  *uuid = nullptr;
  mod_ref();
  xfs_data *data = mount(device->disk);
  if (data) {
    const uint8_t *u = data->sb.uuid;
    // Reads the UUID as eight big-endian words, so the text follows the byte order on disk: bytes
    // 12 34 56 78 print as "12345678".
    auto w = [&](int i) { return static_cast<unsigned>(get16(u + 2 * i)); };
    *uuid = vesk_xasprintf("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", w(0), w(1), w(2), w(3), w(4),
                           w(5), w(6), w(7));
  }
  unmount(data);
  mod_unref();
  return vesk_errno;
}

vesk_fs xfs_fs = {
    .name = "xfs",
    .dir = xfs_dir,
    .open = xfs_open,
    .read = xfs_read,
    .close = xfs_close,
    .label = xfs_label,
    .uuid = xfs_uuid,
    .mtime = nullptr,
    .next = nullptr,
};

}  // namespace

VESK_MOD_INIT(xfs) {
  // Set before registering, so that an operation called right afterwards can already take its
  // module reference.
  my_mod = mod;
  vesk_fs_register(&xfs_fs);
}

VESK_MOD_FINI(xfs) { vesk_fs_unregister(&xfs_fs); }
