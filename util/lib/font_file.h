// Bitmap fonts for the font maker: reading BDF (as otf2bdf and pcf2bdf
// write it) and GNU Unifont's .hex, and writing the system's sectioned
// font format ("FILE" = "PFF2", "NAME", ..., "CHIX", "DATA").
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vesk::util {

struct font_glyph {
  uint32_t code = 0;
  int width = 0;
  int height = 0;
  int offset_x = 0;  // pen position to the bitmap's left edge
  int offset_y = 0;  // baseline up to the bitmap's bottom edge
  int device_width = 0;
  // WIDTH x HEIGHT bits, rows back to back, most significant bit first.
  std::vector<uint8_t> bitmap;

  bool pixel(int x, int y) const {
    size_t i = static_cast<size_t>(y) * width + x;
    return (bitmap[i / 8] >> (7 - i % 8)) & 1;
  }
};

struct font_data {
  std::string family;
  std::string style;  // "Regular", "Bold", "Italic", "Bold Italic"...
  bool bold = false;
  int point_size = 0;
  int ascent = 0;
  int descent = 0;
  std::vector<font_glyph> glyphs;  // ascending by code point, no duplicates

  // "Family Style Size", the name a font gets unless one is given.
  std::string default_name() const;
};

// Parses a BDF font. False with "LINE: reason" in *error when the text is
// not a well-formed BDF font.
bool read_bdf(const std::string &text, font_data *out, std::string *error);
// Parses a .hex font (lines "CODE:BITS", 8 or 16 pixels wide, 16 high).
bool read_hex(const std::string &text, font_data *out, std::string *error);

// A code point range, both ends included.
struct code_range {
  uint32_t first;
  uint32_t last;
};
// Parses "0x20-0x7f,0x400-0x4ff,U+2500-U+257F,65"; false when malformed.
bool parse_ranges(const std::string &text, std::vector<code_range> *out);
// Keeps only the glyphs inside RANGES (all when RANGES is empty).
void select_ranges(font_data *font, const std::vector<code_range> &ranges);

// The font file; false with a reason when the font cannot be written (no
// glyphs, metrics out of range, a file of 4 GiB or more).
bool write_pff2(const font_data &font, const std::string &name, std::vector<uint8_t> *out,
                std::string *error);

}  // namespace vesk::util
