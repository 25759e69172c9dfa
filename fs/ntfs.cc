// Read-only NTFS: MFT records with their update sequences, attribute lists,
// resident and non-resident data, directory indexes (root and allocation),
// long and DOS names, the label and the serial number. Compressed data goes
// to a decompressor when one is installed. Every operation mounts afresh; an
// open file keeps its mount until it is closed.
#include <vesk/cpp/bytes.h>
#include <vesk/dl.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/ntfs.h>

// Reads file contents by stacking three steps: attr_cursor finds the pieces of an attribute,
// vesk_ntfs_read_run_list turns each piece's mapping into cluster runs, and reader_read copies
// bytes through those runs. Mounting bootstraps itself: record 0 is read from the place the boot
// sector names, its $DATA reader is stored in data->mft, and read_mft then uses that reader to
// fetch other records. The nodes of one mount share its ntfs_data, so they must be freed before
// it. Lookups that return null or 0 leave vesk_errno to tell "absent" from "broken". Compressed
// attributes go through vesk_ntfs_decompress, which starts out null.
vesk_ntfs_decompress_t vesk_ntfs_decompress;

namespace {

// Attribute types, compared with the 32-bit value at the start of an attribute or of an attribute
// list entry. AT_END takes the place of a type after the last attribute.
constexpr uint32_t AT_ATTRIBUTE_LIST = 0x20;
constexpr uint32_t AT_VOLUME_NAME = 0x60;
constexpr uint32_t AT_DATA = 0x80;
constexpr uint32_t AT_INDEX_ROOT = 0x90;
constexpr uint32_t AT_INDEX_ALLOCATION = 0xa0;
constexpr uint32_t AT_BITMAP = 0xb0;
constexpr uint32_t AT_END = 0xffffffff;
// Not searched for as an attribute here: list_root compares it with the type an index says it is
// sorted by.
constexpr uint32_t AT_FILE_NAME = 0x30;

constexpr uint16_t ATTR_COMPRESSED = 0x0001;
constexpr uint16_t ATTR_ENCRYPTED = 0x4000;
constexpr uint16_t RECORD_IN_USE = 0x1;
constexpr uint16_t RECORD_DIRECTORY = 0x2;
constexpr uint32_t FILE_ATTR_DIRECTORY = 0x10000000;
constexpr uint16_t INDEX_ENTRY_LAST = 0x2;
// Index entries in this namespace are reported as case sensitive, those in other namespaces as
// case insensitive.
constexpr uint8_t NAMESPACE_POSIX = 0;
constexpr uint8_t NAMESPACE_DOS = 2;

constexpr uint64_t MFT_ROOT = 5;
constexpr uint32_t STRIDE = 512;  // update-sequence stride
// Both limits bound an allocation whose size comes from the disk. A bitmap of 1 MiB still covers
// 8388608 index records.
constexpr uint32_t MAX_LIST_SIZE = 1u << 20;
constexpr uint32_t MAX_BITMAP_SIZE = 1u << 20;
constexpr int MAX_NAME_UNITS = 255;

// An attribute name to look for; an empty one matches unnamed attributes.
struct attr_name {
  // Units in host byte order; name_is decodes the on-disk side before comparing.
  const uint16_t *units;
  uint8_t len;
};
constexpr uint16_t I30_UNITS[4] = {'$', 'I', '3', '0'};
constexpr attr_name UNNAMED = {nullptr, 0};
constexpr attr_name I30 = {I30_UNITS, 4};

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
// 24 would not fit in a signed int.
uint32_t get32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }
// A file reference keeps the record number in its low 48 bits and a sequence number above them:
// 0x0005000000000005 gives 5.
uint64_t mft_number(uint64_t ref) { return ref & 0xffffffffffffull; }

struct ntfs_data;
struct attr_reader;

}  // namespace

// One file: its MFT record (record size bytes) follows the struct.
struct vesk_fshelp_node {
  // Shared with the other nodes of the mount, not owned.
  ntfs_data *data;
  uint64_t ino;
  // True once rec() holds a record with its fixup done.
  bool read;
  // Set by init_file from $DATA; stays 0 for a directory opened without a reader.
  uint64_t size;
  attr_reader *reader;  // the $DATA reader of an open file, or of the MFT
  // Works only for nodes from new_node, which allocates rec_bytes beyond the struct.
  uint8_t *rec() { return reinterpret_cast<uint8_t *>(this + 1); }
};

namespace {

struct ntfs_data {
  vesk_disk *disk;
  int cluster_log2;  // cluster size as log2 of 512-byte sectors
  uint32_t cluster_bytes;
  uint32_t rec_bytes;
  uint32_t idx_bytes;
  uint64_t mft_start;  // sector
  uint64_t total_clusters;
  uint64_t serial;
  // Record 0; its reader is what read_mft reads through.
  vesk_fshelp_node *mft;
  vesk_fshelp_node *root;
};

// Walks the attributes of one file: those of its record or, when the
// record has an attribute list, the list's entries in the records they name.
struct attr_cursor {
  vesk_fshelp_node *file;
  uint8_t *list;  // a copy of the attribute list's value, or null
  uint32_t list_len;
  // Offset in list of the next entry to look at; unused when list is null.
  uint32_t list_pos;
  // Offset in the file's own record for walks without a list; 0 means "start at the first
  // attribute".
  uint32_t rec_pos;
  uint8_t *ext;  // an extension record, when one was needed
  // The record number ext holds, or all ones when its content can't be relied on.
  uint64_t ext_no;
};

// Reads one attribute (all its pieces) of one file.
struct attr_reader {
  vesk_fshelp_node *file;
  uint32_t type;
  attr_name name;
  attr_cursor cursor;
  bool chain;  // further pieces are found through the cursor
  // Points into a record buffer that must outlive the reader.
  const uint8_t *first;  // the first piece, when not chained
  bool resident;
  // Points into the file's record or the cursor's extension record, so it lasts only as long as
  // that buffer is neither reused nor freed.
  const uint8_t *value;  // resident value
  uint32_t value_len;
  uint16_t flags;
  uint8_t compression_unit;
  uint64_t data_size;
  // Bytes from here up to data_size read as zeros in uncompressed data.
  uint64_t init_size;
  vesk_ntfs_rlst rl;
};

vesk_dl *my_mod;

// Each operation takes a reference on entry and drops it on exit, except that a successful open
// leaves its reference for ntfs_close to drop.
void mod_ref() {
  if (my_mod) vesk_dl_ref(my_mod);
}
void mod_unref() {
  if (my_mod) vesk_dl_unref(my_mod);
}

vesk_err_t read_mft(ntfs_data *data, uint8_t *buf, uint64_t no);
vesk_err_t read_mft_direct(ntfs_data *data, uint8_t *buf, uint64_t no);

// Only allocates: the record bytes are undefined until load_record, or mount_checked for record 0,
// fills them.
vesk_fshelp_node *new_node(ntfs_data *data, uint64_t ino) {
  auto *node =
      static_cast<vesk_fshelp_node *>(vesk_malloc(sizeof(vesk_fshelp_node) + data->rec_bytes));
  if (!node) return nullptr;
  node->data = data;
  node->ino = ino;
  node->read = false;
  node->size = 0;
  node->reader = nullptr;
  return node;
}

// Undoes the update sequence in place. The last two bytes of each 512-byte stride must equal the
// sequence number and are then replaced by the saved originals. For a 1024-byte record count is 3:
// the tails at 510 and 1022 are checked against usn[0..1] and take usn[2..3] and usn[4..5]. Since
// the tails change, run it once for each read from disk; a second pass would normally find no
// matching tails.
vesk_err_t fixup(uint8_t *buf, uint32_t bytes, const char *magic) {
  if (vesk_memcmp(buf, magic, 4) != 0)
    return vesk_error(VESK_ERR_BAD_FS, "%s label not found", magic);
  const uint32_t usa = get16(buf + 4);
  const uint32_t count = get16(buf + 6);
  // Count includes the sequence number itself, so there is one stride fewer than count. The last
  // test keeps the whole array inside the buffer.
  if (count == 0 || (count - 1) * STRIDE != bytes || usa % 2 || usa + count * 2 > bytes)
    return vesk_error(VESK_ERR_BAD_FS, "Size not match");
  const uint8_t *usn = buf + usa;
  for (uint32_t i = 1; i < count; i++) {
    uint8_t *tail = buf + i * STRIDE - 2;
    if (tail[0] != usn[0] || tail[1] != usn[1])
      return vesk_error(VESK_ERR_BAD_FS, "Fixup signature not match");
    tail[0] = usn[2 * i];
    tail[1] = usn[2 * i + 1];
  }
  return VESK_ERR_NONE;
}

// Bytes of the record that hold attributes, after the checks that make
// walking them safe; 0 with the error set when the record is broken.
uint32_t record_used(ntfs_data *data, const uint8_t *rec) {
  const uint32_t first = get16(rec + 20);
  const uint32_t used = get32(rec + 24);
  // With first below used, the subtractions in attr_length can't wrap on the first attribute, and
  // later offsets stay below used through the loop test in find_in_record.
  if (used > data->rec_bytes || first < 24 || first >= used || first % 8) {
    vesk_error(VESK_ERR_BAD_FS, "invalid MFT record");
    return 0;
  }
  return used;
}

// Length of the valid attribute at OFF of REC (USED bytes in use); 0 at the
// end marker; -1 with the error set when it is broken.
int64_t attr_length(const uint8_t *rec, uint32_t used, uint32_t off) {
  auto bad = [] {
    vesk_error(VESK_ERR_BAD_FS, "invalid attribute");
    return -1;
  };
  if (used - off < 4) return bad();
  if (get32(rec + off) == AT_END) return 0;
  if (used - off < 24) return bad();
  const uint8_t *a = rec + off;
  const uint32_t len = get32(a + 4);
  // A length of 0 would hold the walk in place.
  if (len < 24 || len % 8 || len > used - off) return bad();
  // The name must end inside the attribute, so name_is can read it without checks of its own.
  if (get16(a + 10) + 2u * a[9] > len) return bad();
  // Byte 8 is non-zero for a non-resident attribute. Its header needs 64 bytes, because
  // reader_take reads eight bytes at offset 56, and its run list must start after that. For a
  // resident one the value's end is summed in 64 bits, so a length near 4 GiB can't wrap past the
  // test.
  if (a[8]) {
    if (len < 64 || get16(a + 32) < 64 || get16(a + 32) >= len) return bad();
  } else if (get16(a + 20) + static_cast<uint64_t>(get32(a + 16)) > len) {
    return bad();
  }
  return len;
}

bool name_is(const uint8_t *units, uint8_t len, attr_name name) {
  if (len != name.len) return false;
  for (uint8_t i = 0; i < len; i++)
    if (get16(units + 2 * i) != name.units[i]) return false;
  return true;
}

bool attr_matches(const uint8_t *a, uint32_t type, attr_name name) {
  return get32(a) == type && name_is(a + get16(a + 10), a[9], name);
}

// Returns a pointer into the record, not a copy. The bounds were checked by attr_length, so A must
// come from find_in_record.
const uint8_t *resident_value(const uint8_t *a, uint32_t *len) {
  *len = get32(a + 16);
  return a + get16(a + 20);
}

// The next attribute of TYPE and NAME in REC from *POS on, or null (error
// set when the record is broken). With ID >= 0 the attribute id must match.
const uint8_t *find_in_record(ntfs_data *data, const uint8_t *rec, uint32_t *pos, uint32_t type,
                              attr_name name, int id) {
  const uint32_t used = record_used(data, rec);
  if (!used) return nullptr;
  if (*pos == 0) *pos = get16(rec + 20);
  while (*pos < used) {
    const int64_t len = attr_length(rec, used, *pos);
    if (len <= 0) return nullptr;
    const uint8_t *a = rec + *pos;
    *pos += static_cast<uint32_t>(len);
    // *pos already lies beyond this attribute, so calling again with the same *pos continues the
    // search behind the match.
    if (attr_matches(a, type, name) && (id < 0 || get16(a + 14) == id)) return a;
  }
  return nullptr;
}

void cursor_fini(attr_cursor &c) {
  vesk_free(c.list);
  vesk_free(c.ext);
  c.list = c.ext = nullptr;
}

void cursor_rewind(attr_cursor &c) {
  c.list_pos = 0;
  c.rec_pos = 0;
}

void reader_open_piece(attr_reader &r, vesk_fshelp_node *file, const uint8_t *piece);
vesk_ssize_t reader_read(attr_reader &r, vesk_off_t ofs, vesk_size_t len, char *buf,
                         vesk_disk_read_hook_t hook, bool allow_compressed);

// Starts a walk over FILE's attributes, reading its attribute list if it has one.
vesk_err_t cursor_init(attr_cursor &c, vesk_fshelp_node *file) {
  // All fields are set before anything can fail, so the cursor can be handed to cursor_fini after
  // an error too.
  c = attr_cursor{file, nullptr, 0, 0, 0, nullptr, ~0ull};
  uint32_t pos = 0;
  const uint8_t *list = find_in_record(file->data, file->rec(), &pos, AT_ATTRIBUTE_LIST, UNNAMED, -1);
  // No list is the common case and not an error: vesk_errno is then clear, and the null list tells
  // cursor_next to walk the file's own record.
  if (!list) return vesk_errno;
  if (!list[8]) {
    uint32_t len;
    const uint8_t *value = resident_value(list, &len);
    // At least one byte is requested, so that an empty list is still a non-null pointer and isn't
    // taken for "no list".
    c.list = static_cast<uint8_t *>(vesk_malloc(len ? len : 1));
    if (!c.list) return vesk_errno;
    vesk_memcpy(c.list, value, len);
    c.list_len = len;
    return VESK_ERR_NONE;
  }
  const uint64_t size = get64(list + 48);
  if (size > MAX_LIST_SIZE)
    return vesk_error(VESK_ERR_BAD_FS, "Fail to read non-resident attribute list");
  c.list = static_cast<uint8_t *>(vesk_malloc(size ? static_cast<vesk_size_t>(size) : 1));
  if (!c.list) return vesk_errno;
  c.list_len = static_cast<uint32_t>(size);
  attr_reader r;
  // reader_open can't be used here: it calls cursor_init, which would come back to this point
  // without end. The list's runs must therefore all lie in this one piece.
  reader_open_piece(r, file, list);
  if (reader_read(r, 0, c.list_len, reinterpret_cast<char *>(c.list), nullptr, false) !=
      static_cast<vesk_ssize_t>(c.list_len)) {
    cursor_fini(c);
    return vesk_error(VESK_ERR_BAD_FS, "Fail to read non-resident attribute list");
  }
  return VESK_ERR_NONE;
}

// The next attribute of TYPE and NAME, or null (with the error set when
// something is broken). The pointer stays valid until the next call.
const uint8_t *cursor_next(attr_cursor &c, uint32_t type, attr_name name) {
  vesk_fshelp_node *file = c.file;
  ntfs_data *data = file->data;
  if (!c.list) return find_in_record(data, file->rec(), &c.rec_pos, type, name, -1);

  // 26 bytes reach to the end of the attribute id at offset 24, the last field read from an entry.
  // A shorter rest ends the walk like the end of the list.
  while (c.list_len - c.list_pos >= 26) {
    const uint8_t *e = c.list + c.list_pos;
    const uint32_t len = get16(e + 4);
    if (len < 26 || len > c.list_len - c.list_pos || e[7] + 2u * e[6] > len) {
      vesk_error(VESK_ERR_BAD_FS, "invalid attribute list");
      return nullptr;
    }
    // Advanced before the match test, so the next call starts at the following entry whether or
    // not this one is returned.
    c.list_pos += len;
    if (get32(e) != type || !name_is(e + e[7], e[6], name)) continue;

    const uint64_t ref = mft_number(get64(e + 16));
    const uint8_t *rec = file->rec();
    if (ref != file->ino) {
      if (!c.ext) {
        c.ext = static_cast<uint8_t *>(vesk_malloc(data->rec_bytes));
        if (!c.ext) return nullptr;
      }
      // Consecutive entries often name the same record, so the last one read is kept.
      if (c.ext_no != ref) {
        // Marked empty before the read: after a failure the half-filled buffer must not pass for
        // the old record on a later call.
        c.ext_no = ~0ull;
        // The MFT's own extension records cannot be found through itself.
        vesk_err_t err = file->ino == 0 ? read_mft_direct(data, c.ext, ref) : read_mft(data, c.ext, ref);
        if (err) return nullptr;
        // Offset 32 of an extension record refers back to its base record. A mismatch means the
        // list points at a record of some other file.
        if (mft_number(get64(c.ext + 32)) != file->ino) {
          vesk_error(VESK_ERR_BAD_FS, "MFT 0x%llX does not belong to MFT 0x%llX",
                     static_cast<unsigned long long>(ref), static_cast<unsigned long long>(file->ino));
          return nullptr;
        }
        c.ext_no = ref;
      }
      rec = c.ext;
    }
    uint32_t pos = 0;
    // The search starts at the record's first attribute each time, and the id picks out the
    // entry's own attribute among others of the same type and name.
    const uint8_t *a = find_in_record(data, rec, &pos, type, name, get16(e + 24));
    if (!a) {
      if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, "Can't find 0x%X in attribute list", type);
      return nullptr;
    }
    return a;
  }
  return nullptr;
}

// Places the cursor before the first run of PIECE with curr_vcn equal to next_vcn, so no cluster
// is covered until vesk_ntfs_read_run_list is called. The chain and total_clusters fields are left
// alone and must be set by whoever opens the reader.
void rl_start(vesk_ntfs_rlst &rl, const uint8_t *piece) {
  rl.attr = piece;
  rl.pos = get16(piece + 32);
  rl.end = get32(piece + 4);
  rl.next_vcn = rl.curr_vcn = get64(piece + 16);
  // The piece stores its last cluster number, inclusive; piece_end is one beyond it.
  rl.piece_end = get64(piece + 24) + 1;
  rl.last_lcn = 0;  // each piece's deltas start from cluster 0
  rl.curr_lcn = 0;
  rl.sparse = 1;
}

}  // namespace

// Decodes the next run into curr_vcn, next_vcn, curr_lcn and sparse. The header byte's low half
// counts length bytes and its high half offset bytes. The bytes 21 18 34 56 mean 0x18 = 24
// clusters at delta 0x5634 = 22068. A following 11 30 e0 means 48 clusters at 0xe0 - 256 = -32, so
// at cluster 22036.
vesk_err_t vesk_ntfs_read_run_list(vesk_ntfs_rlst *ctx) {
  vesk_ntfs_rlst &rl = *ctx;
  for (;;) {
    const uint8_t *a = rl.attr;
    if (rl.pos >= rl.end || (a[rl.pos] & 0x0f) == 0) {
      // This piece's runs end: the next piece must go on where they stopped.
      auto *r = static_cast<attr_reader *>(rl.chain);
      const uint8_t *next = r ? cursor_next(r->cursor, r->type, r->name) : nullptr;
      if (!next) {
        if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, "Run list overflown");
        return vesk_errno;
      }
      if (!next[8]) return vesk_error(VESK_ERR_BAD_FS, "$DATA should be non-resident");
      // The start must equal the cluster where decoding stopped; a gap or overlap between pieces
      // would map file offsets to the wrong clusters.
      if (get64(next + 16) != rl.next_vcn) return vesk_error(VESK_ERR_BAD_FS, "Run list overflown");
      rl_start(rl, next);
      continue;
    }
    const unsigned lenbytes = a[rl.pos] & 0x0f;
    const unsigned offbytes = a[rl.pos] >> 4;
    // The values must fit in 64 bits, and header and both fields must end within the attribute.
    if (lenbytes > 8 || offbytes > 8 || 1u + lenbytes + offbytes > rl.end - rl.pos)
      return vesk_error(VESK_ERR_BAD_FS, "invalid run list");
    const uint8_t *p = a + rl.pos + 1;
    uint64_t length = 0;
    for (unsigned i = 0; i < lenbytes; i++) length |= static_cast<uint64_t>(p[i]) << (8 * i);
    int64_t delta = 0;
    for (unsigned i = 0; i < offbytes; i++) delta |= static_cast<int64_t>(p[lenbytes + i]) << (8 * i);
    // The delta is signed, so a shorter field with its top bit set needs sign extension. A field
    // of 8 bytes already fills the variable, and shifting by 64 would be undefined.
    if (offbytes && offbytes < 8 && (p[lenbytes + offbytes - 1] & 0x80))
      delta -= static_cast<int64_t>(1) << (8 * offbytes);
    rl.pos += 1 + lenbytes + offbytes;

    // An empty run is refused because the loop in seek_run would make no progress on it. The
    // length is compared with what remains of the piece, so the addition below can't overflow.
    if (length == 0 || rl.next_vcn > rl.piece_end || length > rl.piece_end - rl.next_vcn)
      return vesk_error(VESK_ERR_BAD_FS, "invalid run list");
    rl.curr_vcn = rl.next_vcn;
    rl.next_vcn += length;
    // A run without offset bytes has no place on disk. last_lcn is left as it was, so the next
    // real run's delta counts from the last real run.
    rl.sparse = offbytes == 0;
    if (!rl.sparse) {
      // Unsigned arithmetic makes a negative delta wrap to the right sum. A result below zero
      // becomes a huge number, which the next test rejects.
      const uint64_t lcn = rl.last_lcn + static_cast<uint64_t>(delta);
      if (lcn >= rl.total_clusters || length > rl.total_clusters - lcn)
        return vesk_error(VESK_ERR_BAD_FS, "run outside the volume");
      rl.last_lcn = rl.curr_lcn = lcn;
    }
    return VESK_ERR_NONE;
  }
}

namespace {

void reader_close(attr_reader &r) { cursor_fini(r.cursor); }

// Copies what reads need from the first piece's header. The sizes come from this piece only; later
// pieces contribute just their runs.
void reader_take(attr_reader &r, const uint8_t *a) {
  r.resident = !a[8];
  r.flags = get16(a + 12);
  if (r.resident) {
    r.value = resident_value(a, &r.value_len);
    r.data_size = r.init_size = r.value_len;
  } else {
    r.compression_unit = a[34];
    r.data_size = get64(a + 48);
    r.init_size = get64(a + 56);
    if (r.init_size > r.data_size) r.init_size = r.data_size;
    rl_start(r.rl, a);
  }
}

// A reader over the single attribute piece PIECE of FILE (no continuation).
void reader_open_piece(attr_reader &r, vesk_fshelp_node *file, const uint8_t *piece) {
  // Zeroing leaves chain false, the run list's chain null and the cursor empty, so the reader owns
  // no memory and needs no reader_close.
  vesk_memset(&r, 0, sizeof(r));
  r.file = file;
  r.first = piece;
  r.rl.total_clusters = file->data->total_clusters;
  reader_take(r, piece);
}

// A reader over FILE's attribute TYPE NAME, all pieces. 1: found; 0: no
// such attribute (no error); -1: error.
int reader_open(attr_reader &r, vesk_fshelp_node *file, uint32_t type, attr_name name) {
  vesk_memset(&r, 0, sizeof(r));
  r.file = file;
  r.type = type;
  r.name = name;
  r.chain = true;
  r.rl.total_clusters = file->data->total_clusters;
  if (cursor_init(r.cursor, file)) return -1;
  const uint8_t *a = cursor_next(r.cursor, type, name);
  if (!a) {
    reader_close(r);
    return vesk_errno ? -1 : 0;
  }
  // The first piece found must map the attribute from cluster 0, or the start of the data would
  // have no runs.
  if (a[8] && get64(a + 16) != 0) {
    reader_close(r);
    vesk_error(VESK_ERR_BAD_FS, "Run list overflown");
    return -1;
  }
  reader_take(r, a);
  // The run list now points back at this very reader, so it must not be copied or moved while in
  // use. Readers that outlive a function are therefore allocated on the heap.
  r.rl.chain = r.resident ? nullptr : &r;
  return 1;
}

// Goes back to the first run.
vesk_err_t reader_restart(attr_reader &r) {
  if (!r.chain) {
    rl_start(r.rl, r.first);
    return VESK_ERR_NONE;
  }
  cursor_rewind(r.cursor);
  const uint8_t *a = cursor_next(r.cursor, r.type, r.name);
  if (!a) return vesk_errno ? vesk_errno : vesk_error(VESK_ERR_BAD_FS, "Run list overflown");
  rl_start(r.rl, a);
  return VESK_ERR_NONE;
}

// Moves the run cursor to the run that holds virtual cluster VCN.
vesk_err_t seek_run(attr_reader &r, uint64_t vcn) {
  vesk_ntfs_rlst &rl = r.rl;
  // Going backwards means decoding again from the first run, so sequential reads are cheap and
  // backward jumps cost more the more runs there are.
  if (vcn < rl.curr_vcn && reader_restart(r)) return vesk_errno;
  while (vcn >= rl.next_vcn)
    if (vesk_ntfs_read_run_list(&rl)) return vesk_errno;
  // A first piece that does not start at cluster 0 leaves the front unmapped.
  if (vcn < rl.curr_vcn) return vesk_error(VESK_ERR_BAD_FS, "Run list overflown");
  return VESK_ERR_NONE;
}

// Returns the number of bytes delivered, or -1 with the error set. A request that crosses the end
// is shortened and one starting at or after it gives 0, so callers that need a whole record
// compare the result with its size.
vesk_ssize_t reader_read(attr_reader &r, vesk_off_t ofs, vesk_size_t len, char *buf,
                         vesk_disk_read_hook_t hook, bool allow_compressed) {
  if (ofs >= r.data_size) return 0;
  if (len > r.data_size - ofs) len = static_cast<vesk_size_t>(r.data_size - ofs);
  if (r.resident) {
    if (ofs + len > r.value_len) {
      vesk_error(VESK_ERR_BAD_FS, "Read out of range");
      return -1;
    }
    vesk_memcpy(buf, r.value + ofs, len);
    return static_cast<vesk_ssize_t>(len);
  }
  ntfs_data *data = r.file->data;
  if (r.flags & ATTR_ENCRYPTED) {
    vesk_error(VESK_ERR_BAD_FS, "encrypted attributes are not supported");
    return -1;
  }
  if ((r.flags & ATTR_COMPRESSED) && r.compression_unit) {
    if (!allow_compressed) {
      vesk_error(VESK_ERR_BAD_FS, "Attribute can't be compressed");
      return -1;
    }
    if (!vesk_ntfs_decompress) {
      vesk_error(VESK_ERR_BAD_FS, "ntfscomp module not loaded");
      return -1;
    }
    // compression_unit is a power of two in clusters, and the start is rounded down to a unit.
    // With a value of 4 and 4096-byte clusters, offset 100000 lies in cluster 24, and
    // decompression starts at cluster 16.
    const uint64_t unit = 1ull << (r.compression_unit < 16 ? r.compression_unit : 16);
    const uint64_t vcn = (ofs >> (data->cluster_log2 + VESK_DISK_SECTOR_BITS)) & ~(unit - 1);
    if (vesk_ntfs_decompress(r.file, buf, ofs, len, &r.rl, vcn)) return -1;
    return static_cast<vesk_ssize_t>(len);
  }

  // Bytes past the initialized size were never written: they read as zeros.
  vesk_size_t stored = 0;
  // With an initialized size of 1000, a read of 500 bytes at 800 takes 200 from disk and clears
  // 300. At 1000 or beyond, nothing is read from disk.
  if (ofs < r.init_size)
    stored = r.init_size - ofs < len ? static_cast<vesk_size_t>(r.init_size - ofs) : len;
  vesk_memset(buf + stored, 0, len - stored);

  // One disk read per run. Cluster 0 is a real place here ($Boot starts
  // there): sparse runs are told by the run list, not by the cluster number.
  const int shift = data->cluster_log2 + VESK_DISK_SECTOR_BITS;
  vesk_off_t pos = ofs;
  vesk_size_t left = stored;
  while (left) {
    // With 4096-byte clusters, position 5000 is cluster 1 with 904 bytes to skip. If its run
    // starts at virtual cluster 0 and disk cluster 100, the read goes to cluster 101, which is
    // sector 808.
    const uint64_t vcn = pos >> shift;
    if (seek_run(r, vcn)) return -1;
    const vesk_ntfs_rlst &rl = r.rl;
    const uint32_t in = static_cast<uint32_t>(pos & (data->cluster_bytes - 1));
    const uint64_t run_left = rl.next_vcn - vcn;
    vesk_size_t piece = left;
    // A run of 2^32 clusters or more is taken to cover all that is left, which keeps the shift
    // from overflowing.
    if (run_left < (1ull << 32) && (run_left << shift) - in < piece)
      piece = static_cast<vesk_size_t>((run_left << shift) - in);
    if (rl.sparse) {
      vesk_memset(buf, 0, piece);
    } else {
      // Set only after seek_run, which may itself read MFT records from the same disk; the
      // caller's hook thus sees the data and not that metadata.
      data->disk->read_hook = hook;
      const vesk_err_t err =
          vesk_disk_read(data->disk, (rl.curr_lcn + (vcn - rl.curr_vcn)) << data->cluster_log2, in,
                         piece, buf);
      data->disk->read_hook = nullptr;
      if (err) return -1;
    }
    buf += piece;
    pos += piece;
    left -= piece;
  }
  return static_cast<vesk_ssize_t>(len);
}

// The fixup must come first, since record_used is to judge the restored bytes. Changes BUF in
// place.
vesk_err_t check_record(ntfs_data *data, uint8_t *buf, uint64_t no) {
  if (fixup(buf, data->rec_bytes, "FILE")) return vesk_errno;
  if (!record_used(data, buf)) return vesk_errno;
  return VESK_ERR_NONE;
}

// Fetches record NO as a slice of the MFT's $DATA, so data->mft->reader must already be set.
// Numbers of 2^40 and up are refused before the product is used, and a record only partly inside
// the MFT fails because the read comes back short.
vesk_err_t read_mft(ntfs_data *data, uint8_t *buf, uint64_t no) {
  attr_reader *r = data->mft->reader;
  const uint64_t ofs = no * data->rec_bytes;
  if (no >> 40 || reader_read(*r, ofs, data->rec_bytes, reinterpret_cast<char *>(buf), nullptr,
                              false) != static_cast<vesk_ssize_t>(data->rec_bytes)) {
    vesk_error(VESK_ERR_BAD_FS, "Read MFT 0x%llX fails", static_cast<unsigned long long>(no));
    return vesk_errno;
  }
  return check_record(data, buf, no);
}

// Reads MFT record NO through the runs of the MFT's first $DATA piece, which
// its own record holds.
vesk_err_t read_mft_direct(ntfs_data *data, uint8_t *buf, uint64_t no) {
  uint32_t pos = 0;
  const uint8_t *a = find_in_record(data, data->mft->rec(), &pos, AT_DATA, UNNAMED, -1);
  if (!a || !a[8] || get64(a + 16) != 0) {
    if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, "No $DATA in MFT 0x0");
    return vesk_errno;
  }
  attr_reader r;
  reader_open_piece(r, data->mft, a);
  // The header sizes describe the whole MFT, but only this piece's runs are at hand, so the limit
  // becomes the piece's end. A last cluster of 63 with 4096-byte clusters gives 262144 bytes, or
  // 256 records of 1024.
  r.data_size = r.init_size = (get64(a + 24) + 1) << (data->cluster_log2 + VESK_DISK_SECTOR_BITS);
  const uint64_t ofs = no * data->rec_bytes;
  if (no >> 40 || reader_read(r, ofs, data->rec_bytes, reinterpret_cast<char *>(buf), nullptr,
                              false) != static_cast<vesk_ssize_t>(data->rec_bytes)) {
    if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, "Read MFT 0x%llX fails", static_cast<unsigned long long>(no));
    return vesk_errno;
  }
  return check_record(data, buf, no);
}

// Reads the record at most once per node, because the fixup has altered the buffer. After a failed
// read the flag stays false and the next call reads afresh.
vesk_err_t load_record(vesk_fshelp_node *node) {
  if (!node->read) {
    if (read_mft(node->data, node->rec(), node->ino)) return vesk_errno;
    node->read = true;
  }
  if (!(get16(node->rec() + 22) & RECORD_IN_USE))
    return vesk_error(VESK_ERR_BAD_FS, "MFT 0x%llX is not in use",
                      static_cast<unsigned long long>(node->ino));
  return VESK_ERR_NONE;
}

// Reads the record of NODE and takes its size. Directories need no $DATA.
vesk_err_t init_file(vesk_fshelp_node *node, bool keep_reader) {
  if (load_record(node)) return vesk_errno;
  if ((get16(node->rec() + 22) & RECORD_DIRECTORY) && !keep_reader) return VESK_ERR_NONE;

  auto *r = static_cast<attr_reader *>(vesk_malloc(sizeof(attr_reader)));
  if (!r) return vesk_errno;
  // R may be used only after a result of 1; for 0 and -1 nothing in it remains to be closed.
  const int found = reader_open(*r, node, AT_DATA, UNNAMED);
  if (found <= 0) {
    vesk_free(r);
    if (found == 0)
      vesk_error(VESK_ERR_BAD_FS, "No $DATA in MFT 0x%llX", static_cast<unsigned long long>(node->ino));
    return vesk_errno;
  }
  node->size = r->data_size;
  // With keep_reader the node owns the reader and free_node releases it; otherwise it served only
  // to learn the size.
  if (keep_reader) {
    node->reader = r;
  } else {
    reader_close(*r);
    vesk_free(r);
  }
  return VESK_ERR_NONE;
}

void free_node(vesk_fshelp_node *node) {
  if (!node) return;
  if (node->reader) {
    reader_close(*node->reader);
    vesk_free(node->reader);
  }
  vesk_free(node);
}

// Also serves half-built mounts: ntfs_data starts zeroed, so a root or mft not yet made is null
// and free_node skips it. DATA goes last because the nodes point to it.
void unmount(ntfs_data *data) {
  if (!data) return;
  free_node(data->root);
  free_node(data->mft);
  vesk_free(data);
}

// Sizes in the boot sector: positive values count clusters, others give
// a power of two in bytes.
uint64_t record_size(int8_t v, uint32_t cluster_bytes) {
  // A byte of 0xf6 is -10 as a signed value and gives 1024 bytes. Zero gives 1 and exponents of 32
  // or more give 0, both of which the caller's range check turns down.
  if (v > 0) return static_cast<uint64_t>(v) * cluster_bytes;
  return -v < 32 ? 1ull << -v : 0;
}

ntfs_data *mount_checked(vesk_disk *disk) {
  uint8_t bs[512];
  if (vesk_disk_read(disk, 0, 0, sizeof(bs), bs)) return nullptr;
  if (vesk_memcmp(bs + 3, "NTFS", 4) != 0) {
    vesk_error(VESK_ERR_BAD_FS, "not an ntfs filesystem");
    return nullptr;
  }
  const uint32_t bps = get16(bs + 11);
  uint32_t spc = bs[13];
  // A byte of 0xf4 is 244, so 256 - 244 = 12 and a cluster has 4096 sectors. Exponents of 16 or
  // more become 0 and fail the next test.
  if (spc > 0x80) spc = 256 - spc < 16 ? 1u << (256 - spc) : 0;  // large clusters: a power of two
  if (bps < 512 || bps > 4096 || (bps & (bps - 1)) || !spc || (spc & (spc - 1))) {
    vesk_error(VESK_ERR_BAD_FS, "invalid boot sector");
    return nullptr;
  }
  // Rebased to 512-byte sectors: 4096-byte sectors with 8 per cluster give 3 + 12 - 9 = 6, so
  // clusters of 32768 bytes.
  const int cluster_log2 = __builtin_ctz(spc) + __builtin_ctz(bps) - VESK_DISK_SECTOR_BITS;
  if (cluster_log2 > 16) {
    vesk_error(VESK_ERR_BAD_FS, "invalid boot sector");
    return nullptr;
  }
  const uint32_t cluster_bytes = 512u << cluster_log2;
  const uint64_t rec = record_size(static_cast<int8_t>(bs[64]), cluster_bytes);
  const uint64_t idx = record_size(static_cast<int8_t>(bs[68]), cluster_bytes);
  // MFT records may have up to 1024 bytes and index records up to 16384, which also bounds the
  // buffers allocated for them.
  if (rec < 512 || rec > 2 * 512 || idx < 512 || idx > 32 * 512) {
    vesk_error(VESK_ERR_BAD_FS, "invalid record sizes");
    return nullptr;
  }
  const uint64_t mft_lcn = get64(bs + 48);
  // The volume's sector count, converted to 512-byte units; total_clusters, which limits every
  // run, is derived from it.
  const uint64_t total = get64(bs + 40) * (bps / 512);
  // The upper bound keeps the shift that forms mft_start within 64 bits.
  if (mft_lcn == 0 || mft_lcn >> 40) {
    vesk_error(VESK_ERR_BAD_FS, "invalid boot sector");
    return nullptr;
  }

  auto *data = static_cast<ntfs_data *>(vesk_zalloc(sizeof(ntfs_data)));
  if (!data) return nullptr;
  data->disk = disk;
  data->cluster_log2 = cluster_log2;
  data->cluster_bytes = cluster_bytes;
  data->rec_bytes = static_cast<uint32_t>(rec);
  data->idx_bytes = static_cast<uint32_t>(idx);
  data->mft_start = mft_lcn << cluster_log2;
  data->total_clusters = total >> cluster_log2;
  data->serial = get64(bs + 72);
  auto fail = [&]() -> ntfs_data * {
    unmount(data);
    return nullptr;
  };

  data->mft = new_node(data, 0);
  if (!data->mft) return fail();
  // Record 0 describes where the MFT lies, so it can't be found through read_mft and is read
  // straight from the boot sector's location.
  if (vesk_disk_read(disk, data->mft_start, 0, data->rec_bytes, data->mft->rec()) ||
      check_record(data, data->mft->rec(), 0))
    return fail();
  data->mft->read = true;
  if (!(get16(data->mft->rec() + 22) & RECORD_IN_USE)) {
    vesk_error(VESK_ERR_BAD_FS, "MFT 0x0 is not in use");
    return fail();
  }
  auto *r = static_cast<attr_reader *>(vesk_malloc(sizeof(attr_reader)));
  if (!r) return fail();
  const int found = reader_open(*r, data->mft, AT_DATA, UNNAMED);
  // A resident $DATA has no runs through which further records could be located.
  if (found <= 0 || r->resident) {
    if (found > 0) reader_close(*r);
    vesk_free(r);
    if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, found ? "$DATA should be non-resident" : "No $DATA in MFT 0x0");
    return fail();
  }
  // From here on read_mft works. The root node below depends on it, so this can't move further
  // down.
  data->mft->reader = r;
  data->mft->size = r->data_size;

  data->root = new_node(data, MFT_ROOT);
  if (!data->root || init_file(data->root, false)) return fail();
  if (!(get16(data->root->rec() + 22) & RECORD_DIRECTORY)) {
    vesk_error(VESK_ERR_BAD_FS, "MFT 0x5 is not a directory");
    return fail();
  }
  return data;
}

// Any failure, even a lack of memory, reaches the caller as the one "not an ntfs filesystem"
// error; the specific message is only given to vesk_dprintf.
ntfs_data *mount(vesk_disk *disk) {
  ntfs_data *data = mount_checked(disk);
  if (!data) {
    vesk_error_push();
    vesk_dprintf("ntfs", "%s\n", vesk_errmsg);
    vesk_error_pop();
    vesk_error(VESK_ERR_BAD_FS, "not an ntfs filesystem");
  }
  return data;
}

// Lists the index entries in [START, END) of BUF. 1: the hook stopped;
// 0: the last entry was reached; -1: error.
int list_entries(ntfs_data *data, const uint8_t *buf, uint32_t start, uint32_t end,
                 vesk_fshelp_dir_hook_t hook) {
  uint32_t pos = start;
  while (pos < end && end - pos >= 16) {
    const uint8_t *e = buf + pos;
    const uint32_t len = get16(e + 8);
    const uint32_t keylen = get16(e + 10);
    // Tested before the key checks, since the closing entry carries no file name that could pass
    // them.
    if (get16(e + 12) & INDEX_ENTRY_LAST) return 0;
    // The order of tests matters: e[80], the name length, is read only once the entry is known to
    // span at least 16 + 66 = 82 bytes. The minimum length also guarantees that the walk advances.
    if (len < 16 || len % 8 || len > end - pos || keylen < 66 || 16 + keylen > len ||
        66u + 2u * e[80] > keylen) {
      vesk_error(VESK_ERR_BAD_FS, "invalid index entry");
      return -1;
    }
    pos += len;
    const uint8_t ns = e[81];
    if (ns == NAMESPACE_DOS) continue;  // the long name of the same file is listed
    // Bits 32 to 47 of the record number. The node below is made from the low 32 bits alone, so
    // larger numbers are refused rather than cut short.
    if (get16(e + 4)) {
      vesk_error(VESK_ERR_BAD_FS, "64-bit MFT number");
      return -1;
    }
    uint16_t units[MAX_NAME_UNITS];
    const unsigned n = e[80];
    for (unsigned i = 0; i < n; i++) units[i] = get16(e + 82 + 2 * i);
    // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for two units),
    // plus the terminator. The length is a single byte, so 255 units are enough.
    char name[MAX_NAME_UNITS * 3 + 1];
    *vesk_utf16_to_utf8(reinterpret_cast<uint8_t *>(name), units, n) = '\0';

    int type = (get32(e + 72) & FILE_ATTR_DIRECTORY) ? VESK_FSHELP_TYPE_DIRECTORY
                                                      : VESK_FSHELP_TYPE_REGULAR;
    if (ns != NAMESPACE_POSIX) type |= VESK_FSHELP_FLAG_CASE_INSENSITIVE;
    // Holds just the record number; the record is read when something needs it. The hook receives
    // the node, and it is not freed here.
    vesk_fshelp_node *node = new_node(data, get32(e));
    if (!node) return -1;
    if (hook(name, type, node)) return 1;
  }
  return 0;
}

// Lists the entries of the index records whose bits are set in the
// directory's $BITMAP. 1: stopped; 0: done; -1: error.
int list_allocation(vesk_fshelp_node *dir, const uint8_t *bitmap, uint32_t bits_bytes,
                    vesk_fshelp_dir_hook_t hook) {
  // The index is a tree, but its child links are not followed: the bitmap names the records in
  // use, and each is listed in turn. Entries therefore don't come out in sorted order.
  ntfs_data *data = dir->data;
  attr_reader r;
  const int found = reader_open(r, dir, AT_INDEX_ALLOCATION, I30);
  if (found <= 0) {
    if (!found) vesk_error(VESK_ERR_BAD_FS, "$BITMAP without $INDEX_ALLOCATION");
    return -1;
  }
  uint8_t *rec = nullptr;
  int result = 0;
  if (r.resident) {
    vesk_error(VESK_ERR_BAD_FS, "$INDEX_ALLOCATION should be non-resident");
    result = -1;
  } else if (!(rec = static_cast<uint8_t *>(vesk_malloc(data->idx_bytes)))) {
    result = -1;
  }
  for (uint64_t i = 0; result == 0 && i < static_cast<uint64_t>(bits_bytes) * 8; i++) {
    if (!(bitmap[i / 8] & (1u << (i % 8)))) continue;
    // Bit number times record size: with 4096-byte index records, bit 5 stands for the record at
    // offset 20480.
    const uint64_t ofs = i * data->idx_bytes;
    if (ofs + data->idx_bytes > r.data_size) {
      vesk_error(VESK_ERR_BAD_FS, "index record outside $INDEX_ALLOCATION");
      result = -1;
      break;
    }
    if (reader_read(r, ofs, data->idx_bytes, reinterpret_cast<char *>(rec), nullptr, false) !=
            static_cast<vesk_ssize_t>(data->idx_bytes) ||
        fixup(rec, data->idx_bytes, "INDX")) {
      result = -1;
      break;
    }
    // Both offsets in the index header count from that header, at byte 24 of the record. The end
    // is summed in 64 bits so that a huge value fails the test instead of wrapping.
    const uint32_t start = 24 + get32(rec + 24);
    const uint64_t end = 24 + static_cast<uint64_t>(get32(rec + 28));
    if (start > data->idx_bytes || end > data->idx_bytes) {
      vesk_error(VESK_ERR_BAD_FS, "invalid index record");
      result = -1;
      break;
    }
    result = list_entries(data, rec, start, static_cast<uint32_t>(end), hook);
  }
  vesk_free(rec);
  reader_close(r);
  return result;
}

// Lists the entries kept in the directory's $INDEX_ROOT. 1: stopped;
// 0: done; -1: error.
int list_root(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  attr_cursor c;
  if (cursor_init(c, dir)) return -1;
  // Stays -1 if no usable root is found, which becomes an error below unless one is already set.
  int result = -1;
  // The directory index is the $I30 root over file names.
  while (const uint8_t *root = cursor_next(c, AT_INDEX_ROOT, I30)) {
    uint32_t vlen;
    const uint8_t *v = resident_value(root, &vlen);
    // 16 bytes of root header and 16 of index header must be present before the offsets at 16 and
    // 20 are read.
    if (root[8] || vlen < 32) break;
    if (v[0] != AT_FILE_NAME) continue;
    // Relative to the index header, which starts at byte 16 of the value.
    const uint32_t start = 16 + get32(v + 16);
    const uint64_t end = 16 + static_cast<uint64_t>(get32(v + 20));
    if (start <= vlen && end <= vlen)
      result = list_entries(dir->data, v, start, static_cast<uint32_t>(end), hook);
    break;
  }
  if (result < 0 && !vesk_errno) vesk_error(VESK_ERR_BAD_FS, "No $INDEX_ROOT");
  cursor_fini(c);
  return result;
}

// Returns 1 only when the hook stopped the walk. Errors also give 0, so callers must look at
// vesk_errno to tell a failure from a directory listed to its end.
int iterate_dir(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) {
  if (init_file(dir, false)) return 0;
  int result = list_root(dir, hook);
  if (result != 0) return result > 0 ? 1 : 0;

  // Larger directories keep the rest in index records, one bit each.
  attr_reader r;
  // Without a $BITMAP the root held everything and the listing is complete. A failure returns 0 as
  // well, with vesk_errno set.
  if (reader_open(r, dir, AT_BITMAP, I30) <= 0) return 0;
  uint8_t *bitmap = nullptr;
  const vesk_size_t size = static_cast<vesk_size_t>(r.data_size);
  // The size limit is tested first, so nothing is allocated or read for an oversized bitmap.
  if (r.data_size > MAX_BITMAP_SIZE ||
      !(bitmap = static_cast<uint8_t *>(vesk_malloc(size ? size : 1))) ||
      reader_read(r, 0, size, reinterpret_cast<char *>(bitmap), nullptr, false) !=
          static_cast<vesk_ssize_t>(size)) {
    if (!r.resident || !vesk_errno) vesk_error(VESK_ERR_BAD_FS, "Fails to read non-resident $BITMAP");
  }
  reader_close(r);
  // A clear vesk_errno is the sign that the bitmap was allocated and read in full.
  if (!vesk_errno) result = list_allocation(dir, bitmap, size, hook);
  vesk_free(bitmap);
  return result > 0 ? 1 : 0;
}

char *read_symlink(vesk_fshelp_node *) {
  vesk_error(VESK_ERR_BAD_FS, "ntfs has no symbolic links");
  return nullptr;
}

// TYPE restricts what the path may lead to; 0 is passed when the kind doesn't matter. The node
// found may be data->root itself, which belongs to the mount.
vesk_err_t find(ntfs_data *data, const char *path, vesk_fshelp_node **found, int type) {
  return vesk_fshelp_find_file(path, data->root, found, iterate_dir, read_symlink, type);
}

vesk_err_t ntfs_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  mod_ref();
  ntfs_data *data = mount(device->disk);
  if (data) (void)vesk::fshelp_list(path, data->root, iterate_dir, read_symlink, free_node, hook);
  unmount(data);
  mod_unref();
  return vesk_errno;
}

// On success the node goes into file->data, and the mount, reachable through node->data, and the
// module reference stay alive until ntfs_close. Each failure path releases all of them here.
vesk_err_t ntfs_open(vesk_file *file, const char *name) {
  mod_ref();
  ntfs_data *data = mount(file->device->disk);
  if (data) {
    vesk_fshelp_node *node = nullptr;
    if (find(data, name, &node, VESK_FSHELP_TYPE_REGULAR) == VESK_ERR_NONE) {
      if (init_file(node, true) == VESK_ERR_NONE) {
        file->data = node;
        file->size = node->size;
        file->offset = 0;
        return VESK_ERR_NONE;
      }
      // The root is freed by unmount, so freeing it here would free it twice.
      if (node != data->root) free_node(node);
    }
  }
  unmount(data);
  mod_unref();
  return vesk_errno;
}

vesk_ssize_t ntfs_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *node = static_cast<vesk_fshelp_node *>(file->data);
  // An offset equal to the size is allowed and reads 0 bytes.
  if (file->offset > node->size) {
    vesk_error(VESK_ERR_BAD_FS, "Bad offset");
    return -1;
  }
  return reader_read(*node->reader, file->offset, len, buf, file->read_hook, true);
}

vesk_err_t ntfs_close(vesk_file *file) {
  auto *node = static_cast<vesk_fshelp_node *>(file->data);
  // Fetched before the node is freed, since the node holds the only link from the file to its
  // mount.
  ntfs_data *data = node->data;
  free_node(node);
  unmount(data);
  file->data = nullptr;
  mod_unref();
  return vesk_errno;
}

// Reads the $VOLUME_NAME of the file /$Volume. A missing, non-resident or empty name leaves the
// label null without an error of its own.
vesk_err_t ntfs_label(vesk_device *device, char **label) {
  *label = nullptr;
  mod_ref();
  ntfs_data *data = mount(device->disk);
  vesk_fshelp_node *node = nullptr;
  // load_record is enough here; init_file would also insist on a $DATA attribute.
  if (data && find(data, "/$Volume", &node, 0) == VESK_ERR_NONE &&
      load_record(node) == VESK_ERR_NONE) {
    attr_reader r;
    if (reader_open(r, node, AT_VOLUME_NAME, UNNAMED) > 0) {
      if (r.resident && r.value_len >= 2) {
        uint16_t units[128];
        // Two bytes per unit, and names longer than 128 units are cut to fit the array.
        const unsigned n = r.value_len / 2 < 128 ? r.value_len / 2 : 128;
        for (unsigned i = 0; i < n; i++) units[i] = get16(r.value + 2 * i);
        *label = static_cast<char *>(vesk_malloc(n * 3 + 1));
        if (*label) *vesk_utf16_to_utf8(reinterpret_cast<uint8_t *>(*label), units, n) = '\0';
      }
      reader_close(r);
    }
  }
  // NODE is null if the lookup was not reached, and free_node accepts that.
  if (data && node != data->root) free_node(node);
  unmount(data);
  mod_unref();
  return vesk_errno;
}

// The boot sector's serial number as 16 lower-case hex digits, padded with zeros: 0x1a2b becomes
// 0000000000001a2b. The string is allocated and handed to the caller.
vesk_err_t ntfs_uuid(vesk_device *device, char **uuid) {
  *uuid = nullptr;
  mod_ref();
  ntfs_data *data = mount(device->disk);
  if (data) *uuid = vesk_xasprintf("%016llx", static_cast<unsigned long long>(data->serial));
  unmount(data);
  mod_unref();
  return vesk_errno;
}

vesk_fs ntfs_fs = {
    .name = "ntfs",
    .dir = ntfs_dir,
    .open = ntfs_open,
    .read = ntfs_read,
    .close = ntfs_close,
    .label = ntfs_label,
    .uuid = ntfs_uuid,
    .mtime = nullptr,
    .next = nullptr,
};

}  // namespace

VESK_MOD_INIT(ntfs) {
  // Set before registering, so that operations started afterwards find the module they must hold.
  my_mod = mod;
  vesk_fs_register(&ntfs_fs);
}

VESK_MOD_FINI(ntfs) { vesk_fs_unregister(&ntfs_fs); }
