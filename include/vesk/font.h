// Bitmap fonts (module `font`): the font files of the system's sectioned
// format, the list of loaded fonts, glyph lookup with fallback, and
// measuring and drawing UTF-8 text through the video interface.
#pragma once

#include <vesk/fs.h>
#include <vesk/video.h>

struct vesk_font;

struct vesk_font_glyph {
  vesk_font *font;
  uint16_t width;
  uint16_t height;
  int16_t offset_x;  // from the pen position to the bitmap's left edge
  int16_t offset_y;  // from the baseline up to the bitmap's bottom edge
  int16_t device_width;
  // WIDTH x HEIGHT bits, row by row, most significant bit first, packed
  // continuously across rows.
  uint8_t bitmap[];
};

struct vesk_font_index_entry {
  uint32_t code;
  uint8_t storage_flags;
  uint32_t offset;         // of the glyph in the file
  vesk_font_glyph *glyph;  // once read
};

struct vesk_font {
  char *name;
  vesk_file *file;  // buffered; null for the null font
  char *family;     // never set
  int point_size;
  int weight;  // 100 normal, 200 bold, 0 unknown
  int max_char_width;
  int max_char_height;
  int ascent;
  int descent;
  int leading;
  uint32_t num_chars;
  vesk_font_index_entry *char_index;
};

// Loads the font file FILENAME at the head of the list; 0 on success, 1
// (with the error set) on failure, when nothing of it is kept.
VESK_EXPORT int vesk_font_load(const char *filename);
// The first font named NAME; else the newest font; else the null font.
VESK_EXPORT vesk_font *vesk_font_get(const char *name);
// Calls HOOK with each loaded font, newest first, until it returns non-zero.
VESK_EXPORT void vesk_font_iterate(vesk::function_ref<int(vesk_font *)> hook);

VESK_EXPORT const char *vesk_font_get_name(vesk_font *font);
VESK_EXPORT int vesk_font_get_max_char_width(vesk_font *font);
VESK_EXPORT int vesk_font_get_max_char_height(vesk_font *font);
VESK_EXPORT int vesk_font_get_ascent(vesk_font *font);
VESK_EXPORT int vesk_font_get_descent(vesk_font *font);
VESK_EXPORT int vesk_font_get_leading(vesk_font *font);
// Ascent + descent + leading.
VESK_EXPORT int vesk_font_get_height(vesk_font *font);

// FONT's own glyph for CODE, or null.
VESK_EXPORT vesk_font_glyph *vesk_font_get_glyph(vesk_font *font, uint32_t code);
// A glyph for CODE: FONT's, the closest other font's, or the unknown glyph.
VESK_EXPORT vesk_font_glyph *vesk_font_get_glyph_with_fallback(vesk_font *font, uint32_t code);
// The sum of the device widths of the glyphs of TEXT (UTF-8).
VESK_EXPORT int vesk_font_get_string_width(vesk_font *font, const char *text);

// Draws GLYPH with its pen position at (X, BASELINE_Y).
VESK_EXPORT vesk_err_t vesk_font_draw_glyph(vesk_font_glyph *glyph, vesk_video_color_t color, int x,
                                            int baseline_y);
VESK_EXPORT vesk_err_t vesk_font_draw_string(const char *text, vesk_font *font,
                                             vesk_video_color_t color, int x, int baseline_y);

// Builds the unknown glyph and the null font (once).
VESK_EXPORT void vesk_font_loader_init(void);
