// Fuzz target: the font loader and the glyph lookup of module font, with
// bufio underneath. Each input is one font file, served byte for byte by
// the test filesystem in memory; it is loaded after a small sound font,
// then glyphs of its index and of text taken from the input are looked up
// (with the fallback scoring against the sound font), measured and drawn
// (no video mode: the drawing fails cleanly). The module's fini and init
// run between inputs, so every font is freed and a leak shows.
// Seeds: tests/fuzz/corpus/font (made by vesk-mkfont).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/font.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "harness.h"
#include "memdisk.h"

namespace {

memdisk::scoped_driver *driver;
memdisk::scoped_files *files;
vesk_dl *font_module;

decltype(&vesk_font_load) load;
decltype(&vesk_font_get) get;
decltype(&vesk_font_get_glyph) get_glyph;
decltype(&vesk_font_get_glyph_with_fallback) fallback;
decltype(&vesk_font_get_string_width) string_width;
decltype(&vesk_font_draw_string) draw_string;
decltype(&vesk_font_iterate) iterate;

// A sound font of two glyphs, in the format the loader reads.
std::vector<uint8_t> sound_font() {
  std::vector<uint8_t> f;
  auto section = [&](const char *name, std::vector<uint8_t> data) {
    f.insert(f.end(), name, name + 4);
    uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(n >> s));
    f.insert(f.end(), data.begin(), data.end());
  };
  section("FILE", {'P', 'F', 'F', '2'});
  section("NAME", {'S', 'o', 'u', 'n', 'd'});
  section("MAXW", {0, 8});
  section("MAXH", {0, 16});
  section("ASCE", {0, 14});
  section("DESC", {0, 2});
  uint32_t data = static_cast<uint32_t>(f.size()) + 8 + 18 + 8;
  std::vector<uint8_t> index;
  for (uint32_t i = 0; i < 2; i++) {
    uint32_t code = 'A' + i, off = data + i * 26;
    for (int s = 24; s >= 0; s -= 8) index.push_back(static_cast<uint8_t>(code >> s));
    index.push_back(0);
    for (int s = 24; s >= 0; s -= 8) index.push_back(static_cast<uint8_t>(off >> s));
  }
  section("CHIX", index);
  std::vector<uint8_t> glyphs;
  for (int i = 0; i < 2; i++) {
    std::vector<uint8_t> g = {0, 8, 0, 16, 0, 0, 0xff, 0xfe, 0, 8};
    g.resize(26, static_cast<uint8_t>(0x55 + i));
    glyphs.insert(glyphs.end(), g.begin(), g.end());
  }
  section("DATA", glyphs);
  return f;
}

std::vector<uint8_t> sound;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::need_module("video");
  fuzz::need_module("bufio");
  fuzz::need_module("font");
  font_module = vesk_dl_get("font");
  auto sym = [](const char *name) { return vesk_dl_resolve_symbol(name); };
  load = reinterpret_cast<decltype(load)>(sym("vesk_font_load"));
  get = reinterpret_cast<decltype(get)>(sym("vesk_font_get"));
  get_glyph = reinterpret_cast<decltype(get_glyph)>(sym("vesk_font_get_glyph"));
  fallback = reinterpret_cast<decltype(fallback)>(sym("vesk_font_get_glyph_with_fallback"));
  string_width = reinterpret_cast<decltype(string_width)>(sym("vesk_font_get_string_width"));
  draw_string = reinterpret_cast<decltype(draw_string)>(sym("vesk_font_draw_string"));
  iterate = reinterpret_cast<decltype(iterate)>(sym("vesk_font_iterate"));
  if (!font_module || !load || !get || !get_glyph || !fallback || !string_width || !draw_string ||
      !iterate) {
    fprintf(stderr, "fuzz: module font lacks its exports\n");
    abort();
  }
  driver = new memdisk::scoped_driver;
  files = new memdisk::scoped_files(*driver);
  sound = sound_font();
  files->put("sound", sound);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  files->put("font", std::vector<uint8_t>(data, data + size));
  files->reads("font").clear();
  if (load("(files)/sound") != 0) {
    fprintf(stderr, "fuzz: the sound font does not load: %s\n", vesk_errmsg);
    abort();
  }
  if (load("(files)/font") == 0) {
    vesk_font *font = get(nullptr);
    // The first glyphs of the index, some that fall back, and text made of
    // the input's last bytes (as UTF-8, valid or not).
    for (uint32_t i = 0; i < font->num_chars && i < 48; i++)
      (void)fallback(font, font->char_index[i].code);
    for (uint32_t code : {0u, 0x41u, 0x42u, 0xffffu, 0x10ffffu}) (void)get_glyph(font, code);
    std::string text(reinterpret_cast<const char *>(data + (size > 24 ? size - 24 : 0)),
                     size > 24 ? 24 : size);
    text = text.c_str();  // up to the first NUL
    (void)string_width(font, text.c_str());
    (void)draw_string(text.c_str(), font, 0, 0, 0);
    int n = 0;
    iterate([&](vesk_font *) { return ++n > 8; });
  }
  // Nothing may be left behind: the module frees every font at its end.
  font_module->fini();
  font_module->init(font_module);
  if (files->open_files() != 0) {
    fprintf(stderr, "fuzz: a font file was left open\n");
    abort();
  }
  vesk_errno = VESK_ERR_NONE;
  return 0;
}
