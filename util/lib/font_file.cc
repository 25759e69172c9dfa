/*
 * Turns the text of a bitmap font, BDF or .hex, into a font_data, and writes a font_data as a
 * big-endian sectioned file. Both readers split the text into lines, collect glyphs as packed
 * bits, then sort them and refuse a repeated code point. For BDF, bdf_reader holds the parse
 * state: run() walks the lines, glyph() moves the same line index through one character, and
 * finish() derives metrics and names once ENDFONT is seen. Selecting ranges keeps the glyph order.
 * The writer passes over that list twice, for glyph data and for the index, so the list must not
 * change in between.
 */
#include "font_file.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/cpp/endian.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace vesk::util {

namespace {

// Bitmap fonts are small; this also bounds what a damaged file can make
// the reader allocate.
constexpr int MAX_GLYPH_SIZE = 1024;
// The last Unicode code point; it bounds both ENCODING values and codes parsed from text.
constexpr uint32_t MAX_CODE = 0x10ffff;

// Carriage returns are dropped wherever they stand, so CRLF and LF files read alike. Blank lines
// are kept, because an index into the result plus one is the line number in error messages.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  // A last line without a newline still counts.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// A line of nothing but white space gives an empty vector, which is how the BDF reader recognizes
// blank lines.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The whole string must be a decimal number: "12" passes, "12a" and "" do not. *out is left alone
// on failure.
bool to_int(const std::string &s, long *out) {
  if (s.empty()) return false;
  char *end;
  long v = strtol(s.c_str(), &end, 10);
  if (*end) return false;
  *out = v;
  return true;
}

// The digit's value in either case, or -1 for other characters, so callers must test the result
// before shifting it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The property's value without the quotes around a string.
std::string property_value(const std::string &line, size_t key_len) {
  // The min keeps the start inside the line, since substr throws when it begins past the end.
  std::string v = line.substr(std::min(line.size(), key_len));
  size_t b = v.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  v = v.substr(b);
  // One outer pair of quotes goes. The size test keeps a lone quote from being taken for both
  // ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// duplicate() depends on this having run, since it compares neighbours.
void sort_glyphs(font_data *f) {
  std::sort(f->glyphs.begin(), f->glyphs.end(),
            [](const font_glyph &a, const font_glyph &b) { return a.code < b.code; });
}

// A duplicate code point, as "U+XXXX", or "" when there is none.
std::string duplicate(const font_data &f) {
  // Equal codes are adjacent once sorted, so one pass is enough. Starting at 1 also covers an
  // empty list.
  for (size_t i = 1; i < f.glyphs.size(); i++)
    if (f.glyphs[i].code == f.glyphs[i - 1].code) {
      char buf[16];
      snprintf(buf, sizeof buf, "U+%04X", f.glyphs[i].code);
      return buf;
    }
  return "";
}

// State of one BDF parse. read_bdf() fills the fields by position, so adding or reordering one
// means changing that initializer too.
struct bdf_reader {
  const std::vector<std::string> &lines;
  // The current line, shared by run() and glyph().
  size_t i = 0;
  std::string *error;
  std::map<std::string, std::string> props;
  // Width, height, x offset and y offset of the font's bounding box, in the order the line gives
  // them.
  long bbox[4] = {0, 0, 0, 0};
  bool have_bbox = false;
  long size = 0;
  std::string xlfd;

  // Takes a zero-based line index and reports it one-based. It returns false so that callers can
  // return its result directly.
  bool fail(size_t line, const std::string &why) {
    *error = std::to_string(line + 1) + ": " + why;
    return false;
  }

  // Reads COUNT numbers after the keyword and ignores further words, so "ENCODING -1 65" yields
  // -1. On failure out may already hold the earlier numbers.
  bool numbers(const std::vector<std::string> &w, size_t count, long *out) {
    if (w.size() < count + 1) return false;
    for (size_t k = 0; k < count; k++)
      if (!to_int(w[k + 1], &out[k])) return false;
    return true;
  }

  // Entered with i on the STARTCHAR line and left, on success, with i on ENDCHAR, so the loop in
  // run() steps past it. ENCODING, DWIDTH and BBX may come in any order but must precede BITMAP;
  // unknown keywords are skipped.
  bool glyph(font_data *f) {
    size_t start = i;
    long encoding = -1, dwidth = 0, bbx[4] = {0, 0, 0, 0};
    bool have_encoding = false, have_bbx = false, have_dwidth = false;
    for (i++; i < lines.size(); i++) {
      std::vector<std::string> w = words(lines[i]);
      if (w.empty()) continue;
      const std::string &k = w[0];
      if (k == "ENCODING") {
        long e[1];
        if (!numbers(w, 1, e)) return fail(i, "bad ENCODING line");
        encoding = e[0];
        have_encoding = true;
      } else if (k == "DWIDTH") {
        long d[2];
        if (!numbers(w, 2, d)) return fail(i, "bad DWIDTH line");
        dwidth = d[0];
        have_dwidth = true;
      } else if (k == "BBX") {
        if (!numbers(w, 4, bbx)) return fail(i, "bad BBX line");
        // Checked before the bitmap is allocated: the largest glyph, 1024x1024, takes 131072
        // bytes.
        if (bbx[0] < 0 || bbx[1] < 0 || bbx[0] > MAX_GLYPH_SIZE || bbx[1] > MAX_GLYPH_SIZE)
          return fail(i, "glyph size " + w[1] + "x" + w[2] + " out of range (at most " +
                             std::to_string(MAX_GLYPH_SIZE) + ")");
        // The font file stores offsets in 16 bits, so they must fit a signed 16-bit number.
        if (bbx[2] < -32768 || bbx[2] > 32767 || bbx[3] < -32768 || bbx[3] > 32767)
          return fail(i, "glyph offset out of range");
        have_bbx = true;
      } else if (k == "BITMAP") {
        // The bitmap cannot be read without its size, so missing facts are reported here, against
        // the character's first line.
        if (!have_encoding) return fail(start, "character without ENCODING");
        if (!have_bbx) return fail(start, "character without BBX");
        font_glyph g;
        g.width = static_cast<int>(bbx[0]);
        g.height = static_cast<int>(bbx[1]);
        g.offset_x = static_cast<int>(bbx[2]);
        g.offset_y = static_cast<int>(bbx[3]);
        // Without a DWIDTH the pen moves to the bitmap's right edge: offset 1 and width 7 give 8.
        if (!have_dwidth) dwidth = g.offset_x + g.width;
        if (dwidth < -32768 || dwidth > 32767) return fail(start, "DWIDTH out of range");
        g.device_width = static_cast<int>(dwidth);
        // Rows are packed without padding, so 10x3 pixels are 30 bits and take 4 bytes, not 6.
        g.bitmap.assign((static_cast<size_t>(g.width) * g.height + 7) / 8, 0);
        // BDF, unlike the packed bitmap, pads each row to whole bytes: a width of 10 needs 4
        // digits.
        size_t row_digits = (static_cast<size_t>(g.width) + 7) / 8 * 2;
        for (int y = 0; y < g.height; y++) {
          // Moves i along with the rows, so errors name the right line and i ends on the last row.
          if (++i >= lines.size()) return fail(i - 1, "bitmap ends early");
          std::string row = lines[i];
          while (!row.empty() && isspace(static_cast<unsigned char>(row.back()))) row.pop_back();
          // "ENDCHAR" has seven characters and would pass the length test of a narrow glyph, so it
          // is tested by itself to catch a missing row.
          if (row.size() < row_digits || row == "ENDCHAR")
            return fail(i, "bitmap row of " + std::to_string(row.size()) + " digits, " +
                               std::to_string(row_digits) + " needed");
          for (int x = 0; x < g.width; x++) {
            // A digit holds four pixels, the leftmost in its high bit: x = 6 is digit 1, shifted
            // right by 1.
            int d = hex_digit(row[x / 4]);
            if (d < 0) return fail(i, "bitmap row is not hexadecimal");
            if ((d >> (3 - x % 4)) & 1) {
              // The position counts through all rows: with width 10, x = 2 and y = 1 give bit 12,
              // which is mask 0x08 in byte 1.
              size_t bit = static_cast<size_t>(y) * g.width + x;
              g.bitmap[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
            }
          }
          // The pixel loop stops at the glyph's width; this pass also checks the padding digits
          // and those beyond them.
          for (char c : row)
            if (hex_digit(c) < 0) return fail(i, "bitmap row is not hexadecimal");
        }
        for (i++; i < lines.size() && words(lines[i]).empty(); i++) {
        }
        if (i >= lines.size() || words(lines[i])[0] != "ENDCHAR")
          return fail(i < lines.size() ? i : lines.size() - 1, "ENDCHAR expected");
        // Glyphs outside the encoding (ENCODING -1) have no code point.
        if (encoding >= 0) {
          // Tested before the cast to 32 bits, which could turn a huge value into a valid code.
          if (encoding > static_cast<long>(MAX_CODE)) return fail(start, "ENCODING out of range");
          g.code = static_cast<uint32_t>(encoding);
          f->glyphs.push_back(std::move(g));
        }
        return true;
      } else if (k == "ENDCHAR") {
        return fail(i, "character without BITMAP");
      } else if (k == "STARTCHAR" || k == "ENDFONT") {
        return fail(i, "ENDCHAR expected");
      }
    }
    return fail(start, "character without ENDCHAR");
  }

  bool run(font_data *f) {
    while (i < lines.size() && words(lines[i]).empty()) i++;
    if (i >= lines.size() || words(lines[i])[0] != "STARTFONT")
      return fail(i < lines.size() ? i : 0, "not a BDF font (no STARTFONT)");
    bool in_props = false, ended = false;
    for (i++; i < lines.size(); i++) {
      const std::string &line = lines[i];
      std::vector<std::string> w = words(line);
      if (w.empty()) continue;
      const std::string &k = w[0];
      // Inside the property block names are data, so a property that is spelled like a keyword is
      // stored and not acted on.
      if (in_props) {
        if (k == "ENDPROPERTIES")
          in_props = false;
        else
          props[k] = property_value(line, k.size());
      } else if (k == "STARTPROPERTIES") {
        in_props = true;
      } else if (k == "FONT") {
        xlfd = property_value(line, 4);
      } else if (k == "SIZE") {
        long s[1];
        if (!numbers(w, 1, s)) return fail(i, "bad SIZE line");
        size = s[0];
      } else if (k == "FONTBOUNDINGBOX") {
        if (!numbers(w, 4, bbox)) return fail(i, "bad FONTBOUNDINGBOX line");
        have_bbox = true;
      } else if (k == "STARTCHAR") {
        // glyph() has already set the error message.
        if (!glyph(f)) return false;
      } else if (k == "ENDFONT") {
        ended = true;
        break;
      }
    }
    // The STARTFONT line was found, so there is at least one line and size() - 1 is a valid index.
    if (in_props) return fail(lines.size() - 1, "ENDPROPERTIES missing");
    if (!ended) return fail(lines.size() - 1, "ENDFONT missing");
    return finish(f);
  }

  // A property that is absent or not a whole number gives the default.
  long number_prop(const char *key, long dflt) {
    auto it = props.find(key);
    long v;
    return it != props.end() && to_int(it->second, &v) ? v : dflt;
  }

  bool finish(font_data *f) {
    // A font that names no registry is accepted and its codes are taken as Unicode.
    std::string registry = lower(props.count("CHARSET_REGISTRY") ? props["CHARSET_REGISTRY"] : "");
    std::string encoding = props.count("CHARSET_ENCODING") ? props["CHARSET_ENCODING"] : "";
    // ISO 8859-1 numbers its characters as Unicode does; other 8-bit sets do not.
    if (!registry.empty() && registry != "iso10646" && !(registry == "iso8859" && encoding == "1"))
      return fail(0, "characters are encoded as " + props["CHARSET_REGISTRY"] + "-" + encoding +
                         ", not Unicode (ISO10646 or ISO8859-1)");
    // A bounding box of "8 16 0 -4" reaches from 4 below the baseline to 12 above it, which gives
    // ascent 12 and descent 4 where the properties are missing.
    f->ascent = static_cast<int>(number_prop("FONT_ASCENT", have_bbox ? bbox[1] + bbox[3] : 0));
    f->descent = static_cast<int>(number_prop("FONT_DESCENT", have_bbox ? -bbox[3] : 0));
    // POINT_SIZE counts tenths of a point and is rounded: 115 becomes 12. The SIZE line comes
    // next, then PIXEL_SIZE.
    long decipoints = number_prop("POINT_SIZE", 0);
    f->point_size = static_cast<int>(decipoints > 0 ? (decipoints + 5) / 10
                                     : size > 0     ? size
                                                    : number_prop("PIXEL_SIZE", 0));
    f->family = props.count("FAMILY_NAME") ? props["FAMILY_NAME"] : "";
    std::vector<std::string> fields;
    // Splits a name such as "-misc-fixed-bold-i-normal". The leading dash is cut off first, so
    // family, weight and slant are fields 1, 2 and 3. They serve where the matching property is
    // absent.
    if (!xlfd.empty() && xlfd[0] == '-') {
      std::string cur;
      for (char c : xlfd.substr(1)) {
        if (c == '-') {
          fields.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      fields.push_back(cur);
    }
    if (f->family.empty() && fields.size() > 1) f->family = fields[1];
    if (f->family.empty()) f->family = "Unknown";
    std::string weight = lower(props.count("WEIGHT_NAME") ? props["WEIGHT_NAME"]
                               : fields.size() > 2        ? fields[2]
                                                          : "");
    std::string slant = lower(props.count("SLANT") ? props["SLANT"]
                              : fields.size() > 3  ? fields[3]
                                                   : "");
    // A substring match, so "demibold" counts as bold too.
    f->bold = weight.find("bold") != std::string::npos;
    f->style = f->bold ? "Bold" : "";
    // The space is added only after "Bold", giving "Bold Italic" but plain "Italic".
    if (slant == "i" || slant == "o") f->style += f->style.empty() ? "" : " ";
    if (slant == "i") f->style += "Italic";
    if (slant == "o") f->style += "Oblique";
    if (f->style.empty()) f->style = "Regular";
    sort_glyphs(f);
    std::string dup = duplicate(*f);
    if (!dup.empty()) return fail(0, "two characters for " + dup);
    return true;
  }
};

// The high byte goes first. A negative number cast to 16 bits comes out in two's complement: -2 is
// ff fe.
void put16(std::vector<uint8_t> &out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// NAME must have at least four characters. The size written is that of the data, without the eight
// bytes of name and size.
void section(std::vector<uint8_t> &out, const char *name, const std::vector<uint8_t> &data) {
  out.insert(out.end(), name, name + 4);
  put32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}
std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> u16(unsigned v) {
  std::vector<uint8_t> d;
  put16(d, v);
  return d;
}

// With "U+" the digits are hexadecimal. Otherwise the prefix decides as in C: "0x41" and "65" are
// the same code, and "010" is 8.
bool parse_code(const std::string &s, uint32_t *out) {
  std::string t = s;
  int base = 0;
  if (t.size() > 2 && (t[0] == 'U' || t[0] == 'u') && t[1] == '+') {
    t = t.substr(2);
    base = 16;
  }
  // strtoul would accept leading blanks and a sign, so the first character must be a digit.
  if (t.empty() || !isxdigit(static_cast<unsigned char>(t[0]))) return false;
  char *end;
  unsigned long v = strtoul(t.c_str(), &end, base);
  // An overflowing number comes back as ULONG_MAX and fails the range test as well.
  if (*end || v > MAX_CODE) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string font_data::default_name() const {
  return family + " " + style + " " + std::to_string(point_size);
}

bool read_bdf(const std::string &text, font_data *out, std::string *error) {
  std::vector<std::string> lines = split_lines(text);
  *out = font_data();
  bdf_reader r{lines, 0, error, {}, {}, false, 0, {}};
  return r.run(out);
}

// The format carries no metrics, so they are fixed: 14 rows above the baseline and 2 below make up
// the 16-pixel height.
bool read_hex(const std::string &text, font_data *out, std::string *error) {
  std::vector<std::string> lines = split_lines(text);
  *out = font_data();
  out->family = "Unifont";
  out->style = "Regular";
  out->point_size = 16;
  out->ascent = 14;
  out->descent = 2;
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string &line = lines[n];
    if (line.empty() || line[0] == '#') continue;
    auto fail = [&](const std::string &why) {
      *error = std::to_string(n + 1) + ": " + why;
      return false;
    };
    size_t colon = line.find(':');
    uint32_t code;
    // The prefix makes parse_code() read the digits as hexadecimal even without "0x".
    if (colon == std::string::npos || colon < 4 || colon > 6 ||
        !parse_code("U+" + line.substr(0, colon), &code))
      return fail("not a .hex line (CODE:BITS)");
    std::string bits = line.substr(colon + 1);
    while (!bits.empty() && isspace(static_cast<unsigned char>(bits.back()))) bits.pop_back();
    if (bits.size() != 32 && bits.size() != 64)
      return fail("a glyph of " + std::to_string(bits.size()) +
                  " digits: 32 (8x16) or 64 (16x16) expected");
    font_glyph g;
    g.code = code;
    // Four bits a digit over 16 rows: 32 digits make a width of 8, 64 make 16.
    g.width = static_cast<int>(bits.size() / 4);
    g.height = 16;
    g.offset_y = -2;
    g.device_width = g.width;
    // Both widths fill whole bytes, so the packed bitmap is simply the digits in pairs. The even
    // length checked above keeps k + 1 in range.
    for (size_t k = 0; k < bits.size(); k += 2) {
      int hi = hex_digit(bits[k]), lo = hex_digit(bits[k + 1]);
      if (hi < 0 || lo < 0) return fail("glyph bits are not hexadecimal");
      g.bitmap.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    out->glyphs.push_back(std::move(g));
  }
  if (out->glyphs.empty()) {
    *error = "1: no glyphs";
    return false;
  }
  sort_glyphs(out);
  std::string dup = duplicate(*out);
  if (!dup.empty()) {
    *error = "1: two glyphs for " + dup;
    return false;
  }
  return true;
}

// Appends to *out without clearing it; ranges parsed before a malformed item stay there.
bool parse_ranges(const std::string &text, std::vector<code_range> *out) {
  std::string item;
  std::istringstream in(text);
  bool any = false;
  while (std::getline(in, item, ',')) {
    size_t dash = item.find('-');
    code_range r;
    if (dash == std::string::npos) {
      if (!parse_code(item, &r.first)) return false;
      r.last = r.first;
    } else if (!parse_code(item.substr(0, dash), &r.first) ||
               !parse_code(item.substr(dash + 1), &r.last) || r.last < r.first) {
      return false;
    }
    out->push_back(r);
    any = true;
  }
  // getline yields no item after a final comma, so "65," has to be caught here. Empty text yields
  // no item at all and fails.
  return any && (text.empty() || text.back() != ',');
}

void select_ranges(font_data *font, const std::vector<code_range> &ranges) {
  if (ranges.empty()) return;
  std::vector<font_glyph> kept;
  for (font_glyph &g : font->glyphs)
    for (const code_range &r : ranges)
      if (g.code >= r.first && g.code <= r.last) {
        kept.push_back(std::move(g));
        // A glyph inside two overlapping ranges must be taken once; its bitmap has been moved away
        // by now.
        break;
      }
  font->glyphs.swap(kept);
}

bool write_pff2(const font_data &font, const std::string &name, std::vector<uint8_t> *out,
                std::string *error) {
  if (font.glyphs.empty()) {
    *error = "no characters to write";
    return false;
  }
  auto in16 = [](int v) { return v > 0 && v <= 0xffff; };
  if (!in16(font.ascent) || !in16(font.descent)) {
    *error = "ascent and descent must be 1 to 65535 (they are " + std::to_string(font.ascent) +
             " and " + std::to_string(font.descent) + ")";
    return false;
  }
  int max_width = 0, max_height = 0;
  for (const font_glyph &g : font.glyphs) {
    // The advance counts as well, since it can be wider than the bitmap.
    max_width = std::max({max_width, g.width, g.device_width});
    max_height = std::max(max_height, g.height);
  }
  if (max_width == 0 || max_height == 0) {
    *error = "every character is empty";
    return false;
  }

  std::vector<uint8_t> head;
  section(head, "FILE", text("PFF2"));
  section(head, "NAME", text(name));
  section(head, "FAMI", text(font.family));
  section(head, "WEIG", text(font.bold ? "bold" : "normal"));
  section(head, "PTSZ", u16(static_cast<unsigned>(std::clamp(font.point_size, 0, 0xffff))));
  section(head, "MAXW", u16(static_cast<unsigned>(std::min(max_width, 0xffff))));
  section(head, "MAXH", u16(static_cast<unsigned>(std::min(max_height, 0xffff))));
  section(head, "ASCE", u16(static_cast<unsigned>(font.ascent)));
  section(head, "DESC", u16(static_cast<unsigned>(font.descent)));

  std::vector<uint8_t> data;
  for (const font_glyph &g : font.glyphs) {
    put16(data, static_cast<unsigned>(g.width));
    put16(data, static_cast<unsigned>(g.height));
    put16(data, static_cast<uint16_t>(g.offset_x));
    put16(data, static_cast<uint16_t>(g.offset_y));
    put16(data, static_cast<uint16_t>(g.device_width));
    data.insert(data.end(), g.bitmap.begin(), g.bitmap.end());
  }
  // An index entry is 9 bytes: code (4), flags (1) and offset (4).
  uint64_t index_size = 9ull * font.glyphs.size();
  // Offsets count from the start of the file, so the 8-byte headers of CHIX and DATA are included.
  // With one glyph its record starts 25 bytes after the head.
  uint64_t data_start = head.size() + 8 + index_size + 8;
  if (data_start + data.size() > 0xffffffffull) {
    *error = "the font would be 4 GiB or larger";
    return false;
  }
  std::vector<uint8_t> index;
  uint64_t offset = data_start;
  for (const font_glyph &g : font.glyphs) {
    put32(index, g.code);
    index.push_back(0);  // storage flags: plain bitmap
    put32(index, static_cast<uint32_t>(offset));
    // Five 16-bit fields precede the bitmap, so this must match what the data loop wrote: an 8x16
    // glyph takes 26 bytes.
    offset += 10 + g.bitmap.size();
  }
  *out = head;
  section(*out, "CHIX", index);
  section(*out, "DATA", data);
  return true;
}

}  // namespace vesk::util
