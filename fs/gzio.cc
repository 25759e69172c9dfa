// Transparent gzip decompression (RFC 1952): a file whose reads yield the
// decompressed contents of another. Members follow each other until the
// data end; each member's CRC and length are checked against its trailer.
//
// The size comes from the last trailer, which is right for one member but
// not for several (nor with padding after the last, nor past 4 GiB). A
// claim no single member can make (less than the compressed data, or less
// than VERIFY_AHEAD) is checked at open by decoding everything; otherwise a
// read that comes within VERIFY_AHEAD of the claimed end lets a copy of the
// decoder run to the end first. Either way the trailers get checked and the
// size is corrected before a reader could take a short read for the end.
#include <vesk/crc.h>
#include <vesk/dl.h>
#include <vesk/gzio.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "inflate.h"

namespace {

namespace inf = vesk::inflate;

constexpr uint8_t FLAG_EXTRA = 0x04;
constexpr uint8_t FLAG_NAME = 0x08;
constexpr uint8_t FLAG_COMMENT = 0x10;
// Header CRC, and the reserved bits.
constexpr uint8_t FLAGS_UNSUPPORTED = 0xe2;

struct gz_data {
  vesk_file *file;      // the compressed file
  uint64_t data_start;  // where the first member's DEFLATE data begin
  uint64_t base;        // decompressed offset of the output buffer's first byte
  uint32_t crc;         // of the member's output up to CRC_POS
  uint32_t crc_pos;
  uint32_t member_size;  // output of the member, modulo 2^32
  bool done;             // the last member's trailer has been read
  bool verified;         // the file's size is known to be the true one
  inf::stream s;
};

vesk_dl *my_mod;

// Readers that take a short read for the end read in chunks up to this.
constexpr uint64_t VERIFY_AHEAD = 65536;

bool fail(vesk_err_t code, const char *what) {
  vesk_error(code, "%s", what);
  return false;
}
bool unsupported() { return fail(VESK_ERR_BAD_GZIP_DATA, "unsupported gzip format"); }

bool is_magic(uint8_t a, uint8_t b) { return a == 0x1f && (b == 0x8b || b == 0x9e); }

// The member header after its two magic bytes, read through the stream.
bool member_header_rest(inf::stream *s) {
  uint8_t h[8];
  for (uint8_t &b : h)
    if (!inf::next_byte(s, &b)) return unsupported();
  const uint8_t flags = h[1];
  if (h[0] != 8 || (flags & FLAGS_UNSUPPORTED)) return unsupported();
  uint8_t b;
  if (flags & FLAG_EXTRA) {
    uint8_t lo, hi;
    if (!inf::next_byte(s, &lo) || !inf::next_byte(s, &hi)) return unsupported();
    for (unsigned n = lo | hi << 8; n > 0; n--)
      if (!inf::next_byte(s, &b)) return unsupported();
  }
  constexpr uint8_t STRINGS[] = {FLAG_NAME, FLAG_COMMENT};
  for (uint8_t flag : STRINGS) {
    if (!(flags & flag)) continue;
    do
      if (!inf::next_byte(s, &b)) return unsupported();
    while (b != 0);
  }
  return true;
}

bool restart(gz_data *gz) {
  if (vesk_file_seek(gz->file, gz->data_start) == static_cast<vesk_off_t>(-1)) return false;
  inf::reset_input(&gz->s);
  gz->s.pos = 0;
  gz->s.fixed_tables = false;
  inf::start_member(&gz->s);
  gz->base = 0;
  gz->crc = 0;
  gz->crc_pos = 0;
  gz->member_size = 0;
  gz->done = false;
  return true;
}

uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A member's last block has ended: check its trailer, then start the next
// member, or end where no more gzip data follow (gzip ignores what trails).
bool end_member(gz_data *gz) {
  uint8_t t[8];
  for (uint8_t &b : t)
    if (!inf::next_byte(&gz->s, &b))
      return vesk_errno != VESK_ERR_NONE ||
             fail(VESK_ERR_BAD_GZIP_DATA, "unexpected end of compressed data");
  if (le32(t) != gz->crc)
    return fail(VESK_ERR_BAD_GZIP_DATA, "the CRC of the uncompressed data does not match");
  if (le32(t + 4) != gz->member_size)
    return fail(VESK_ERR_BAD_GZIP_DATA, "the length of the uncompressed data does not match");

  uint8_t m0, m1;
  if (!inf::next_byte(&gz->s, &m0) || !inf::next_byte(&gz->s, &m1) || !is_magic(m0, m1)) {
    gz->done = true;
    return vesk_errno == VESK_ERR_NONE;
  }
  if (!member_header_rest(&gz->s)) return false;
  inf::start_member(&gz->s);
  gz->crc = 0;
  gz->member_size = 0;
  return true;
}

// Decodes the next piece of output, first making room by keeping only the
// last window of what the buffer holds.
bool produce(gz_data *gz) {
  inf::stream *s = &gz->s;
  if (s->pos > inf::BUF_SIZE - inf::MAX_MATCH) {
    const uint32_t shift = s->pos - inf::WINDOW;
    vesk_memmove(s->buf, s->buf + shift, inf::WINDOW);
    s->pos = inf::WINDOW;
    s->lo = s->lo > shift ? s->lo - shift : 0;
    gz->crc_pos = s->pos;
    gz->base += shift;
  }
  const inf::result r = inf::run(s);
  const uint32_t n = s->pos - gz->crc_pos;
  gz->crc = vesk_getcrc32(gz->crc, s->buf + gz->crc_pos, n);
  gz->member_size += n;
  gz->crc_pos = s->pos;
  if (r == inf::result::ERROR) return false;
  if (r == inf::result::MEMBER_END) return end_member(gz);
  return true;
}

// Decodes to the end of the data, which checks every trailer, and takes
// the size of all the output.
bool verify_size(vesk_file *file, gz_data *gz) {
  while (!gz->done)
    if (!produce(gz)) return false;
  file->size = gz->base + gz->s.pos;
  gz->verified = true;
  return true;
}

// The same with a copy of the decoder, so that the reader's place stays.
bool verify_ahead(vesk_file *file, gz_data *gz) {
  if (gz->done) return verify_size(file, gz);
  auto *copy = static_cast<gz_data *>(vesk_malloc(sizeof(gz_data)));
  if (!copy) return false;
  vesk_memcpy(copy, gz, sizeof(gz_data));
  const vesk_off_t at = vesk_file_tell(gz->file);
  const bool ok = verify_size(file, copy);
  vesk_free(copy);
  gz->verified = ok;
  // The copy read on; the file goes back to where this decoder reads next.
  return vesk_file_seek(gz->file, at) != static_cast<vesk_off_t>(-1) && ok;
}

vesk_ssize_t gz_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *gz = static_cast<gz_data *>(file->data);
  uint64_t pos = file->offset;
  if (pos < gz->base && !restart(gz)) return -1;

  vesk_size_t copied = 0;
  while (len > 0 && vesk_errno == VESK_ERR_NONE) {
    const uint64_t reached = gz->base + gz->s.pos;
    if (pos >= reached) {
      if (gz->done) break;
      if (!produce(gz)) return -1;
      continue;
    }
    const uint64_t avail = reached - pos;
    const vesk_size_t n = avail < len ? static_cast<vesk_size_t>(avail) : len;
    vesk_memcpy(buf + copied, gz->s.buf + (pos - gz->base), n);
    pos += n;
    copied += n;
    len -= n;
  }
  if (vesk_errno != VESK_ERR_NONE) return -1;
  if (!gz->verified && (gz->done || pos + VERIFY_AHEAD >= file->size) && !verify_ahead(file, gz))
    return -1;
  return static_cast<vesk_ssize_t>(copied);
}

vesk_err_t gz_close(vesk_file *file) {
  auto *gz = static_cast<gz_data *>(file->data);
  // The device belongs to the compressed file, which closes it.
  (void)vesk_file_close(gz->file);
  file->device = nullptr;
  vesk_free(gz);
  file->data = nullptr;
  if (my_mod) vesk_dl_unref(my_mod);
  return vesk_errno;
}

vesk_fs gzio_fs = {
    .name = "gzio",
    .dir = nullptr,
    .open = nullptr,
    .read = gz_read,
    .close = gz_close,
    .label = nullptr,
    .uuid = nullptr,
    .mtime = nullptr,
    .next = nullptr,
};

// Reads the first member's header and the last trailer. BAD_FILE_TYPE when
// FILE is not gzip data at all.
bool open_stream(gz_data *gz, vesk_file *wrapper) {
  vesk_file *file = gz->file;
  if (file->offset != 0 && vesk_file_seek(file, 0) == static_cast<vesk_off_t>(-1)) return false;
  inf::reset_input(&gz->s);
  uint8_t m0, m1;
  if (!inf::next_byte(&gz->s, &m0) || !inf::next_byte(&gz->s, &m1) || !is_magic(m0, m1) ||
      file->size < 10) {
    if (vesk_errno == VESK_ERR_NONE) vesk_error(VESK_ERR_BAD_FILE_TYPE, "no gzip magic found");
    return false;
  }
  if (!member_header_rest(&gz->s)) return false;
  gz->data_start = file->offset - (gz->s.in_end - gz->s.in_pos);

  uint8_t t[8];
  if (file->size < sizeof t ||
      vesk_file_seek(file, file->size - sizeof t) == static_cast<vesk_off_t>(-1) ||
      vesk_file_read(file, t, sizeof t) != static_cast<vesk_ssize_t>(sizeof t)) {
    if (vesk_errno == VESK_ERR_NONE) vesk_error(VESK_ERR_BAD_FILE_TYPE, "unsupported gzip format");
    return false;
  }
  wrapper->size = le32(t + 4);
  if (!restart(gz)) return false;
  // DEFLATE adds at most 5 bytes to every 65535 it stores.
  const uint64_t compressed = file->size - gz->data_start;
  if (wrapper->size >= VERIFY_AHEAD && compressed <= wrapper->size + wrapper->size / 8192 + 64)
    return true;
  return verify_size(wrapper, gz);
}

}  // namespace

vesk_file *vesk_gzio_open(vesk_file *file, int transparent) {
  auto *wrapper = static_cast<vesk_file *>(vesk_zalloc(sizeof(vesk_file)));
  auto *gz = wrapper ? static_cast<gz_data *>(vesk_zalloc(sizeof(gz_data))) : nullptr;
  if (gz) {
    gz->file = file;
    gz->s.file = file;
    wrapper->device = file->device;
    wrapper->fs = &gzio_fs;
    wrapper->data = gz;
    if (open_stream(gz, wrapper)) {
      if (my_mod) vesk_dl_ref(my_mod);
      return wrapper;
    }
  }
  vesk_free(gz);
  vesk_free(wrapper);
  (void)vesk_file_seek(file, 0);
  if (transparent && vesk_errno == VESK_ERR_BAD_FILE_TYPE) {
    vesk_errno = VESK_ERR_NONE;
    return file;
  }
  return nullptr;
}

vesk_file *vesk_gzfile_open(const char *name, int transparent) {
  vesk_file *file = vesk_file_open(name);
  if (!file) return nullptr;
  vesk_file *wrapped = vesk_gzio_open(file, transparent);
  if (!wrapped) (void)vesk_file_close(file);
  return wrapped;
}

VESK_MOD_INIT(gzio) { my_mod = mod; }

VESK_MOD_FINI(gzio) {}
