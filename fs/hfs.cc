// Read-only HFS (Mac OS Standard). Names are Mac Roman bytes, passed
// through as they are, and compare case-insensitively in the catalog's
// collation order; the driver walks paths itself through catalog lookups.
// A volume that wraps an HFS+ one is left to the HFS+ driver.
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/hfs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "hfs_btree.h"

using vesk::be16;
using vesk::be32;

namespace {

constexpr uint16_t SIG_HFS = 0x4244;      // "BD"
constexpr uint16_t SIG_HFSPLUS = 0x482b;  // "H+"
constexpr uint32_t ID_ROOT_PARENT = 1;
constexpr uint32_t ID_EXTENTS_FILE = 3;
constexpr uint32_t ID_CATALOG_FILE = 4;
constexpr uint8_t REC_DIR = 1;
constexpr uint8_t REC_FILE = 2;
constexpr uint8_t FORK_DATA = 0x00;
constexpr unsigned MAX_NAME = 31;
constexpr unsigned FILE_RECORD_SIZE = 102;

struct extent {
  be16 start;
  be16 count;
};
typedef extent extent_record[3];
static_assert(sizeof(extent_record) == 12);

struct mdb {
  be16 signature;
  be32 create_date;
  be32 modify_date;
  be16 attributes;
  be16 file_count;
  be16 bitmap_start;
  be16 alloc_ptr;
  be16 num_blocks;
  be32 block_size;  // 20
  be32 clump_size;
  be16 first_block;  // 28, in 512-byte sectors
  be32 next_id;
  be16 free_blocks;
  uint8_t name[28];  // 36
  be32 backup_date;
  be16 seq_num;
  be32 write_count;
  be32 extents_clump;
  be32 catalog_clump;
  be16 root_dirs;
  be32 files;
  be32 dirs;
  be32 finder_info[8];
  be16 embed_signature;  // 124
  extent embed_extent;
  be32 extents_size;  // 130
  extent_record extents_extents;  // 134
  be32 catalog_size;  // 146
  extent_record catalog_extents;  // 150
};
static_assert(sizeof(mdb) == 162);
static_assert(__builtin_offsetof(mdb, block_size) == 20);
static_assert(__builtin_offsetof(mdb, name) == 36);
static_assert(__builtin_offsetof(mdb, embed_signature) == 124);
static_assert(__builtin_offsetof(mdb, catalog_extents) == 150);

// The catalog's collation order of Mac Roman bytes (case-insensitive).
constexpr uint8_t COLLATION[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2E, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
    0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x51, 0x52, 0x54, 0x55, 0x5A, 0x5B, 0x5C, 0x5D, 0x62, 0x63, 0x64, 0x65, 0x66, 0x68,
    0x71, 0x72, 0x73, 0x74, 0x76, 0x77, 0x7C, 0x7D, 0x7E, 0x7F, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86,
    0x4D, 0x47, 0x51, 0x52, 0x54, 0x55, 0x5A, 0x5B, 0x5C, 0x5D, 0x62, 0x63, 0x64, 0x65, 0x66, 0x68,
    0x71, 0x72, 0x73, 0x74, 0x76, 0x77, 0x7C, 0x7D, 0x7E, 0x7F, 0x81, 0x87, 0x88, 0x89, 0x8A, 0x8B,
    0x49, 0x4B, 0x53, 0x56, 0x67, 0x69, 0x78, 0x4E, 0x48, 0x4F, 0x49, 0x4A, 0x4B, 0x53, 0x56, 0x57,
    0x58, 0x59, 0x5E, 0x5F, 0x60, 0x61, 0x67, 0x6D, 0x6E, 0x6F, 0x69, 0x6A, 0x79, 0x7A, 0x7B, 0x78,
    0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x75, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x4C, 0x6B,
    0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0x50, 0x70, 0xA4, 0x4C, 0x6B,
    0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0x25, 0x26, 0xAC, 0x20, 0x48, 0x4A, 0x6A, 0x6C, 0x6C,
    0xAD, 0xAE, 0x23, 0x24, 0x2C, 0x2D, 0xAF, 0xB0, 0x80, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
    0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
};

// A fork: where its first blocks are, whose it is, how long it is.
struct fork {
  extent_record extents;
  uint32_t id;
  uint32_t size;
};

struct hfs_data {
  mdb sb;
  uint32_t block_size;
  hfs_btree::tree extents_tree;
  hfs_btree::tree catalog_tree;
  fork extents_file;
  fork catalog_file;
  uint32_t root_id;
  vesk_disk *disk;
  fork file;  // the open file
  // The overflow record a read of the open file last needed, so that a
  // sequential read does not look it up again for every block.
  bool have_cached;
  uint32_t cached_start;
  extent_record cached;
};

vesk_dl *my_mod;

void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

uint32_t be32_at(vesk::bytes b, size_t off) {
  be32 v;
  return b.read(off, v) ? v.get() : 0;
}

// Catalog order: parent ID, then the names through the collation table,
// then their lengths.
int compare_catalog(vesk::bytes key, uint32_t parent, const uint8_t *name, unsigned len) {
  const uint32_t kparent = be32_at(key, 1);
  if (key.size() < 6) return -1;
  if (kparent != parent) return kparent < parent ? -1 : 1;
  unsigned klen = key[5];
  if (klen > key.size() - 6) klen = static_cast<unsigned>(key.size() - 6);
  const unsigned n = klen < len ? klen : len;
  for (unsigned i = 0; i < n; i++) {
    const uint8_t a = COLLATION[key[6 + i]], b = COLLATION[name[i]];
    if (a != b) return a < b ? -1 : 1;
  }
  if (klen != len) return klen < len ? -1 : 1;
  return 0;
}

// Extents order: file ID, fork type, start block.
int compare_extents(vesk::bytes key, uint32_t id, uint16_t start) {
  if (key.size() < 7) return -1;
  const uint32_t kid = be32_at(key, 1);
  if (kid != id) return kid < id ? -1 : 1;
  if (key[0] != FORK_DATA) return key[0] < FORK_DATA ? -1 : 1;
  const uint16_t kstart = static_cast<uint16_t>(key[5] << 8 | key[6]);
  if (kstart != start) return kstart < start ? -1 : 1;
  return 0;
}

// Copies the data of the record found by COMPARE into OUT (at most SIZE
// bytes, the rest zeroed). 1: found; 0: not there; -1: error.
int lookup(hfs_data *data, const hfs_btree::tree &t, hfs_btree::compare_t compare, void *out,
           size_t size) {
  uint8_t *buf = static_cast<uint8_t *>(vesk_malloc(t.node_size));
  if (!buf) return -1;
  unsigned index;
  int r = hfs_btree::search(t, buf, compare, &index);
  if (r == 1) {
    vesk::bytes key, rec;
    hfs_btree::node(t, buf).record(index, &key, &rec, false);
    vesk_memset(out, 0, size);
    __builtin_memcpy(out, rec.data(), rec.size() < size ? rec.size() : size);
  }
  vesk_free(buf);
  return r;
}

// The sector of block N of fork F and the number of blocks that follow it
// in the same extent (*RUN); false with the error set.
bool map_block(hfs_data *data, fork *f, uint32_t n, uint64_t *sector, uint32_t *run) {
  extent_record rec;
  uint32_t start = 0;
  const bool cache = f == &data->file;
  if (cache && data->have_cached && n >= data->cached_start) {
    __builtin_memcpy(rec, data->cached, sizeof rec);
    start = data->cached_start;
  } else {
    __builtin_memcpy(rec, f->extents, sizeof rec);
  }
  for (;;) {
    uint32_t pos = start;
    for (const extent &e : rec) {
      if (n < pos + e.count) {
        *sector = data->sb.first_block +
                  static_cast<uint64_t>(e.start + (n - pos)) * (data->block_size >> 9);
        *run = pos + e.count - n;
        return true;
      }
      pos += e.count;
    }
    // The extents file keeps no overflow of its own; a record that covers
    // nothing, or a start beyond 16 bits, could never lead on.
    if (f->id == ID_EXTENTS_FILE || pos == start || pos > 0xffff) break;
    const uint32_t id = f->id;
    int r = lookup(data, data->extents_tree, [&](vesk::bytes key) {
      return compare_extents(key, id, static_cast<uint16_t>(pos));
    }, rec, sizeof rec);
    if (r < 0) return false;
    if (r == 0) break;
    start = pos;
    if (cache) {
      __builtin_memcpy(data->cached, rec, sizeof rec);
      data->cached_start = start;
      data->have_cached = true;
    }
  }
  vesk_error(VESK_ERR_READ_ERROR, "no extent of file %u holds its block %u", f->id, n);
  return false;
}

// Reads LEN bytes at OFFSET of fork F, one disk read per extent piece.
bool read_fork(hfs_data *data, fork *f, uint64_t offset, vesk_size_t len, char *buf,
               vesk_disk_read_hook_t hook) {
  while (len > 0) {
    uint32_t in;
    const uint64_t block = vesk_divmod64(offset, data->block_size, &in);
    uint64_t sector;
    uint32_t run;
    if (block > 0xffffffffu || !map_block(data, f, static_cast<uint32_t>(block), &sector, &run)) {
      if (!vesk_errno) vesk_error(VESK_ERR_READ_ERROR, "read beyond the file's extents");
      return false;
    }
    const uint64_t avail = static_cast<uint64_t>(run) * data->block_size - in;
    const vesk_size_t piece = avail < len ? static_cast<vesk_size_t>(avail) : len;
    data->disk->read_hook = hook;
    vesk_err_t err = vesk_disk_read(data->disk, sector, in, piece, buf);
    data->disk->read_hook = nullptr;
    if (err) return false;
    buf += piece;
    offset += piece;
    len -= piece;
  }
  return true;
}

vesk_err_t read_node(hfs_data *data, fork *f, const hfs_btree::tree &t, uint32_t n, uint8_t *buf) {
  if (!read_fork(data, f, static_cast<uint64_t>(n) * t.node_size, t.node_size,
                 reinterpret_cast<char *>(buf), nullptr))
    return vesk_errno ? vesk_errno : VESK_ERR_READ_ERROR;
  return VESK_ERR_NONE;
}

vesk_err_t read_catalog_node(void *ctx, uint32_t n, uint8_t *buf) {
  hfs_data *data = static_cast<hfs_data *>(ctx);
  return read_node(data, &data->catalog_file, data->catalog_tree, n, buf);
}

vesk_err_t read_extents_node(void *ctx, uint32_t n, uint8_t *buf) {
  hfs_data *data = static_cast<hfs_data *>(ctx);
  return read_node(data, &data->extents_file, data->extents_tree, n, buf);
}

bool open_tree(hfs_data *data, fork *f, const extent_record &ext, uint32_t id, uint32_t size,
               hfs_btree::tree *t) {
  __builtin_memcpy(f->extents, ext, sizeof f->extents);
  f->id = id;
  f->size = size;
  uint8_t head[120];
  if (!read_fork(data, f, 0, sizeof head, reinterpret_cast<char *>(head), nullptr)) return false;
  hfs_btree::parse_header(vesk::bytes(head, sizeof head), &t->root, &t->node_size);
  if (!hfs_btree::good_node_size(t->node_size)) {
    vesk_error(VESK_ERR_BAD_FS, "not an HFS filesystem");
    return false;
  }
  t->total_nodes = size / t->node_size;
  t->key_length_size = 1;
  t->pad_index_keys = true;
  t->read_node = id == ID_CATALOG_FILE ? read_catalog_node : read_extents_node;
  t->ctx = data;
  return true;
}

void free_data(hfs_data *data) { vesk_free(data); }

hfs_data *mount(vesk_disk *disk) {
  hfs_data *data = static_cast<hfs_data *>(vesk_zalloc(sizeof *data));
  if (!data) return nullptr;
  auto fail = [&]() -> hfs_data * {
    if (vesk_errno == VESK_ERR_OUT_OF_RANGE) vesk_error(VESK_ERR_BAD_FS, "not a hfs filesystem");
    free_data(data);
    return nullptr;
  };
  // Until the trees are found this may be any other filesystem: whatever
  // fails says so, and the next driver is asked.
  auto not_hfs = [&]() -> hfs_data * {
    if (vesk_errno != VESK_ERR_OUT_OF_MEMORY) vesk_error(VESK_ERR_BAD_FS, "not an HFS filesystem");
    return fail();
  };
  data->disk = disk;
  if (vesk_disk_read(disk, 2, 0, sizeof data->sb, &data->sb)) return fail();
  if (data->sb.signature != SIG_HFS) {
    vesk_error(VESK_ERR_BAD_FS, "not an HFS filesystem");
    return fail();
  }
  if (data->sb.embed_signature == SIG_HFSPLUS) {
    vesk_error(VESK_ERR_BAD_FS, "embedded HFS+ filesystem");
    return fail();
  }
  data->block_size = data->sb.block_size;
  if (data->block_size == 0 || (data->block_size & 511)) {
    vesk_error(VESK_ERR_BAD_FS, "not an HFS filesystem");
    return fail();
  }
  if (!open_tree(data, &data->extents_file, data->sb.extents_extents, ID_EXTENTS_FILE,
                 data->sb.extents_size, &data->extents_tree) ||
      !open_tree(data, &data->catalog_file, data->sb.catalog_extents, ID_CATALOG_FILE,
                 data->sb.catalog_size, &data->catalog_tree))
    return not_hfs();

  unsigned nlen = data->sb.name[0];
  if (nlen > 27) nlen = 27;
  uint8_t dir[FILE_RECORD_SIZE];
  int r = lookup(data, data->catalog_tree, [&](vesk::bytes key) {
    return compare_catalog(key, ID_ROOT_PARENT, data->sb.name + 1, nlen);
  }, dir, sizeof dir);
  if (r < 0) return fail();
  if (r == 0 || dir[0] != REC_DIR) {
    vesk_error(VESK_ERR_BAD_FS, "can not find the hfs root directory");
    return fail();
  }
  data->root_id = be32_at(vesk::bytes(dir, sizeof dir), 6);
  return data;
}

// Walks PATH; REC gets the catalog record found (the root's is a
// directory record of its own ID). False with the error set.
bool find(hfs_data *data, const char *path, uint8_t rec[FILE_RECORD_SIZE]) {
  if (path[0] != '/') {
    vesk_error(VESK_ERR_BAD_FILENAME, "bad filename");
    return false;
  }
  vesk_memset(rec, 0, FILE_RECORD_SIZE);
  rec[0] = REC_DIR;
  vesk::be32 root;
  root.set(data->root_id);
  __builtin_memcpy(rec + 6, &root, 4);
  const char *p = path;
  for (;;) {
    while (*p == '/') p++;
    if (!*p) return true;
    const char *end = p;
    while (*end && *end != '/') end++;
    if (rec[0] != REC_DIR) {
      vesk_error(VESK_ERR_BAD_FILE_TYPE, "not a directory");
      return false;
    }
    const uint32_t parent = be32_at(vesk::bytes(rec, FILE_RECORD_SIZE), 6);
    const unsigned len = static_cast<unsigned>(end - p);
    int r = 0;
    if (len <= MAX_NAME) {
      const uint8_t *name = reinterpret_cast<const uint8_t *>(p);
      r = lookup(data, data->catalog_tree, [&](vesk::bytes key) {
        return compare_catalog(key, parent, name, len);
      }, rec, FILE_RECORD_SIZE);
    }
    if (r < 0) return false;
    if (r == 0 || (rec[0] != REC_DIR && rec[0] != REC_FILE)) {
      vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
      return false;
    }
    p = end;
  }
}

// Lists directory ID; 1 when the hook stopped it.
int iterate_dir(hfs_data *data, uint32_t id, vesk_fs_dir_hook_t hook) {
  const hfs_btree::tree &t = data->catalog_tree;
  uint8_t *buf = static_cast<uint8_t *>(vesk_malloc(t.node_size));
  if (!buf) return 0;
  unsigned index;
  int r = hfs_btree::search(t, buf, [&](vesk::bytes key) {
    return compare_catalog(key, id, nullptr, 0);
  }, &index);
  int stopped = 0;
  if (r == 1) {
    bool ended = false;
    r = hfs_btree::walk(t, buf, index, [&](vesk::bytes key, vesk::bytes rec) -> int {
      if (key.size() < 6 || be32_at(key, 1) != id) {
        ended = true;
        return 1;
      }
      if (rec.empty() || (rec[0] != REC_DIR && rec[0] != REC_FILE)) return 0;
      char name[MAX_NAME + 1];
      unsigned len = key[5];
      if (len > MAX_NAME) len = MAX_NAME;
      if (len > key.size() - 6) len = static_cast<unsigned>(key.size() - 6);
      __builtin_memcpy(name, key.data() + 6, len);
      name[len] = '\0';
      vesk_dirhook_info info;
      vesk_memset(&info, 0, sizeof info);
      info.dir = rec[0] == REC_DIR;
      info.case_insensitive = 1;
      return hook(name, &info);
    });
    stopped = r == 1 && !ended;
  }
  vesk_free(buf);
  return stopped;
}

vesk_err_t hfs_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  hfs_data *data = mount(device->disk);
  uint8_t rec[FILE_RECORD_SIZE];
  if (data && find(data, path, rec)) {
    if (rec[0] != REC_DIR)
      vesk_error(VESK_ERR_BAD_FILE_TYPE, "not a directory");
    else
      iterate_dir(data, be32_at(vesk::bytes(rec, sizeof rec), 6), hook);
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t hfs_open(vesk_file *file, const char *path) {
  mod_ref();
  hfs_data *data = mount(file->device->disk);
  uint8_t rec[FILE_RECORD_SIZE];
  if (data && find(data, path, rec)) {
    if (rec[0] != REC_FILE) {
      vesk_error(VESK_ERR_BAD_FILE_TYPE, "not a file");
    } else {
      const vesk::bytes r(rec, sizeof rec);
      __builtin_memcpy(data->file.extents, rec + 74, sizeof data->file.extents);
      data->file.id = be32_at(r, 20);
      data->file.size = be32_at(r, 26);
      file->data = data;
      file->size = data->file.size;
      file->offset = 0;
      return VESK_ERR_NONE;
    }
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_ssize_t hfs_read(vesk_file *file, char *buf, vesk_size_t len) {
  hfs_data *data = static_cast<hfs_data *>(file->data);
  if (file->offset >= data->file.size) return 0;
  if (len > data->file.size - file->offset) len = static_cast<vesk_size_t>(data->file.size - file->offset);
  if (!read_fork(data, &data->file, file->offset, len, buf, file->read_hook)) return -1;
  return static_cast<vesk_ssize_t>(len);
}

vesk_err_t hfs_close(vesk_file *file) {
  free_data(static_cast<hfs_data *>(file->data));
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

vesk_err_t hfs_label(vesk_device *device, char **label) {
  *label = nullptr;
  mod_ref();
  hfs_data *data = mount(device->disk);
  if (data) {
    unsigned len = data->sb.name[0];
    if (len > 27) len = 27;
    *label = vesk_strndup(reinterpret_cast<const char *>(data->sb.name + 1), len);
  }
  free_data(data);
  mod_unref();
  return vesk_errno;
}

vesk_fs hfs_fs = {
    .name = "hfs",
    .dir = hfs_dir,
    .open = hfs_open,
    .read = hfs_read,
    .close = hfs_close,
    .label = hfs_label,
    .uuid = nullptr,
    .mtime = nullptr,
    .next = nullptr,
};

}  // namespace

void vesk_hfs_init(vesk_dl *mod) {
  my_mod = mod;
  vesk_fs_register(&hfs_fs);
}

void vesk_hfs_fini(void) { vesk_fs_unregister(&hfs_fs); }

VESK_MOD_INIT(hfs) { vesk_hfs_init(mod); }

VESK_MOD_FINI(hfs) { vesk_hfs_fini(); }
