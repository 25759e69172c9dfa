// Read-only ISO 9660 (ECMA-119) with Joliet names and Rock Ridge names,
// types and symbolic links carried in SUSP entries. Paths and links go
// through fshelp; a file is one contiguous extent, read straight from the
// disk. Every operation mounts afresh; an open file keeps its mount record.
#include <vesk/cpp/bytes.h>
#include <vesk/cpp/endian.h>
#include <vesk/dl.h>
#include <vesk/fshelp.h>
#include <vesk/iso9660.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

using vesk::le16;
using vesk::le32;

constexpr uint32_t BLOCK_SIZE = 2048;
constexpr int BLOCK_SECTOR_BITS = 2;  // 2048 = 512 << 2
constexpr uint32_t FIRST_DESCRIPTOR = 16;
// Tools write a handful of descriptors; a run without a terminator ends here.
constexpr uint32_t MAX_DESCRIPTORS = 64;
constexpr uint8_t VD_PRIMARY = 1;
constexpr uint8_t VD_SUPPLEMENTARY = 2;
constexpr uint8_t VD_TERMINATOR = 255;

constexpr uint8_t FLAG_DIRECTORY = 0x02;

// A walk follows at most this many continuation areas ("CE"), so that a
// chain that points back into itself ends.
constexpr int MAX_CONTINUATIONS = 32;
constexpr vesk_size_t NAME_BUF_SIZE = 1024;
constexpr vesk_size_t MAX_LINK_SIZE = 4096;


// NM flags, and SL component flags.
constexpr uint8_t NM_CURRENT = 0x02;
constexpr uint8_t NM_PARENT = 0x04;
constexpr uint8_t SL_CONTINUE = 0x01;
constexpr uint8_t SL_CURRENT = 0x02;
constexpr uint8_t SL_PARENT = 0x04;
constexpr uint8_t SL_ROOT = 0x08;

struct iso9660_dir {
  uint8_t len;
  uint8_t ext_sectors;
  le32 first_sector;
  uint8_t first_sector_be[4];
  le32 size;
  uint8_t size_be[4];
  uint8_t mtime[7];
  uint8_t flags;
  uint8_t unit_size;
  uint8_t gap_size;
  uint8_t vol_seq[4];
  uint8_t namelen;
};
static_assert(sizeof(iso9660_dir) == 33);

struct iso9660_date {
  char digits[16];  // YYYYMMDDhhmmsscc
  uint8_t offset;
};

// The first 847 bytes of a volume descriptor.
struct iso9660_voldesc {
  uint8_t type;
  char magic[5];
  uint8_t version;
  uint8_t unused1;
  char sysname[32];
  char volname[32];  // 40
  uint8_t unused2[8];
  uint8_t space_size[8];
  uint8_t escape[32];  // 88
  uint8_t set_size[4];
  uint8_t seq[4];
  uint8_t block_size[4];
  uint8_t path_table_size[8];
  uint8_t path_tables[16];
  uint8_t rootdir[34];  // 156
  uint8_t ids[623];
  iso9660_date created;   // 813
  iso9660_date modified;  // 830
};
static_assert(sizeof(iso9660_voldesc) == 847);

}  // namespace

struct vesk_iso9660_data;

// One directory record as fshelp sees it. A plain heap block: fshelp frees it.
struct vesk_fshelp_node {
  vesk_iso9660_data *data;
  uint32_t size;
  uint32_t blk;
  // Where the node's own record lies: logical block and offset in it.
  uint32_t dir_blk;
  uint32_t dir_off;
};

// A mounted volume: one per operation, or per open file.
struct vesk_iso9660_data {
  iso9660_voldesc voldesc;
  vesk_disk *disk;
  uint32_t first_sector;  // of the open file, in logical blocks
  uint32_t length;
  bool rockridge;
  unsigned susp_skip;
  bool joliet;
};

namespace {

vesk_dl *my_mod;

void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

VESK_NODISCARD vesk_err_t read_bytes(vesk_iso9660_data *data, uint64_t block, uint64_t offset,
                                     vesk_size_t len, void *buf) {
  return vesk_disk_read(data->disk, block << BLOCK_SECTOR_BITS, offset, len, buf);
}

bool is_sig(vesk::bytes entry, const char *sig) {
  return entry[0] == static_cast<uint8_t>(sig[0]) && entry[1] == static_cast<uint8_t>(sig[1]);
}

uint32_t get32(vesk::bytes b, size_t off) {
  le32 v;
  v.set(0);
  b.read(off, v);
  return v;
}

typedef vesk::function_ref<int(vesk::bytes entry)> susp_hook_t;

// Calls HOOK with each SUSP entry of AREA (header included), going on in
// the continuation area an entry "CE" names; "ST", a damaged entry or a
// non-zero hook result ends the walk. Only reading can fail.
VESK_NODISCARD vesk_err_t susp_walk(vesk_iso9660_data *data, vesk::bytes area, susp_hook_t hook) {
  uint8_t *cont = nullptr;
  vesk_err_t err = VESK_ERR_NONE;
  int continuations = 0;
  size_t pos = 0;
  while (pos + 4 <= area.size()) {
    const vesk::bytes head = area.subspan(pos, 4);
    const unsigned len = head[2];
    if (len < 4 || len > area.size() - pos || is_sig(head, "ST")) break;
    const vesk::bytes entry = area.subspan(pos, len);
    if (is_sig(entry, "CE")) {
      const uint32_t block = get32(entry, 4), offset = get32(entry, 12), size = get32(entry, 20);
      if (len < 28 || offset >= BLOCK_SIZE || size > BLOCK_SIZE - offset) {
        err = vesk_error(VESK_ERR_BAD_FS, "invalid SUSP continuation area");
        break;
      }
      if (++continuations > MAX_CONTINUATIONS) {
        err = vesk_error(VESK_ERR_BAD_FS, "too many SUSP continuation areas");
        break;
      }
      if (!cont) cont = static_cast<uint8_t *>(vesk_malloc(BLOCK_SIZE));
      if (!cont) {
        err = vesk_errno;
        break;
      }
      if ((err = read_bytes(data, block, offset, size, cont))) break;
      area = vesk::bytes(cont, size);
      pos = 0;
      continue;
    }
    if (hook(entry)) break;
    pos += len;
  }
  vesk_free(cont);
  return err;
}

// The system use area of directory record REC, past the SUSP skip length.
vesk::bytes system_use(const vesk_iso9660_data *data, vesk::bytes rec) {
  const unsigned namelen = rec[32];
  const size_t start = sizeof(iso9660_dir) + namelen + (namelen % 2 == 0 ? 1 : 0) + data->susp_skip;
  return start < rec.size() ? rec.subspan(start) : vesk::bytes();
}

// Reads the directory record at OFFSET of logical block BLOCK into REC
// (255 bytes); false with the error set when it cannot be read or is damaged.
bool read_record(vesk_iso9660_data *data, uint64_t block, uint32_t offset, uint8_t *rec,
                 vesk::bytes *out) {
  if (read_bytes(data, block, offset, 1, rec)) return false;
  const unsigned len = rec[0];
  if (len < sizeof(iso9660_dir) || offset + len > BLOCK_SIZE) {
    vesk_error(VESK_ERR_BAD_FS, "invalid directory record");
    return false;
  }
  if (read_bytes(data, block, offset, len, rec)) return false;
  *out = vesk::bytes(rec, len);
  return true;
}

// Looks for SUSP ("SP" first in the root's "." record) and Rock Ridge
// ("ER") in the tree of the chosen descriptor.
bool check_susp(vesk_iso9660_data *data) {
  iso9660_dir root;
  __builtin_memcpy(&root, data->voldesc.rootdir, sizeof(root));
  uint8_t buf[256];
  vesk::bytes rec;
  data->rockridge = false;
  data->susp_skip = 0;
  if (!read_record(data, root.first_sector, 0, buf, &rec)) return false;
  const vesk::bytes sua = rec.subspan(sizeof(iso9660_dir) + 1);
  if (sua.size() < 7 || !is_sig(sua, "SP") || sua[4] != 0xbe || sua[5] != 0xef) return true;
  data->susp_skip = sua[6];
  return susp_walk(data, sua, [&](vesk::bytes e) -> int {
           if (!is_sig(e, "ER")) return 0;
           data->rockridge = true;
           return 1;
         }) == VESK_ERR_NONE;
}

bool is_joliet(const iso9660_voldesc &vd) {
  return vd.escape[0] == 0x25 && vd.escape[1] == 0x2f &&
         (vd.escape[2] == 0x40 || vd.escape[2] == 0x43 || vd.escape[2] == 0x45);
}

vesk_iso9660_data *mount(vesk_disk *disk) {
  auto *data = static_cast<vesk_iso9660_data *>(vesk_zalloc(sizeof(vesk_iso9660_data)));
  if (!data) return nullptr;
  data->disk = disk;
  auto *joliet = static_cast<iso9660_voldesc *>(vesk_malloc(sizeof(iso9660_voldesc)));
  bool ok = joliet != nullptr;
  bool have_primary = false, have_joliet = false;

  for (uint32_t block = FIRST_DESCRIPTOR; ok && block < FIRST_DESCRIPTOR + MAX_DESCRIPTORS;
       block++) {
    iso9660_voldesc vd;
    if (read_bytes(data, block, 0, sizeof(vd), &vd) || vesk_memcmp(vd.magic, "CD001", 5)) {
      ok = false;
      break;
    }
    if (vd.type == VD_TERMINATOR) break;
    if (vd.type == VD_PRIMARY) {
      data->voldesc = vd;
      have_primary = true;
    } else if (vd.type == VD_SUPPLEMENTARY && is_joliet(vd)) {
      *joliet = vd;
      have_joliet = true;
    }
  }

  // Tools write Joliet after the primary descriptor: the primary tree wins
  // when it carries Rock Ridge, whose names and links Joliet lacks.
  ok = ok && (have_primary || have_joliet);
  if (ok && have_primary) ok = check_susp(data);
  if (ok && have_joliet && (!have_primary || !data->rockridge)) {
    data->voldesc = *joliet;
    data->joliet = true;
    ok = check_susp(data);
  }
  vesk_free(joliet);
  if (ok) return data;
  if (vesk_errno != VESK_ERR_OUT_OF_MEMORY) vesk_error(VESK_ERR_BAD_FS, "not a iso9660 filesystem");
  vesk_free(data);
  return nullptr;
}

// What one directory record says about its entry.
struct entry_info {
  char name[NAME_BUF_SIZE + 1];
  vesk_size_t name_len;
  bool have_name;
  int type;  // -1: no PX
  bool relocated;  // "RE": shown where its "CL" stands, not here
  uint32_t link_blk;  // "CL"/"PL": the directory really meant; 0 when none
};

bool append_name(entry_info &info, const uint8_t *text, vesk_size_t len) {
  if (len > NAME_BUF_SIZE - info.name_len) {
    vesk_error(VESK_ERR_BAD_FS, "name too long");
    return false;
  }
  __builtin_memcpy(info.name + info.name_len, text, len);
  info.name_len += len;
  info.name[info.name_len] = '\0';
  info.have_name = true;
  return true;
}

// Reads the Rock Ridge entries of record REC into INFO.
bool rock_ridge_info(vesk_iso9660_data *data, vesk::bytes rec, entry_info &info) {
  bool ok = true;
  vesk_err_t err = susp_walk(data, system_use(data, rec), [&](vesk::bytes e) -> int {
    if (is_sig(e, "NM") && e.size() >= 5) {
      const uint8_t flags = e[4];
      if (flags & NM_CURRENT) {
        info.name_len = 0;
        ok = append_name(info, reinterpret_cast<const uint8_t *>("."), 1);
      } else if (flags & NM_PARENT) {
        info.name_len = 0;
        ok = append_name(info, reinterpret_cast<const uint8_t *>(".."), 2);
      } else {
        ok = append_name(info, e.data() + 5, static_cast<vesk_size_t>(e.size() - 5));
      }
      return ok ? 0 : 1;
    }
    if (is_sig(e, "PX") && e.size() >= 8)
      info.type = vesk::fshelp_type_of_mode(get32(e, 4));
    else if ((is_sig(e, "CL") || is_sig(e, "PL")) && e.size() >= 8)
      info.link_blk = get32(e, 4);
    else if (is_sig(e, "RE"))
      info.relocated = true;
    return 0;
  });
  return ok && err == VESK_ERR_NONE;
}

// The identifier of REC as a name: UCS-2 on Joliet, the version cut off.
void identifier_name(const vesk_iso9660_data *data, vesk::bytes rec, entry_info &info) {
  const unsigned n = rec[32];
  const uint8_t *id = rec.data() + sizeof(iso9660_dir);
  if (n == 1 && (id[0] == 0 || id[0] == 1)) {
    vesk_strcpy(info.name, id[0] == 0 ? "." : "..");
    return;
  }
  char *end;
  if (data->joliet) {
    uint16_t units[128];
    const unsigned count = n / 2;
    for (unsigned i = 0; i < count; i++) units[i] = static_cast<uint16_t>(id[2 * i] << 8 | id[2 * i + 1]);
    end = reinterpret_cast<char *>(
        vesk_utf16_to_utf8(reinterpret_cast<uint8_t *>(info.name), units, count));
  } else {
    __builtin_memcpy(info.name, id, n);
    end = info.name + n;
  }
  *end = '\0';
  if (char *semi = vesk_strrchr(info.name, ';')) *semi = '\0';
  // "NAME.;1" is NAME with an empty extension: the separator is not part of it.
  const vesk_size_t len = vesk_strlen(info.name);
  if (!data->joliet && len > 1 && info.name[len - 1] == '.') info.name[len - 1] = '\0';
}

// The data length of the directory at BLOCK, from its "." record.
bool directory_size(vesk_iso9660_data *data, uint32_t block, uint32_t *size) {
  uint8_t buf[256];
  vesk::bytes rec;
  if (!read_record(data, block, 0, buf, &rec)) return false;
  iso9660_dir d;
  __builtin_memcpy(&d, rec.data(), sizeof(d));
  *size = d.size;
  return true;
}

int iterate_dir(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  vesk_iso9660_data *data = dir->data;
  auto *block = static_cast<uint8_t *>(vesk_malloc(BLOCK_SIZE));
  auto *info = static_cast<entry_info *>(vesk_malloc(sizeof(entry_info)));
  int stopped = 0;
  for (uint64_t pos = 0; block && info && pos < dir->size && !stopped; pos += BLOCK_SIZE) {
    const uint32_t len = dir->size - pos < BLOCK_SIZE ? static_cast<uint32_t>(dir->size - pos)
                                                       : BLOCK_SIZE;
    const uint64_t blk = dir->blk + (pos >> 11);
    if (read_bytes(data, blk, 0, len, block)) break;
    // A record never crosses a block; a length of 0 ends the block's records.
    for (uint32_t off = 0; off < len && block[off];) {
      const unsigned reclen = block[off];
      if (reclen < sizeof(iso9660_dir) || reclen > len - off ||
          sizeof(iso9660_dir) + block[off + 32] > reclen) {
        vesk_error(VESK_ERR_BAD_FS, "invalid directory record");
        stopped = -1;
        break;
      }
      const vesk::bytes rec(block + off, reclen);
      iso9660_dir d;
      __builtin_memcpy(&d, rec.data(), sizeof(d));

      info->name_len = 0;
      info->name[0] = '\0';
      info->have_name = false;
      info->type = -1;
      info->relocated = false;
      info->link_blk = 0;
      if (data->rockridge && !rock_ridge_info(data, rec, *info)) {
        stopped = -1;
        break;
      }
      if (!info->have_name) identifier_name(data, rec, *info);
      if (info->type < 0)
        info->type = (d.flags & FLAG_DIRECTORY) ? VESK_FSHELP_TYPE_DIRECTORY : VESK_FSHELP_TYPE_REGULAR;

      uint32_t extent = d.first_sector, size = d.size;
      if (info->link_blk) {
        // A directory moved away by deep-tree relocation, or the parent
        // of one: use the directory that is really meant.
        extent = info->link_blk;
        if (!directory_size(data, extent, &size)) {
          stopped = -1;
          break;
        }
        info->type = VESK_FSHELP_TYPE_DIRECTORY;
      }
      off += reclen;
      if (info->relocated) continue;

      auto *node = static_cast<vesk_fshelp_node *>(vesk_malloc(sizeof(vesk_fshelp_node)));
      if (!node) {
        stopped = -1;
        break;
      }
      node->data = data;
      node->size = size;
      node->blk = extent;
      node->dir_blk = static_cast<uint32_t>(blk);
      node->dir_off = off - reclen;
      if (hook(info->name, info->type, node)) stopped = 1;
      if (stopped) break;
    }
  }
  vesk_free(info);
  vesk_free(block);
  return stopped > 0;
}

char *read_symlink(vesk_fshelp_node *node) {
  vesk_iso9660_data *data = node->data;
  uint8_t buf[256];
  vesk::bytes rec;
  if (!read_record(data, node->dir_blk, node->dir_off, buf, &rec)) return nullptr;

  char *target = static_cast<char *>(vesk_malloc(MAX_LINK_SIZE + 1));
  if (!target) return nullptr;
  vesk_size_t len = 0;
  bool slash = false, ok = true;
  auto put = [&](const void *text, vesk_size_t n) {
    if (n > MAX_LINK_SIZE - len) {
      ok = false;
      return;
    }
    __builtin_memcpy(target + len, text, n);
    len += n;
  };
  vesk_err_t err = susp_walk(data, system_use(data, rec), [&](vesk::bytes e) -> int {
    if (!is_sig(e, "SL")) return 0;
    // Component records: flags, length, text.
    for (size_t pos = 5; pos + 2 <= e.size() && ok;) {
      const uint8_t flags = e[pos];
      const unsigned clen = e[pos + 1];
      if (clen > e.size() - pos - 2) break;
      if (slash) put("/", 1);
      slash = false;
      if (flags & SL_CURRENT)
        put("./", 2);
      else if (flags & SL_PARENT)
        put("../", 3);
      else if (flags & SL_ROOT)
        put("/", 1);
      else if (!(flags & ~SL_CONTINUE)) {
        put(e.data() + pos + 2, clen);
        slash = !(flags & SL_CONTINUE);
      }
      pos += 2 + clen;
    }
    return ok ? 0 : 1;
  });
  if (err || !ok) {
    if (!ok) vesk_error(VESK_ERR_BAD_FS, "symlink too long");
    vesk_free(target);
    return nullptr;
  }
  target[len] = '\0';
  return target;
}

// The root node, from the chosen descriptor's root record.
void root_node(vesk_iso9660_data *data, vesk_fshelp_node *root) {
  iso9660_dir d;
  __builtin_memcpy(&d, data->voldesc.rootdir, sizeof(d));
  root->data = data;
  root->size = d.size;
  root->blk = d.first_sector;
  root->dir_blk = d.first_sector;
  root->dir_off = 0;
}

vesk_err_t iso9660_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  vesk_iso9660_data *data = mount(device->disk);
  if (data) {
    vesk_fshelp_node root, *dir = nullptr;
    root_node(data, &root);
    if (vesk_fshelp_find_file(path, &root, &dir, iterate_dir, read_symlink,
                              VESK_FSHELP_TYPE_DIRECTORY) == VESK_ERR_NONE) {
      iterate_dir(dir, [&](const char *name, int type, vesk_fshelp_node *node) -> int {
        vesk_free(node);
        vesk_dirhook_info info;
        vesk_memset(&info, 0, sizeof(info));
        info.dir = type == VESK_FSHELP_TYPE_DIRECTORY;
        return hook(name, &info);
      });
      if (dir != &root) vesk_free(dir);
    }
  }
  vesk_free(data);
  mod_unref();
  return vesk_errno;
}

vesk_err_t iso9660_open(vesk_file *file, const char *name) {
  mod_ref();
  vesk_iso9660_data *data = mount(file->device->disk);
  if (data) {
    vesk_fshelp_node root, *node = nullptr;
    root_node(data, &root);
    if (vesk_fshelp_find_file(name, &root, &node, iterate_dir, read_symlink,
                              VESK_FSHELP_TYPE_REGULAR) == VESK_ERR_NONE) {
      data->first_sector = node->blk;
      data->length = node->size;
      vesk_free(node);
      file->size = data->length;
      file->offset = 0;
      file->data = data;
      return VESK_ERR_NONE;
    }
  }
  vesk_free(data);
  mod_unref();
  return vesk_errno;
}

vesk_ssize_t iso9660_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *data = static_cast<vesk_iso9660_data *>(file->data);
  vesk_disk *disk = file->device->disk;
  disk->read_hook = file->read_hook;
  vesk_err_t err = read_bytes(data, data->first_sector, file->offset, len, buf);
  disk->read_hook = nullptr;
  return err ? -1 : static_cast<vesk_ssize_t>(len);
}

vesk_err_t iso9660_close(vesk_file *file) {
  vesk_free(file->data);
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

// Runs FN on the mounted volume of DEVICE, then unmounts.
template <typename F> vesk_err_t with_volume(vesk_device *device, F fn) {
  mod_ref();
  vesk_iso9660_data *data = mount(device->disk);
  if (data) fn(*data);
  vesk_free(data);
  mod_unref();
  return vesk_errno;
}

// Identifiers are padded with blanks or NULs (the copy ends at the first
// NUL already): the padding is not part of the name.
void strip_padding(char *text) {
  vesk_size_t n = vesk_strlen(text);
  while (n && text[n - 1] == ' ') text[--n] = '\0';
}

vesk_err_t iso9660_label(vesk_device *device, char **label) {
  *label = nullptr;
  return with_volume(device, [&](const vesk_iso9660_data &data) {
    const char *id = data.voldesc.volname;
    if (data.joliet) {
      uint16_t units[16];
      for (int i = 0; i < 16; i++)
        units[i] = static_cast<uint16_t>(static_cast<uint8_t>(id[2 * i]) << 8 |
                                         static_cast<uint8_t>(id[2 * i + 1]));
      *label = static_cast<char *>(vesk_malloc(16 * 3 + 1));
      if (*label)
        *reinterpret_cast<char *>(vesk_utf16_to_utf8(reinterpret_cast<uint8_t *>(*label), units,
                                                     16)) = '\0';
    } else {
      *label = vesk_strndup(id, sizeof(data.voldesc.volname));
    }
    if (*label) strip_padding(*label);
  });
}

// An unset date is all "0" digits (or all NULs).
bool date_set(const iso9660_date &d) {
  for (char c : d.digits)
    if (c != '0' && c != '\0') return true;
  return false;
}

vesk_err_t iso9660_uuid(vesk_device *device, char **uuid) {
  *uuid = nullptr;
  return with_volume(device, [&](const vesk_iso9660_data &data) {
    // As blkid names the volume: by its modification date when it has one.
    const iso9660_date &d =
        date_set(data.voldesc.modified) ? data.voldesc.modified : data.voldesc.created;
    if (!date_set(d)) {
      vesk_error(VESK_ERR_BAD_NUMBER, "No creation date in filesystem to generate UUID.");
      return;
    }
    const char *c = d.digits;
    *uuid = vesk_xasprintf("%c%c%c%c-%c%c-%c%c-%c%c-%c%c-%c%c-%c%c", c[0], c[1], c[2], c[3], c[4],
                           c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
  });
}

vesk_fs iso9660_fs = {
    .name = "iso9660",
    .dir = iso9660_dir,
    .open = iso9660_open,
    .read = iso9660_read,
    .close = iso9660_close,
    .label = iso9660_label,
    .uuid = iso9660_uuid,
    .mtime = nullptr,
    .next = nullptr,
};

}  // namespace

void vesk_iso9660_init(vesk_dl *mod) {
  my_mod = mod;
  vesk_fs_register(&iso9660_fs);
}

void vesk_iso9660_fini(void) { vesk_fs_unregister(&iso9660_fs); }

VESK_MOD_INIT(iso9660) { vesk_iso9660_init(mod); }

VESK_MOD_FINI(iso9660) { vesk_iso9660_fini(); }
