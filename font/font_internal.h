// What the font module's files share.
#pragma once

#include <vesk/font.h>

namespace font {

// Reads the font file FILENAME into a new record; null with the error set,
// nothing left allocated, when it cannot.
vesk_font *load_file(const char *filename);
// Reads the glyph of ENTRY from FONT's file; null with the error set.
vesk_font_glyph *read_glyph(vesk_font *font, const vesk_font_index_entry &entry);
// Frees FONT, its index, its glyphs and its name, and closes its file.
void free_font(vesk_font *font);

}  // namespace font
