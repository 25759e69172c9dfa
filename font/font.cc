// The font manager: the list of loaded fonts, glyph lookup with fallback
// across fonts, string measuring and drawing, and the commands loadfont
// and lsfonts.
#include <vesk/command.h>
#include <vesk/cpp/list_view.h>
#include <vesk/dl.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "font_internal.h"

namespace {

// Keeps the loaded fonts in a linked list, newest first, and turns UTF-8 text into glyphs to
// measure or draw. Each code point of a string goes through the lookup with fallback, whose glyph
// gives both the bitmap and the step to the next one. Glyphs are read from the font's file on
// first use and cached in its index entry. A font whose glyph read fails moves to a second list,
// so pointers to it stay valid until the module is unloaded. vesk_font_loader_init must run before
// lookups, as it builds the glyph and font used when nothing else fits.
struct font_node {
  font_node *next;
  vesk_font *font;
};

font_node *font_list;
// Fonts taken out of the list; kept for whoever holds them, freed at the end.
font_node *dropped_list;

vesk::list_view<font_node> fonts() { return vesk::list_view<font_node>(font_list); }

constexpr unsigned UNKNOWN_WIDTH = 8;
constexpr unsigned UNKNOWN_HEIGHT = 16;
constexpr uint8_t UNKNOWN_BITMAP[UNKNOWN_WIDTH * UNKNOWN_HEIGHT / 8] = {
    0x7c, 0x82, 0xba, 0xaa, 0xaa, 0x8a, 0x9a, 0x92, 0x92, 0x92, 0x92, 0x82, 0x92, 0x82, 0x7c, 0x00,
};

// The unknown glyph lives in static storage: a record with its bitmap behind it.
alignas(vesk_font_glyph) uint8_t unknown_storage[sizeof(vesk_font_glyph) + sizeof UNKNOWN_BITMAP];
// Null until vesk_font_loader_init has run; that function also tests it to make a second call
// harmless.
vesk_font_glyph *unknown_glyph;
// Lets vesk_font_get return a font even when the list is empty. It has no index entries, so a
// lookup in it goes straight on to the fallback.
vesk_font null_font;

// The first index entry of CODE (the index is sorted; see loader.cc).
vesk_font_index_entry *find_entry(vesk_font *font, uint32_t code) {
  // Entries before lo have smaller codes, entries from hi on do not. With codes 65, 66, 66, 70 and
  // a wanted 66, hi goes 4, 2, 1 and then lo becomes 1, the first of the duplicates.
  uint32_t lo = 0, hi = font->num_chars;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (font->char_index[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo equals num_chars when every code is smaller or the index is empty, so the bound is tested
  // before the entry is read.
  return lo < font->num_chars && font->char_index[lo].code == code ? &font->char_index[lo]
                                                                   : nullptr;
}

// Moves the existing node, which needs no allocation. A font that is no longer in the list is left
// alone.
void drop_from_list(vesk_font *font) {
  if (font_node *n = fonts().find_if([&](font_node &x) { return x.font == font; })) {
    // The node has a single next link, so it must leave one list before it joins the other.
    fonts().remove(n);
    vesk::list_view<font_node>(dropped_list).push_front(n);
  }
}

void free_all(font_node *&head) {
  while (font_node *n = head) {
    head = n->next;
    font::free_font(n->font);
    vesk_free(n);
  }
}

// 8 per unit of difference, or 50 when either value is unknown (0).
unsigned distance(int a, int b, unsigned weight) {
  if (a == 0 || b == 0) return 50;
  return weight * static_cast<unsigned>(a > b ? a - b : b - a);
}

// Lower is closer. Ascent 13, height 16, weight 100 against ascent 12, height 16, weight 200 gives
// 8 + 0 + 5 = 13; an unknown weight on either side would cost 50 instead of 5.
unsigned score(const vesk_font *want, const vesk_font *have) {
  unsigned w = want->weight == 0 || have->weight == 0 ? 50 : want->weight != have->weight ? 5 : 0;
  return distance(want->ascent, have->ascent, 8) +
         distance(want->max_char_height, have->max_char_height, 8) + w;
}

// One code point of UTF-8 text; a byte that starts no valid sequence reads as "?".
uint32_t next_code(const char **text) {
  auto *p = reinterpret_cast<const uint8_t *>(*text);
  uint32_t c = p[0];
  unsigned extra = 0;
  // 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 and up would lie beyond U+10FFFF, so
  // they get no extra bytes and are rejected below.
  if (c >= 0xc2 && c < 0xe0)
    extra = 1;
  else if (c >= 0xe0 && c < 0xf0)
    extra = 2;
  else if (c >= 0xf0 && c < 0xf5)
    extra = 3;
  if (c >= 0x80 && !extra) {
    (*text)++;
    return '?';
  }
  // Keeps the 5, 4 or 3 payload bits of the lead byte. For 0xc3 0xa9 that leaves 3, and 3 << 6 |
  // 0x29 gives 0xe9.
  if (extra) c &= 0x3f >> extra;
  for (unsigned i = 1; i <= extra; i++) {
    // The terminating zero fails this test too, so a sequence cut off by the end of the string is
    // not read past it. Only the lead byte is consumed; the bytes after it are decoded afresh.
    if ((p[i] & 0xc0) != 0x80) {
      (*text)++;
      return '?';
    }
    c = c << 6 | (p[i] & 0x3f);
  }
  *text += 1 + extra;
  return c;
}

vesk_err_t cmd_loadfont(vesk_command *, int argc, char **argv) {
  if (argc == 0) return vesk_error(VESK_ERR_BAD_ARGUMENT, "no font specified");
  // Stops at the first file that fails; the fonts loaded before it stay in the list.
  for (int i = 0; i < argc; i++)
    if (vesk_font_load(argv[i]) != 0) return VESK_ERR_BAD_FONT;
  return VESK_ERR_NONE;
}

vesk_err_t cmd_lsfonts(vesk_command *, int, char **) {
  vesk_printf("Loaded fonts:\n");
  for (font_node &n : fonts()) vesk_printf("%s\n", n.font->name);
  return VESK_ERR_NONE;
}

vesk_command *cmd_load;
vesk_command *cmd_list;

}  // namespace

void vesk_font_loader_init(void) {
  if (unknown_glyph) return;
  unknown_glyph = reinterpret_cast<vesk_font_glyph *>(unknown_storage);
  unknown_glyph->font = &null_font;
  unknown_glyph->width = UNKNOWN_WIDTH;
  unknown_glyph->height = UNKNOWN_HEIGHT;
  unknown_glyph->offset_x = 0;
  // Puts the lowest 3 of the 16 rows below the baseline, in line with the null font's ascent of 13
  // and descent of 3.
  unknown_glyph->offset_y = -3;
  unknown_glyph->device_width = UNKNOWN_WIDTH;
  vesk_memcpy(unknown_glyph->bitmap, UNKNOWN_BITMAP, sizeof UNKNOWN_BITMAP);

  null_font.name = const_cast<char *>("<No Font>");
  null_font.file = nullptr;
  null_font.family = nullptr;
  null_font.point_size = 0;
  null_font.weight = 0;
  null_font.max_char_width = UNKNOWN_WIDTH;
  null_font.max_char_height = UNKNOWN_HEIGHT;
  null_font.ascent = UNKNOWN_HEIGHT - 3;
  null_font.descent = 3;
  null_font.leading = 1;
  null_font.num_chars = 0;
  null_font.char_index = nullptr;
}

int vesk_font_load(const char *filename) {
  vesk_font *font = font::load_file(filename);
  if (!font) return 1;
  auto *node = static_cast<font_node *>(vesk_malloc(sizeof(font_node)));
  if (!node) {
    font::free_font(font);
    return 1;
  }
  node->font = font;
  // At the front, so that the latest font wins among equal names and is the one vesk_font_get
  // gives for a null or unknown name.
  fonts().push_front(node);
  return 0;
}

vesk_font *vesk_font_get(const char *name) {
  if (name)
    if (font_node *n =
            fonts().find_if([&](font_node &x) { return !vesk_strcmp(x.font->name, name); }))
      return n->font;
  return font_list ? font_list->font : &null_font;
}

void vesk_font_iterate(vesk::function_ref<int(vesk_font *)> hook) {
  for (font_node &n : fonts())
    if (hook(n.font)) return;
}

const char *vesk_font_get_name(vesk_font *font) { return font->name; }
int vesk_font_get_max_char_width(vesk_font *font) { return font->max_char_width; }
int vesk_font_get_max_char_height(vesk_font *font) { return font->max_char_height; }
int vesk_font_get_ascent(vesk_font *font) { return font->ascent; }
int vesk_font_get_descent(vesk_font *font) { return font->descent; }
int vesk_font_get_leading(vesk_font *font) { return font->leading; }
int vesk_font_get_height(vesk_font *font) { return font->ascent + font->descent + font->leading; }

vesk_font_glyph *vesk_font_get_glyph(vesk_font *font, uint32_t code) {
  vesk_font_index_entry *entry = find_entry(font, code);
  if (!entry) return nullptr;
  if (entry->glyph) return entry->glyph;
  if (!font->file) return nullptr;

  // A failed read is not the caller's error, so the earlier error state is put back afterwards.
  // The message has to be printed before the pop, while it still tells the reason.
  vesk_error_push();
  entry->glyph = font::read_glyph(font, *entry);
  if (!entry->glyph) {
    // A font that cannot give its glyphs is offered no more.
    vesk_dprintf("font", "%s: %s; font dropped\n", font->name, vesk_errmsg);
    drop_from_list(font);
  }
  vesk_error_pop();
  return entry->glyph;
}

vesk_font_glyph *vesk_font_get_glyph_with_fallback(vesk_font *font, uint32_t code) {
  if (vesk_font_glyph *g = vesk_font_get_glyph(font, code)) return g;
  vesk_font_glyph *best = nullptr;
  unsigned best_score = ~0u;
  for (font_node &n : fonts()) {
    vesk_font_glyph *g = vesk_font_get_glyph(n.font, code);
    if (!g) continue;
    unsigned s = score(font, n.font);
    // Strictly less, so among equal scores the font loaded last is kept.
    if (s < best_score) {
      best = g;
      best_score = s;
    }
  }
  return best ? best : unknown_glyph;
}

int vesk_font_get_string_width(vesk_font *font, const char *text) {
  int width = 0;
  while (*text) width += vesk_font_get_glyph_with_fallback(font, next_code(&text))->device_width;
  return width;
}

vesk_err_t vesk_font_draw_glyph(vesk_font_glyph *glyph, vesk_video_color_t color, int x,
                                int baseline_y) {
  // An empty glyph such as a space draws nothing, but vesk_font_draw_string still advances by its
  // device_width.
  if (glyph->width == 0 || glyph->height == 0) return VESK_ERR_NONE;
  vesk_video_bitmap bitmap = {};
  bitmap.mode_info.width = glyph->width;
  bitmap.mode_info.height = glyph->height;
  bitmap.mode_info.mode_type = VESK_VIDEO_MODE_TYPE_1BIT_BITMAP;
  bitmap.mode_info.bpp = 1;
  if (vesk_video_unmap_color(color, &bitmap.mode_info.fg) != VESK_ERR_NONE) return vesk_errno;
  bitmap.mode_info.bg = {0, 0, 0, 0};
  bitmap.data = glyph->bitmap;
  // offset_y counts upwards from the baseline to the bitmap's bottom edge, while y on the screen
  // grows downwards. For the unknown glyph at baseline 100 the top row is 100 + 3 - 16 = 87.
  return vesk_video_blit_bitmap(&bitmap, x + glyph->offset_x,
                                baseline_y - glyph->offset_y - glyph->height, 0, 0, glyph->width,
                                glyph->height);
}

vesk_err_t vesk_font_draw_string(const char *text, vesk_font *font, vesk_video_color_t color, int x,
                                 int baseline_y) {
  while (*text) {
    vesk_font_glyph *g = vesk_font_get_glyph_with_fallback(font, next_code(&text));
    if (vesk_font_draw_glyph(g, color, x, baseline_y) != VESK_ERR_NONE) return vesk_errno;
    x += g->device_width;
  }
  return VESK_ERR_NONE;
}

VESK_MOD_INIT(font) {
  vesk_font_loader_init();
  cmd_load = vesk_register_command("loadfont", cmd_loadfont, "loadfont FILE...",
                                   "Specify one or more font files to load.");
  cmd_list = vesk_register_command("lsfonts", cmd_lsfonts, nullptr, "List the loaded fonts.");
}

VESK_MOD_FINI(font) {
  // The commands go first, so that neither can be reached once the lists are freed.
  vesk_unregister_command(cmd_list);
  vesk_unregister_command(cmd_load);
  // Nothing of the module's may outlive its code.
  free_all(font_list);
  free_all(dropped_list);
}
