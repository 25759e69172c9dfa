// Font files: sections of a 4-character name, a 32-bit big-endian length
// and that many bytes, beginning with "FILE" = "PFF2" and ending with
// "DATA", which holds the glyphs the index points to.
#include <vesk/bufio.h>
#include <vesk/cpp/endian.h>
#include <vesk/cpp/guard.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "font_internal.h"

namespace font {
namespace {

// Loads a font's name, metrics and sorted character index, and leaves the glyphs in the file to be
// read one at a time later. load_file checks the header, lets each recognised section fill its
// field and skips the others until DATA, then rejects a font that lacks required values. The file
// stays open in the record because read_glyph seeks in it by the offsets of the index. Lengths are
// compared with the bytes that remain before memory is allocated for them, and on failure the
// reason is left in the error state.
constexpr vesk_size_t BUFFER_SIZE = 1024;
constexpr vesk_size_t INDEX_ENTRY_SIZE = 9;

// The name has no terminating zero, so it is compared as exactly 4 bytes. The length is already in
// host byte order and does not count the name or itself.
struct section {
  char name[4];
  uint32_t length;

  bool is(const char *n) const { return vesk_memcmp(name, n, 4) == 0; }
  // The name as printable characters, for messages.
  char c(int i) const { return vesk_isprint(name[i]) ? name[i] : '?'; }
};

// One index entry as it lies in the file: 4 + 1 + 4 bytes with no padding, which the assertion
// below checks because records are read straight into this struct.
struct index_entry_record {
  vesk::be32 code;
  uint8_t storage_flags;
  vesk::be32 offset;
};
static_assert(sizeof(index_entry_record) == INDEX_ENTRY_SIZE);

struct glyph_header {
  vesk::be16 width;
  vesk::be16 height;
  vesk::be16 offset_x;
  vesk::be16 offset_y;
  vesk::be16 device_width;
};
static_assert(sizeof(glyph_header) == 10);

vesk_err_t bad_font(const char *message) { return vesk_error(VESK_ERR_BAD_FONT, "%s", message); }

vesk_err_t truncated(const section &s) {
  return vesk_error(VESK_ERR_BAD_FONT,
                    "Font file format error: section %c%c%c%c runs past the end of the file",
                    s.c(0), s.c(1), s.c(2), s.c(3));
}

// Gives 0 when the offset is at or past the end, so that the length checks never see a difference
// that went below zero.
vesk_off_t remaining(const vesk_file *f) { return f->size > f->offset ? f->size - f->offset : 0; }

// END is a file that stops cleanly between two sections; a name or length cut short is FAILED.
enum class next_section { FOUND, END, FAILED };

next_section read_section(vesk_file *f, section *s) {
  vesk_ssize_t n = vesk_file_read(f, s->name, 4);
  // A read of 0 bytes is the end only if no error is set; otherwise it falls through to the
  // failure below, as do 1 to 3 bytes.
  if (n == 0 && vesk_errno == VESK_ERR_NONE) return next_section::END;
  if (n != 4) {
    bad_font("Font format error: can't read section name");
    return next_section::FAILED;
  }
  vesk::be32 length;
  if (vesk_file_read(f, &length, 4) != 4) {
    bad_font("Font format error: can't read section length");
    return next_section::FAILED;
  }
  s->length = length;
  return next_section::FOUND;
}

// Reads exactly LEN bytes of section S.
vesk_err_t read_exact(vesk_file *f, const section &s, void *buf, vesk_size_t len) {
  if (len > remaining(f)) return truncated(s);
  // (A read of 0 bytes would read the rest of the file.)
  if (len == 0) return VESK_ERR_NONE;
  vesk_ssize_t n = vesk_file_read(f, buf, len);
  if (n != static_cast<vesk_ssize_t>(len)) {
    // A negative count has set its own error, which is kept; a short read has not, so it is
    // reported as truncation.
    if (n < 0) return vesk_errno;
    return truncated(s);
  }
  return VESK_ERR_NONE;
}

// The section's data as a string.
char *read_text(vesk_file *f, const section &s) {
  // Tested here as well as in read_exact, so that a length beyond the file is refused before the
  // allocation.
  if (s.length > remaining(f)) {
    truncated(s);
    return nullptr;
  }
  auto *text = static_cast<char *>(vesk_malloc(s.length + 1));
  if (!text) return nullptr;
  if (read_exact(f, s, text, s.length) != VESK_ERR_NONE) {
    vesk_free(text);
    return nullptr;
  }
  text[s.length] = '\0';
  return text;
}

// The value is unsigned, 0 to 65535: the bytes 0x01 0x02 give 258.
vesk_err_t read_u16(vesk_file *f, const section &s, int *out) {
  if (s.length != 2)
    return vesk_error(VESK_ERR_BAD_FONT,
                      "Font file format error: section %c%c%c%c length is %d but should be 2",
                      s.c(0), s.c(1), s.c(2), s.c(3), static_cast<int>(s.length));
  vesk::be16 v;
  if (read_exact(f, s, &v, 2) != VESK_ERR_NONE) return vesk_errno;
  *out = v;
  return VESK_ERR_NONE;
}

// Stable bottom-up merge sort of the index by code point: lookups then use
// a binary search and find the same (first) entry a linear search would.
vesk_err_t sort_index(vesk_font *font) {
  uint32_t n = font->num_chars;
  vesk_font_index_entry *a = font->char_index;
  bool sorted = true;
  // An index already in order, an empty one included, needs no temporary memory.
  for (uint32_t i = 1; i < n && sorted; i++) sorted = a[i - 1].code <= a[i].code;
  if (sorted) return VESK_ERR_NONE;
  auto *tmp = static_cast<vesk_font_index_entry *>(vesk_malloc(n * sizeof(vesk_font_index_entry)));
  if (!tmp) return vesk_errno;
  vesk_font_index_entry *src = a, *dst = tmp;
  // Each pass merges neighbouring runs of width entries from src to dst, then swaps the two. Codes
  // 5, 3, 4, 1 become 3, 5, 1, 4 at width 1 and 1, 3, 4, 5 at width 2.
  for (uint32_t width = 1; width < n; width *= 2) {
    for (uint32_t lo = 0; lo < n; lo += 2 * width) {
      uint32_t mid = lo + width < n ? lo + width : n, hi = lo + 2 * width < n ? lo + 2 * width : n;
      // The right run gives its entry only when its code is strictly smaller, so equal codes keep
      // their file order; the sort is stable because of this.
      uint32_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = src[j].code < src[i].code ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    vesk_font_index_entry *t = src;
    src = dst;
    dst = t;
    // Past half of n, this pass has merged everything, and leaving here keeps the doubling of
    // width from overflowing.
    if (width > n / 2) break;
  }
  // After an odd number of passes the result lies in tmp and has to be copied back, since the font
  // owns only a.
  if (src != a) vesk_memcpy(a, src, n * sizeof *a);
  vesk_free(tmp);
  return VESK_ERR_NONE;
}

vesk_err_t read_index(vesk_file *f, const section &s, vesk_font *font) {
  if (s.length % INDEX_ENTRY_SIZE)
    return vesk_error(VESK_ERR_BAD_FONT,
                      "Font file format error: character index length %d is not a multiple of "
                      "the entry size %d",
                      static_cast<int>(s.length), static_cast<int>(INDEX_ENTRY_SIZE));
  if (s.length > remaining(f)) return truncated(s);
  uint32_t count = s.length / INDEX_ENTRY_SIZE;
  // Keeps the size of the array within 32 bits.
  if (count > 0xffffffffu / sizeof(vesk_font_index_entry))
    return vesk_error(VESK_ERR_OUT_OF_MEMORY, "out of memory");
  // A second index replaces the first.
  vesk_free(font->char_index);
  font->num_chars = 0;
  // An empty index still asks for 1 byte, so that a null result can only mean that the allocation
  // failed.
  font->char_index = static_cast<vesk_font_index_entry *>(
      vesk_malloc(count ? count * static_cast<vesk_size_t>(sizeof(vesk_font_index_entry)) : 1));
  if (!font->char_index) return vesk_errno;
  for (uint32_t i = 0; i < count; i++) {
    index_entry_record r;
    if (read_exact(f, s, &r, sizeof r) != VESK_ERR_NONE) return vesk_errno;
    font->char_index[i] = {r.code, r.storage_flags, r.offset, nullptr};
    // Grows with each entry filled in, so that after a failed read free_font visits only entries
    // whose glyph pointer has been set.
    font->num_chars = i + 1;
  }
  return sort_index(font);
}

// Lets a file with sections this loader does not know still load. The check comes first so that
// the seek stays inside the file.
vesk_err_t skip(vesk_file *f, const section &s) {
  if (s.length > remaining(f)) return truncated(s);
  (void)vesk_file_seek(f, f->offset + s.length);
  return VESK_ERR_NONE;
}

vesk_err_t read_header(vesk_file *f) {
  section s;
  next_section r = read_section(f, &s);
  if (r == next_section::FAILED) return vesk_errno;
  if (r == next_section::END || !s.is("FILE"))
    return bad_font("Font file format error: 1st section must be FILE");
  if (s.length != 4)
    return vesk_error(VESK_ERR_BAD_FONT,
                      "Font file format error (file type ID length is %d but should be 4)",
                      static_cast<int>(s.length));
  // Zeroed so that the message below prints defined values after a short read.
  uint8_t magic[4] = {};
  vesk_ssize_t n = vesk_file_read(f, magic, 4);
  if (n != 4 || vesk_memcmp(magic, "PFF2", 4) != 0)
    return vesk_error(VESK_ERR_BAD_FONT, "Invalid font magic %x %x %x %x", magic[0], magic[1],
                      magic[2], magic[3]);
  return VESK_ERR_NONE;
}

vesk_err_t read_sections(vesk_file *f, vesk_font *font) {
  for (;;) {
    section s;
    next_section r = read_section(f, &s);
    if (r == next_section::FAILED) return vesk_errno;
    // The length of DATA is not used, because the offsets in the index count from the start of the
    // file. A file that ends without DATA is accepted here.
    if (r == next_section::END || s.is("DATA")) return VESK_ERR_NONE;
    vesk_err_t err = VESK_ERR_NONE;
    if (s.is("NAME") || s.is("WEIG")) {
      char *text = read_text(f, s);
      if (!text) return vesk_errno;
      if (s.is("NAME")) {
        // A repeated NAME replaces the earlier one, which would leak without this.
        vesk_free(font->name);
        font->name = text;
      } else {
        // Other texts give 0, which the font manager's scoring treats as an unknown weight.
        font->weight = !vesk_strcmp(text, "normal") ? 100 : !vesk_strcmp(text, "bold") ? 200 : 0;
        vesk_free(text);
      }
    } else if (s.is("PTSZ")) {
      err = read_u16(f, s, &font->point_size);
    } else if (s.is("MAXW")) {
      err = read_u16(f, s, &font->max_char_width);
    } else if (s.is("MAXH")) {
      err = read_u16(f, s, &font->max_char_height);
    } else if (s.is("ASCE")) {
      err = read_u16(f, s, &font->ascent);
    } else if (s.is("DESC")) {
      err = read_u16(f, s, &font->descent);
    } else if (s.is("CHIX")) {
      err = read_index(f, s, font);
    } else {
      err = skip(f, s);
    }
    if (err != VESK_ERR_NONE) return err;
  }
}

}  // namespace

// Also takes a half-built font from a failed load. Closing the file may touch the error state, so
// that is saved around it and the caller still sees why the load failed.
void free_font(vesk_font *font) {
  if (font->char_index)
    for (uint32_t i = 0; i < font->num_chars; i++) vesk_free(font->char_index[i].glyph);
  vesk_free(font->char_index);
  vesk_free(font->name);
  vesk_free(font->family);
  if (font->file) {
    vesk_error_push();
    vesk_file_close(font->file);
    vesk_error_pop();
  }
  vesk_free(font);
}

vesk_font *load_file(const char *filename) {
  vesk_file *file = vesk_buffile_open(filename, BUFFER_SIZE);
  if (!file) return nullptr;
  auto *font = static_cast<vesk_font *>(vesk_zalloc(sizeof(vesk_font)));
  // No guard exists yet, so the file is closed by hand.
  if (!font) {
    vesk_error_push();
    vesk_file_close(file);
    vesk_error_pop();
    return nullptr;
  }
  // Set before the guard is made, so that from here on each early return closes the file through
  // free_font.
  font->file = file;
  font->leading = 1;
  vesk::guard<vesk_font, free_font> hold(font);

  if (read_header(file) != VESK_ERR_NONE || read_sections(file, font) != VESK_ERR_NONE)
    return nullptr;
  if (!font->name) {
    vesk_printf("Note: Font has no name.\n");
    font->name = vesk_strdup("Unknown");
    if (!font->name) return nullptr;
  }
  // The record started zeroed, so 0 means that the section was absent; a stored 0 is refused the
  // same way.
  if (!font->max_char_width || !font->max_char_height || !font->num_chars || !font->ascent ||
      !font->descent) {
    bad_font("Invalid font file: missing some required data.");
    return nullptr;
  }
  // Takes the font out of the guard, which would otherwise free it on return.
  return hold.release();
}

vesk_font_glyph *read_glyph(vesk_font *font, const vesk_font_index_entry &entry) {
  vesk_file *f = font->file;
  auto past_end = [&]() {
    vesk_error(VESK_ERR_BAD_FONT,
               "Font file format error: glyph of U+%04X runs past the end of the file",
               static_cast<unsigned>(entry.code));
    return nullptr;
  };
  if (entry.offset > f->size) return past_end();
  (void)vesk_file_seek(f, entry.offset);
  glyph_header h;
  if (remaining(f) < sizeof h) return past_end();
  if (vesk_file_read(f, &h, sizeof h) != sizeof h) return vesk_errno ? nullptr : past_end();
  // In 64 bits because 65535 * 65535 = 4294836225 does not fit an int. Rows are packed without
  // padding: 9 x 3 pixels are 27 bits and take 4 bytes, not 6.
  uint64_t bits = static_cast<uint64_t>(h.width.get()) * h.height.get();
  uint64_t len = (bits + 7) / 8;
  // Sizes up to 65535 x 65535 are checked against the file before any allocation.
  if (len > remaining(f)) return past_end();
  auto *g = static_cast<vesk_font_glyph *>(
      vesk_malloc(static_cast<vesk_size_t>(sizeof(vesk_font_glyph) + len)));
  if (!g) return nullptr;
  g->font = font;
  g->width = h.width;
  g->height = h.height;
  // The file holds these as two's complement, so 0xfffd becomes -3.
  g->offset_x = static_cast<int16_t>(h.offset_x.get());
  g->offset_y = static_cast<int16_t>(h.offset_y.get());
  g->device_width = static_cast<int16_t>(h.device_width.get());
  // An empty glyph (a space) has no bitmap; a read of 0 would take the rest of the file.
  if (len && vesk_file_read(f, g->bitmap, static_cast<vesk_size_t>(len)) !=
                 static_cast<vesk_ssize_t>(len)) {
    // A short read sets no error of its own, so one is supplied; a real read error is kept.
    if (vesk_errno == VESK_ERR_NONE) past_end();
    vesk_free(g);
    return nullptr;
  }
  return g;
}

}  // namespace font
