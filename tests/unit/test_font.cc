// Buffered reading (module `bufio`) and fonts (module `font`): windows of
// the wrapped file, font files from real fonts (DejaVu through otf2bdf,
// GNU Unifont's .hex) read back glyph by glyph, the fallback between
// fonts, every format error on damaged files with nothing left allocated,
// and drawing through the video interface with an adapter over memory.
#include <string.h>
#include <vesk/bufio.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/font.h>
#include <vesk/video.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#include "lib/font_file.h"
#include "memdisk.h"

namespace {

using vesk::util::font_data;
using vesk::util::font_glyph;
typedef std::vector<uint8_t> bytes;

// F is a function type, as decltype of a declaration gives it. Pointers into a module must be
// fetched again after the module is reloaded, which is why FontTest looks them up in SetUp.
template <typename F>
F *fn(const char *name) {
  return harness::module_fn<F>(name);
}

// Returns the logged (offset, length) reads of a file and empties the log, so each call covers
// what happened since the previous one. The copy is made before clearing, as a reference would
// come back empty.
std::vector<std::pair<uint64_t, uint32_t>> reads_of(memdisk::scoped_files &files,
                                                    const char *name) {
  auto r = files.reads(name);
  files.reads(name).clear();
  return r;
}

// The wrapped files live on a memory disk that logs reads, so a test can see which requests get
// past the buffer.
class BufioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(memdisk::load_module("bufio")); }
  void SetUp() override {
    harness::clear_errors();
    m_data.resize(10000);
    // The i / 256 term stops the pattern from repeating every 256 bytes: byte 0 is 0 and byte 256
    // is 1. Data taken from the wrong window therefore does not compare equal.
    for (size_t i = 0; i < m_data.size(); i++) m_data[i] = static_cast<uint8_t>(i * 31 + i / 256);
    m_files.put("data", m_data);
    m_files.put("small", bytes(m_data.begin(), m_data.begin() + 300));
    // 3 MiB, well above the largest window, so the limit seen in the test cannot come from the
    // file size.
    m_files.put("big", bytes(3 << 20, 7));
    m_files.put("empty", {});
    open = fn<decltype(vesk_buffile_open)>("vesk_buffile_open");
  }
  memdisk::scoped_driver m_driver;
  // Built on m_driver, so it must be declared after it: members are constructed in this order and
  // destroyed in reverse.
  memdisk::scoped_files m_files{m_driver};
  bytes m_data;
  decltype(vesk_buffile_open) *open = nullptr;
};

// The steps share one open file, so each starts with the window the previous one left. Reading 30
// bytes at 1000 takes 24 from the first window and 6 from the next. Reading 5000 at 1030 finishes
// that window at 2048, passes three whole windows (3072 bytes) straight through, and loads the one
// at 5120 for the last 910 bytes.
TEST_F(BufioTest, ReadsAreServedFromAlignedWindows) {
  size_t blocks = harness::heap_allocated_blocks();
  vesk_file *f = open("(files)/data", 1024);
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  EXPECT_EQ(vesk_file_size(f), 10000u);
  EXPECT_STREQ(f->fs->name, "bufio");
  // Throws away whatever the open itself read, so the first step starts with an empty log.
  reads_of(m_files, "data");

  struct step {
    uint64_t at;
    uint32_t len;
    std::vector<std::pair<uint64_t, uint32_t>> reads;  // what reaches the file
  } steps[] = {
      {100, 10, {{0, 1024}}},
      {110, 900, {}},                              // inside the window
      {1000, 30, {{1024, 1024}}},                  // the rest of one window, then the next
      {1030, 5000, {{2048, 3072}, {5120, 1024}}},  // whole windows go straight through
      {9990, 100, {{9216, 784}}},                  // the last window stops at the end of the file
      {0, 10000, {{0, 9216}, {9216, 784}}},
  };
  for (const step &s : steps) {
    // Sixteen spare bytes of 0xee follow the requested length; the byte after the returned data
    // must still be 0xee, or the read wrote too much.
    bytes buf(s.len + 16, 0xee);
    ASSERT_NE(vesk_file_seek(f, s.at), static_cast<vesk_off_t>(-1));
    vesk_ssize_t n = vesk_file_read(f, buf.data(), s.len);
    // For 100 bytes at 9990 this gives 10. The subtraction cannot wrap, because the steps start
    // below 10000.
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(s.len, 10000 - s.at));
    ASSERT_EQ(n, static_cast<vesk_ssize_t>(want)) << s.at;
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + want),
              bytes(m_data.begin() + s.at, m_data.begin() + s.at + want))
        << s.at;
    EXPECT_EQ(buf[want], 0xee);
    EXPECT_EQ(reads_of(m_files, "data"), s.reads) << s.at;
  }
  vesk_file_close(f);
  // Closing the buffered file must also close the file it wraps.
  EXPECT_EQ(m_files.open_files(), 0);
  EXPECT_EQ(harness::heap_allocated_blocks(), blocks);
}

// Reading one byte from a fresh file fills one window, so the length of that single logged read is
// the buffer size that was chosen.
TEST_F(BufioTest, BufferSizeFollowsTheRequestAndTheFile) {
  struct {
    const char *name;
    vesk_size_t asked;
    uint32_t window;
  } cases[] = {
      {"data", 0, 8192},            // the default
      {"small", 1024, 300},         // no larger than the file
      {"big", 4u << 20, 1u << 20},  // at most 1 MiB
  };
  for (auto &c : cases) {
    vesk_file *f = open((std::string("(files)/") + c.name).c_str(), c.asked);
    ASSERT_NE(f, nullptr);
    reads_of(m_files, c.name);
    char b;
    EXPECT_EQ(vesk_file_read(f, &b, 1), 1);
    EXPECT_EQ(reads_of(m_files, c.name),
              (std::vector<std::pair<uint64_t, uint32_t>>{{0, c.window}}))
        << c.name;
    vesk_file_close(f);
  }
  // The window is no larger than the file, which leaves nothing to buffer here; the read must
  // still come back with 0 instead of an error.
  vesk_file *f = open("(files)/empty", 0);
  ASSERT_NE(f, nullptr);
  char b;
  EXPECT_EQ(vesk_file_read(f, &b, 1), 0);
  vesk_file_close(f);
  // The wrapped open's own error code must come through, and no half-opened file may stay behind.
  EXPECT_EQ(open("(files)/none", 0), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(m_files.open_files(), 0);
}

// ---- fonts ---------------------------------------------------------------

font_glyph glyph(uint32_t code, int w, int h, int ox = 0, int oy = -2, int dw = -1) {
  font_glyph g;
  g.code = code;
  g.width = w;
  g.height = h;
  g.offset_x = ox;
  g.offset_y = oy;
  // A negative dw means an advance equal to the glyph's width.
  g.device_width = dw < 0 ? w : dw;
  // Pixels are packed without padding at the end of a row, so a 5 x 7 glyph has 35 bits and takes
  // 5 bytes.
  g.bitmap.resize((static_cast<size_t>(w) * h + 7) / 8);
  // The contents depend on both code point and position, so a mixed-up glyph or a shifted read is
  // noticed. For 'a' (97) the first bytes are 0xa7 and 0xb4.
  for (size_t i = 0; i < g.bitmap.size(); i++)
    g.bitmap[i] = static_cast<uint8_t>(code * 7 + i * 13);
  return g;
}

// The defaults give fonts that differ in their glyphs alone; the fallback test varies ascent,
// descent and weight to set fonts apart.
font_data font_of(std::vector<font_glyph> glyphs, int ascent = 14, int descent = 2,
                  bool bold = false) {
  font_data f;
  f.family = "Test";
  f.style = bold ? "Bold" : "Regular";
  f.bold = bold;
  f.point_size = 16;
  f.ascent = ascent;
  f.descent = descent;
  f.glyphs = std::move(glyphs);
  return f;
}

// Serialises with the project's own font writer, so what the tests load is a round trip from
// writer to module. A failed write is reported, yet the bytes produced so far are still returned.
bytes pff2(const font_data &f, const std::string &name) {
  bytes out;
  std::string err;
  EXPECT_TRUE(vesk::util::write_pff2(f, name, &out, &err)) << err;
  return out;
}

// A file of raw sections, for damaged fonts.
struct raw_font {
  bytes b;
  // Appends a four-letter name, a 32-bit length with the high byte first, and the data. A given
  // length replaces the stored number alone, not the data, which is how a section claims 9000
  // bytes while holding 9. The 64-bit parameter lets 0xffffffff be stored while -1 still means
  // "use the real size".
  raw_font &section(const char *name, const bytes &data, int64_t length = -1) {
    b.insert(b.end(), name, name + 4);
    uint32_t n = length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length);
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(n >> s));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  // Stores the characters without a terminator, so an empty text gives a section of length 0.
  raw_font &text(const char *name, const char *t) { return section(name, bytes(t, t + strlen(t))); }
  raw_font &u16(const char *name, unsigned v) {
    return section(name, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  // FILE, NAME and the metrics; CHIX and DATA are the caller's.
  static raw_font head() {
    raw_font f;
    f.text("FILE", "PFF2")
        .text("NAME", "Raw 8")
        .u16("MAXW", 8)
        .u16("MAXH", 8)
        .u16("ASCE", 6)
        .u16("DESC", 2);
    return f;
  }
  // A one-entry index pointing at the glyph that follows DATA.
  raw_font &one_glyph(uint32_t code, unsigned w, unsigned h, uint32_t offset_delta = 0) {
    // Glyph offsets count from the start of the file: 8 bytes of CHIX header, 9 of entry and 8 of
    // DATA header lie between here and the glyph. After head(), which is 65 bytes, the offset is
    // 90. Nothing may be inserted before this point afterwards, and offset_delta moves the pointer
    // away from the real glyph.
    uint32_t off = static_cast<uint32_t>(b.size()) + 8 + 9 + 8 + offset_delta;
    // An entry is 9 bytes: four of code point, one zero byte, four of offset, high bytes first.
    bytes idx = {static_cast<uint8_t>(code >> 24),
                 static_cast<uint8_t>(code >> 16),
                 static_cast<uint8_t>(code >> 8),
                 static_cast<uint8_t>(code),
                 0,
                 static_cast<uint8_t>(off >> 24),
                 static_cast<uint8_t>(off >> 16),
                 static_cast<uint8_t>(off >> 8),
                 static_cast<uint8_t>(off)};
    section("CHIX", idx);
    // Width and height, two zero offsets, an advance of 8, then two bytes of bitmap. That is
    // exactly enough for 8 x 2 pixels; any larger size claims bits that the file does not hold.
    bytes g = {static_cast<uint8_t>(w >> 8),
               static_cast<uint8_t>(w),
               static_cast<uint8_t>(h >> 8),
               static_cast<uint8_t>(h),
               0,
               0,
               0,
               0,
               0,
               8,
               0xff,
               0x81};
    return section("DATA", g);
  }
};

// A drawing adapter over memory: 0xAARRGGBB pixels.
struct memory_screen {
  unsigned width = 0, height = 0;
  std::vector<uint32_t> px;
  // Counted so a test can check that the adapter was shut down, also after a setup that failed.
  int setups = 0, finis = 0;
  bool refuse = false;
} screen;

vesk_err_t scr_setup(unsigned w, unsigned h) {
  // Refuses before touching the screen or the setup count, so a failed mode leaves the earlier
  // state as it was.
  if (screen.refuse) return vesk_error(VESK_ERR_BAD_DEVICE, "mode %ux%u refused", w, h);
  // A size of 0 leaves the choice to the adapter, which then takes 64 x 32.
  screen.width = w ? w : 64;
  screen.height = h ? h : 32;
  // Setting a mode blanks the picture, so pixels nobody draws stay 0.
  screen.px.assign(static_cast<size_t>(screen.width) * screen.height, 0);
  screen.setups++;
  return VESK_ERR_NONE;
}
vesk_err_t scr_fini() {
  screen.finis++;
  return VESK_ERR_NONE;
}
vesk_err_t scr_info(vesk_video_mode_info *info) {
  *info = {};
  info->width = screen.width;
  info->height = screen.height;
  info->mode_type = VESK_VIDEO_MODE_TYPE_RGB;
  info->bpp = 32;
  return VESK_ERR_NONE;
}
vesk_video_color_t scr_map(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // Alpha is widened before the shift, since 255 << 24 does not fit in a signed int; the other
  // three channels do fit.
  return static_cast<uint32_t>(a) << 24 | r << 16 | g << 8 | b;
}
// The inverse of scr_map, with the members in the order red, green, blue, alpha.
vesk_err_t scr_unmap(vesk_video_color_t c, vesk_video_rgba *o) {
  *o = {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c),
        static_cast<uint8_t>(c >> 24)};
  return VESK_ERR_NONE;
}
// Drops pixels outside the screen without an error. The sign is tested first because a negative
// coordinate turns into a huge one when cast to unsigned.
void put(int x, int y, uint32_t c) {
  if (x >= 0 && y >= 0 && static_cast<unsigned>(x) < screen.width &&
      static_cast<unsigned>(y) < screen.height)
    screen.px[static_cast<size_t>(y) * screen.width + x] = c;
}
vesk_err_t scr_fill(vesk_video_color_t c, int x, int y, unsigned w, unsigned h) {
  for (unsigned j = 0; j < h; j++)
    for (unsigned i = 0; i < w; i++) put(x + static_cast<int>(i), y + static_cast<int>(j), c);
  return VESK_ERR_NONE;
}
// Copies a w x h part of the bitmap, starting at (ox, oy) in it, to (x, y) on the screen. Formats
// other than one bit per pixel are refused, so drawing text must hand over its glyphs in that
// form.
vesk_err_t scr_blit(const vesk_video_bitmap *bm, int x, int y, unsigned ox, unsigned oy, unsigned w,
                    unsigned h) {
  const vesk_video_mode_info &m = bm->mode_info;
  if (m.mode_type != VESK_VIDEO_MODE_TYPE_1BIT_BITMAP)
    return vesk_error(VESK_ERR_BAD_ARGUMENT, "format");
  for (unsigned j = 0; j < h; j++)
    for (unsigned i = 0; i < w; i++) {
      // The bitmap's full width is passed, not w, since rows follow each other in the packed bits
      // even when just a part is drawn.
      bool on =
          vesk_video_bitmap_bit(static_cast<const uint8_t *>(bm->data), m.width, ox + i, oy + j);
      const vesk_video_rgba &c = on ? m.fg : m.bg;
      // Colours with alpha 0 are skipped, which keeps the background of a glyph from overwriting
      // what is already there.
      if (c.alpha)
        put(x + static_cast<int>(i), y + static_cast<int>(j),
            scr_map(c.red, c.green, c.blue, c.alpha));
    }
  return VESK_ERR_NONE;
}
// One object serves all tests, and registering hands over its address, so TearDown unregisters it
// before another test can register it again.
vesk_video_adapter memory_adapter = {nullptr, "memory",  nullptr,  scr_fini, scr_setup, scr_info,
                                     scr_map, scr_unmap, scr_fill, scr_blit, nullptr};

// Each test runs with a freshly loaded font module and compares the heap after unloading it, so
// fonts, glyphs and open files kept too long make that same test fail.
class FontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *m : {"video", "bufio", "font", "videotest"})
      ASSERT_TRUE(memdisk::load_module(m)) << m;
  }
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    // A fresh font module: an empty font list for each test.
    memdisk::unload_module("videotest");
    memdisk::unload_module("font");
    // Counted with font and videotest unloaded, the same point at which TearDown compares.
    m_blocks = harness::heap_allocated_blocks();
    ASSERT_TRUE(memdisk::load_module("font"));
    ASSERT_TRUE(memdisk::load_module("videotest"));
    // Looked up after the reload, because pointers from before the unload would lead into a module
    // that is gone.
    load = fn<decltype(vesk_font_load)>("vesk_font_load");
    get = fn<decltype(vesk_font_get)>("vesk_font_get");
    get_glyph = fn<decltype(vesk_font_get_glyph)>("vesk_font_get_glyph");
    fallback = fn<decltype(vesk_font_get_glyph_with_fallback)>("vesk_font_get_glyph_with_fallback");
    width = fn<decltype(vesk_font_get_string_width)>("vesk_font_get_string_width");
    draw = fn<decltype(vesk_font_draw_string)>("vesk_font_draw_string");
  }
  void TearDown() override {
    // The mode is given up while the adapter is still registered; unregistering comes after, and
    // the modules go last.
    fn<decltype(vesk_video_restore)>("vesk_video_restore")();
    fn<decltype(vesk_video_unregister)>("vesk_video_unregister")(&memory_adapter);
    memdisk::unload_module("videotest");
    memdisk::unload_module("font");
    // Everything the fonts held is given back with the module.
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    EXPECT_EQ(m_files.open_files(), 0);
    // Loaded again so that the next SetUp finds both modules in place to unload.
    ASSERT_TRUE(memdisk::load_module("font"));
    ASSERT_TRUE(memdisk::load_module("videotest"));
    harness::clear_errors();
  }
  // Returns 0 on success and 1 on failure. The file stays on the memory disk, as glyphs are read
  // from it later, when they are first asked for.
  int load_bytes(const std::string &name, const bytes &data) {
    m_files.put(name, data);
    return load(("(files)/" + name).c_str());
  }
  std::string fonts() {
    harness::clear_output();
    harness::run_command({"lsfonts"});
    return harness::output();
  }
  // The module's glyph against the source's.
  void expect_glyph(vesk_font *font, const font_glyph &want) {
    // Goes through the lookup in this one font, with no fallback, so a glyph missing here cannot
    // be hidden by another font that has it.
    vesk_font_glyph *g = get_glyph(font, want.code);
    ASSERT_NE(g, nullptr) << std::hex << want.code;
    EXPECT_EQ(g->font, font);
    EXPECT_EQ(g->width, want.width) << std::hex << want.code;
    EXPECT_EQ(g->height, want.height) << std::hex << want.code;
    EXPECT_EQ(g->offset_x, want.offset_x) << std::hex << want.code;
    EXPECT_EQ(g->offset_y, want.offset_y) << std::hex << want.code;
    EXPECT_EQ(g->device_width, want.device_width) << std::hex << want.code;
    // Compares as many bytes as the source glyph has, which is safe to read only because width and
    // height were expected to match.
    EXPECT_EQ(bytes(g->bitmap, g->bitmap + want.bitmap.size()), want.bitmap)
        << std::hex << want.code;
  }

  memdisk::scoped_driver m_driver;
  memdisk::scoped_files m_files{m_driver};
  size_t m_blocks = 0;
  decltype(vesk_font_load) *load = nullptr;
  decltype(vesk_font_get) *get = nullptr;
  decltype(vesk_font_get_glyph) *get_glyph = nullptr;
  decltype(vesk_font_get_glyph_with_fallback) *fallback = nullptr;
  decltype(vesk_font_get_string_width) *width = nullptr;
  decltype(vesk_font_draw_string) *draw = nullptr;
};

// A file that cannot be opened gives an empty string and no error; the callers notice it when
// parsing or searching the text.
std::string read_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(FontTest, RealFontsReadBackGlyphByGlyph) {
  std::string bdf = memdisk::temp_path("dejavu") + ".bdf", log;
  // otf2bdf's exit status says nothing; the file does.
  ASSERT_TRUE(memdisk::run("otf2bdf -p 12 -r 96 -o '" + bdf +
                               "' /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf; grep -q "
                               "ENDFONT '" +
                               bdf + "'",
                           &log))
      << log;
  struct {
    const char *file;
    bool hex;
    const char *name;
    // Compared for the .hex font alone; the zeros in the other row are not used.
    int ascent, descent;
  } sources[] = {
      {nullptr, false, "DejaVu Sans Bold 12", 0, 0},
      {"/usr/share/unifont/unifont.hex", true, "Unifont Regular 16", 14, 2},
  };
  std::string err;
  for (auto &s : sources) {
    font_data src;
    std::string text = read_text(s.file ? s.file : bdf);
    ASSERT_TRUE(s.hex ? vesk::util::read_hex(text, &src, &err)
                      : vesk::util::read_bdf(text, &src, &err))
        << err;
    // Keeps the test from passing on a nearly empty font when the conversion or the parsing went
    // wrong.
    ASSERT_GT(src.glyphs.size(), 1000u);
    ASSERT_TRUE(load_bytes(s.name, pff2(src, src.default_name())) == 0) << vesk_errmsg;
    vesk_font *font = get(s.name);
    // get() hands out another font when the name is unknown, so the name is checked before
    // anything else is compared.
    ASSERT_STREQ(font->name, s.name);
    EXPECT_EQ(font->ascent, src.ascent);
    EXPECT_EQ(font->descent, src.descent);
    if (s.hex) {
      EXPECT_EQ(font->ascent, s.ascent);
      EXPECT_EQ(font->descent, s.descent);
    }
    // Regular weight is stored as 100 and bold as 200.
    EXPECT_EQ(font->weight, s.hex ? 100 : 200);
    EXPECT_EQ(font->num_chars, src.glyphs.size());
    // Every 37th glyph of the source, and ASCII whole.
    for (size_t i = 0; i < src.glyphs.size(); i++)
      if (i % 37 == 0 || (src.glyphs[i].code >= 0x20 && src.glyphs[i].code < 0x7f))
        expect_glyph(font, src.glyphs[i]);
    // The expected width is the sum of the source's advances. Matching single bytes to code points
    // works because the text is plain ASCII.
    int w = 0;
    for (const char *p = "Hello, world"; *p; p++)
      for (const font_glyph &g : src.glyphs)
        if (g.code == static_cast<uint8_t>(*p)) w += g.device_width;
    EXPECT_EQ(width(font, "Hello, world"), w);
  }
  remove(bdf.c_str());
  // The list runs from the newest font to the oldest, the reverse of the loading order.
  EXPECT_EQ(fonts(), "Loaded fonts:\nUnifont Regular 16\nDejaVu Sans Bold 12\n");
}

// The expected bits are cut from the .hex text itself and not taken from read_hex, so an error
// that the reader and the writer share would still be seen.
TEST_F(FontTest, HexGlyphsAreTheSourceBits) {
  std::string text = read_text("/usr/share/unifont/unifont.hex");
  font_data src;
  std::string err;
  ASSERT_TRUE(vesk::util::read_hex(text, &src, &err)) << err;
  ASSERT_EQ(load_bytes("u", pff2(src, "U")), 0);
  vesk_font *font = get("U");
  // "0041:0000000018242442427E424242420000" and a wide one, straight from the file.
  for (const char *code : {"0041", "4E00", "00E9"}) {
    // The leading newline ties the match to the start of a line, so the same digits inside another
    // glyph's bitmap are not found.
    size_t at = text.find(std::string("\n") + code + ":");
    ASSERT_NE(at, std::string::npos);
    // The match starts at the newline; newline, four digits and colon make 6 characters, and the
    // bitmap runs from there to the next newline.
    std::string bits = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
    vesk_font_glyph *g = get_glyph(font, static_cast<uint32_t>(strtoul(code, nullptr, 16)));
    ASSERT_NE(g, nullptr);
    // 64 hex digits are 256 bits, a glyph of 16 x 16; 32 digits are 128 bits, which is 8 x 16.
    EXPECT_EQ(g->width, bits.size() == 64 ? 16 : 8);
    EXPECT_EQ(g->height, 16);
    EXPECT_EQ(g->device_width, g->width);
    // Rows of 8 or 16 pixels fill whole bytes, so the packed bitmap equals the digit pairs in
    // order.
    for (size_t i = 0; i < bits.size() / 2; i++)
      EXPECT_EQ(g->bitmap[i], strtoul(bits.substr(i * 2, 2).c_str(), nullptr, 16))
          << code << " " << i;
  }
  // U+00E9 (two UTF-8 bytes) and U+4E00 (three) are decoded, not their bytes.
  EXPECT_EQ(width(font, "A\xc3\xa9\xe4\xb8\x80"), 8 + 8 + 16);
}

TEST_F(FontTest, GetFindsByNameElseTheNewestElseTheNullFont) {
  // Nothing is loaded yet, and get() still returns a font that can be used, not null.
  vesk_font *none = get("anything");
  EXPECT_STREQ(none->name, "<No Font>");
  EXPECT_EQ(none->file, nullptr);
  EXPECT_EQ(fn<decltype(vesk_font_get_max_char_width)>("vesk_font_get_max_char_width")(none), 8);
  EXPECT_EQ(fn<decltype(vesk_font_get_max_char_height)>("vesk_font_get_max_char_height")(none), 16);
  EXPECT_EQ(fn<decltype(vesk_font_get_ascent)>("vesk_font_get_ascent")(none), 13);
  EXPECT_EQ(fn<decltype(vesk_font_get_descent)>("vesk_font_get_descent")(none), 3);
  // One more than the ascent of 13 and the descent of 3 together.
  EXPECT_EQ(fn<decltype(vesk_font_get_height)>("vesk_font_get_height")(none), 17);
  // A code point no font has: the unknown glyph, 8 pixels wide.
  vesk_font_glyph *unknown = fallback(none, 'x');
  EXPECT_EQ(unknown->width, 8);
  EXPECT_EQ(unknown->height, 16);
  EXPECT_EQ(unknown->offset_y, -3);
  EXPECT_EQ(unknown->device_width, 8);
  EXPECT_EQ(bytes(unknown->bitmap, unknown->bitmap + 16),
            (bytes{0x7c, 0x82, 0xba, 0xaa, 0xaa, 0x8a, 0x9a, 0x92, 0x92, 0x92, 0x92, 0x82, 0x92,
                   0x82, 0x7c, 0x00}));
  // Three characters without a glyph, each drawn as the unknown glyph: 3 * 8.
  EXPECT_EQ(width(none, "abc"), 24);

  ASSERT_EQ(load_bytes("a", pff2(font_of({glyph('a', 8, 16)}), "A 16")), 0);
  ASSERT_EQ(load_bytes("b", pff2(font_of({glyph('b', 8, 16)}), "B 16")), 0);
  EXPECT_STREQ(get("A 16")->name, "A 16");
  EXPECT_STREQ(get("nope")->name, "B 16");
  EXPECT_STREQ(get(nullptr)->name, "B 16");
  // Compares addresses: the unknown glyph is one shared object, whichever font was asked.
  EXPECT_EQ(fallback(get("A 16"), 0x10ffff), unknown);
}

TEST_F(FontTest, FallbackPrefersTheClosestFont) {
  // The requested font lacks 'X'; three others have it.
  ASSERT_EQ(load_bytes("far", pff2(font_of({glyph('X', 10, 40, 0, -2, 11)}, 30, 10), "Far")), 0);
  // The three candidates give 'X' different advances (11, 12 and 13), so the width of a string
  // also tells which of them was used.
  ASSERT_EQ(load_bytes("bold", pff2(font_of({glyph('X', 9, 16, 0, -2, 12)}, 14, 2, true), "Bold")),
            0);
  ASSERT_EQ(load_bytes("near", pff2(font_of({glyph('X', 8, 16, 0, -2, 13)}), "Near")), 0);
  ASSERT_EQ(load_bytes("want", pff2(font_of({glyph('a', 8, 16)}), "Want")), 0);
  vesk_font *want = get("Want");
  // A plain lookup stays inside the font it is given; searching the others is left to the fallback
  // call.
  EXPECT_EQ(get_glyph(want, 'X'), nullptr);
  // Same ascent and height: Near (0) beats Bold (5, weights differ) and Far.
  vesk_font_glyph *g = fallback(want, 'X');
  EXPECT_STREQ(g->font->name, "Near");
  // 'a' comes from Want itself and adds 8; 'X' comes from Near and adds 13.
  EXPECT_EQ(width(want, "aX"), 8 + 13);
  // Without Near's glyph in play the weight decides between equals.
  EXPECT_STREQ(fallback(get("Far"), 'a')->font->name, "Want");
  EXPECT_STREQ(fallback(get("Bold"), 'a')->font->name, "Want");

  // A tie goes to the newer font; a font of unknown weight scores 50 there.
  ASSERT_EQ(load_bytes("near2", pff2(font_of({glyph('Y', 8, 16, 0, -2, 5)}), "Near2")), 0);
  // Near2 and Near3 are equal in metrics and weight, so nothing but the loading order can decide
  // between them.
  ASSERT_EQ(load_bytes("near3", pff2(font_of({glyph('Y', 8, 16, 0, -2, 6)}), "Near3")), 0);
  EXPECT_STREQ(fallback(want, 'Y')->font->name, "Near3");
}

TEST_F(FontTest, FormatErrorsAreReportedAndNothingIsKept) {
  bytes good = pff2(font_of({glyph('a', 8, 16)}), "Good");
  // Cuts fall inside the second section's header, since FILE takes 12 bytes: 14 leaves half of the
  // next name, and 18 leaves the whole name and half of its length.
  auto cut = [&](size_t n) { return bytes(good.begin(), good.begin() + n); };
  // Kept apart from the table because it gets its index and data later and must then load.
  raw_font no_name = raw_font();
  no_name.text("FILE", "PFF2").u16("MAXW", 8).u16("MAXH", 8).u16("ASCE", 6).u16("DESC", 2);
  // Each file breaks one rule of the format and must give that rule's exact message. The magic is
  // reported as hex bytes, so "PFF1" reads 50 46 46 31. A section length beyond the end of the
  // file is refused by itself, also for a section name the format does not know.
  struct {
    const char *what;
    bytes file;
    const char *message;
  } cases[] = {
      {"empty file", {}, "Font file format error: 1st section must be FILE"},
      {"NAME first", raw_font().text("NAME", "x").text("FILE", "PFF2").b,
       "Font file format error: 1st section must be FILE"},
      {"FILE of 5", raw_font().text("FILE", "PFF2x").b,
       "Font file format error (file type ID length is 5 but should be 4)"},
      {"bad magic", raw_font().text("FILE", "PFF1").b, "Invalid font magic 50 46 46 31"},
      {"section name cut", cut(14), "Font format error: can't read section name"},
      {"section length cut", cut(18), "Font format error: can't read section length"},
      {"PTSZ of 3", raw_font().text("FILE", "PFF2").section("PTSZ", {0, 1, 2}).b,
       "Font file format error: section PTSZ length is 3 but should be 2"},
      {"MAXH of 4", raw_font().text("FILE", "PFF2").section("MAXH", {0, 0, 0, 1}).b,
       "Font file format error: section MAXH length is 4 but should be 2"},
      {"CHIX of 10", raw_font::head().section("CHIX", bytes(10, 0)).b,
       "Font file format error: character index length 10 is not a multiple of the entry size 9"},
      {"no index", raw_font::head().section("DATA", {}).b,
       "Invalid font file: missing some required data."},
      {"empty index", raw_font::head().section("CHIX", {}).section("DATA", {}).b,
       "Invalid font file: missing some required data."},
      {"no MAXW",
       raw_font()
           .text("FILE", "PFF2")
           .u16("MAXH", 8)
           .u16("ASCE", 6)
           .u16("DESC", 2)
           .section("CHIX", bytes(9, 0))
           .b,
       "Invalid font file: missing some required data."},
      {"zero descent",
       raw_font()
           .text("FILE", "PFF2")
           .u16("MAXW", 8)
           .u16("MAXH", 8)
           .u16("ASCE", 6)
           .u16("DESC", 0)
           .section("CHIX", bytes(9, 0))
           .b,
       "Invalid font file: missing some required data."},
      {"NAME past the end", raw_font().text("FILE", "PFF2").section("NAME", {'a'}, 0x7fffffff).b,
       "Font file format error: section NAME runs past the end of the file"},
      {"CHIX past the end", raw_font::head().section("CHIX", bytes(9, 0), 9 * 1000).b,
       "Font file format error: section CHIX runs past the end of the file"},
      {"other section past the end", raw_font::head().section("ZZZZ", {1, 2}, 0xffffffff).b,
       "Font file format error: section ZZZZ runs past the end of the file"},
  };
  // Taken once before the loop and compared after every case, so the report names the damaged file
  // that left a block behind.
  size_t blocks = harness::heap_allocated_blocks();
  for (auto &c : cases) {
    harness::clear_errors();
    EXPECT_EQ(load_bytes("bad", c.file), 1) << c.what;
    EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FONT) << c.what;
    EXPECT_STREQ(vesk_errmsg, c.message) << c.what;
    EXPECT_EQ(m_files.open_files(), 0) << c.what;
    EXPECT_EQ(harness::heap_allocated_blocks(), blocks) << c.what;
  }
  harness::clear_errors();
  // Seen from outside, the failed loads must not have added anything to the list either.
  EXPECT_EQ(fonts(), "Loaded fonts:\n");

  // Without a name: a note, and the name "Unknown".
  harness::clear_output();
  // A single index entry of zeros is enough to load, because loading does not follow the glyph
  // offsets; an index with no entries was refused above.
  no_name.section("CHIX", bytes(9, 0)).section("DATA", {});
  EXPECT_EQ(load_bytes("noname", no_name.b), 0) << vesk_errmsg;
  EXPECT_EQ(harness::output(), "Note: Font has no name.\n");
  EXPECT_EQ(fonts(), "Loaded fonts:\nUnknown\n");
}

// The index is sound in all four files, so loading succeeds and the damage shows when the glyph is
// asked for. The first file is 102 bytes long with its glyph offset at 1090. A glyph of 65535 x
// 65535 would need 536854529 bytes of bitmap where two exist, and 8 x 3 needs three.
TEST_F(FontTest, BrokenGlyphsDropTheFontWithoutReadingPastTheFile) {
  struct {
    const char *what;
    bytes file;
  } cases[] = {
      {"glyph offset past the file", raw_font::head().one_glyph('a', 8, 2, 1000).b},
      {"glyph of 65535 x 65535", raw_font::head().one_glyph('a', 65535, 65535).b},
      {"bitmap cut short", raw_font::head().one_glyph('a', 8, 3).b},
      {"offset far out", raw_font::head().one_glyph('a', 8, 2, 0x7fffff00).b},
  };
  for (auto &c : cases) {
    harness::clear_errors();
    ASSERT_EQ(load_bytes("g", c.file), 0) << c.what << ": " << vesk_errmsg;
    // The pointer is used again after the font has left the list: the fallback call below must
    // still accept it and answer with the unknown glyph.
    vesk_font *f = get("Raw 8");
    EXPECT_EQ(get_glyph(f, 'a'), nullptr) << c.what;
    EXPECT_EQ(vesk_errno, VESK_ERR_NONE) << c.what;  // the caller's error state is kept
    EXPECT_EQ(fonts(), "Loaded fonts:\n") << c.what;
    EXPECT_EQ(fallback(f, 'a')->width, 8) << c.what;  // the unknown glyph
  }
  // The same file with a sound glyph works.
  ASSERT_EQ(load_bytes("g", raw_font::head().one_glyph('a', 8, 2).b), 0);
  vesk_font_glyph *g = get_glyph(get("Raw 8"), 'a');
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->width, 8);
  EXPECT_EQ(g->height, 2);
  EXPECT_EQ(g->bitmap[0], 0xff);
  EXPECT_EQ(g->bitmap[1], 0x81);
}

// The glyphs are 8, 4 and 2 pixels wide, so the width alone tells which index entry a lookup
// followed.
TEST_F(FontTest, IndexOrderDoesNotMatter) {
  // Entries out of order, and a code point twice: the first entry counts.
  bytes f = pff2(font_of({glyph('a', 8, 16), glyph('b', 4, 16), glyph('c', 2, 16)}), "Order");
  // The search has no end check; it relies on the writer having put an index into the file.
  size_t chix = 0;
  while (memcmp(&f[chix], "CHIX", 4)) chix++;
  // Skips the section's name and length, 8 bytes, to reach the first of the 9-byte entries.
  uint8_t *e = &f[chix + 8];
  std::swap_ranges(e, e + 9, e + 18);  // c b a
  memcpy(e + 9, e, 4);                 // c c a: the second 'c' points at b's glyph
  ASSERT_EQ(load_bytes("o", f), 0) << vesk_errmsg;
  vesk_font *font = get("Order");
  // 'a' now sits last and is still found. 'c' must give 2 from the first entry, not 4 from the
  // second, and 'b' has lost its code point to the copy.
  EXPECT_EQ(get_glyph(font, 'a')->width, 8);
  EXPECT_EQ(get_glyph(font, 'c')->width, 2);
  EXPECT_EQ(get_glyph(font, 'b'), nullptr);
}

TEST_F(FontTest, EmptySectionsAndGlyphsReadNothingMore) {
  // A name of length 0 and a glyph without pixels: a read of 0 bytes must
  // not turn into a read of the rest of the file.
  raw_font f;
  f.text("FILE", "PFF2")
      .text("NAME", "")
      .u16("MAXW", 8)
      .u16("MAXH", 8)
      .u16("ASCE", 6)
      .u16("DESC", 2);
  // With 0 x 0 pixels the glyph needs no bitmap, although two bytes of one still follow its
  // header.
  f.one_glyph(' ', 0, 0);
  // vesk_file_read takes a length of 0 as "the rest of the file", so passing on an empty size
  // would pull these 4096 bytes into a buffer made for none.
  f.b.resize(f.b.size() + 4096, 0xee);  // more file after the glyph
  ASSERT_EQ(load_bytes("e", f.b), 0) << vesk_errmsg;
  // Asked for without a name, since the newest font is the one just loaded and its name is empty.
  vesk_font *font = get(nullptr);
  EXPECT_STREQ(font->name, "");
  vesk_font_glyph *g = get_glyph(font, ' ');
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->width, 0);
  EXPECT_EQ(g->device_width, 8);
  // The second line break is the line of the font with the empty name.
  EXPECT_EQ(fonts(), "Loaded fonts:\n\n");
}

TEST_F(FontTest, LoadfontAndLsfonts) {
  m_files.put("one", pff2(font_of({glyph('a', 8, 16)}), "One"));
  m_files.put("two", pff2(font_of({glyph('a', 8, 16)}), "Two"));
  m_files.put("bad", raw_font().text("NAME", "x").b);
  EXPECT_EQ(harness::run_command({"loadfont"}), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "no font specified");
  // Loading stops at the first bad file: "one" is kept and "two" is never reached. The list
  // further down proves it, as a font loaded here after the bad one would appear there as a second
  // "Two".
  EXPECT_EQ(harness::run_command({"loadfont", "(files)/one", "(files)/bad", "(files)/two"}),
            VESK_ERR_BAD_FONT);
  EXPECT_STREQ(vesk_errmsg, "Font file format error: 1st section must be FILE");
  EXPECT_EQ(harness::run_command({"loadfont", "(files)/two", "(files)/one"}), VESK_ERR_NONE);
  // Newest first: "One" and "Two" from the second command, then "One" from the first. Loading a
  // name again adds another entry and does not replace the old one.
  EXPECT_EQ(fonts(), "Loaded fonts:\nOne\nTwo\nOne\n");
  EXPECT_EQ(harness::run_command({"loadfont", "(files)/none"}), VESK_ERR_BAD_FONT);
  // The command returns its own code, while the pending error still says why the file could not be
  // opened.
  EXPECT_EQ(vesk_errno, VESK_ERR_FILE_NOT_FOUND);
}

TEST_F(FontTest, DrawingGoesThroughTheVideoInterface) {
  // Sizes that are not whole bytes, and offsets on both sides of the baseline, so a mistake in the
  // bit order or in the sign of an offset moves pixels.
  font_glyph a = glyph('a', 5, 7, 1, -2, 7), b = glyph('b', 3, 4, 0, 2, 4);
  // The space has no pixels and an advance of 3, so it shows up purely as a gap.
  ASSERT_EQ(load_bytes("d", pff2(font_of({a, b, glyph(' ', 0, 0, 0, 0, 3)}), "Draw")), 0);
  vesk_font *font = get("Draw");
  auto draw_glyph = fn<decltype(vesk_font_draw_glyph)>("vesk_font_draw_glyph");

  // No adapter, no mode: every drawing call says so.
  EXPECT_EQ(draw("ab", font, 0xffffffff, 0, 10), VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "No video mode activated");
  harness::clear_errors();
  EXPECT_EQ(draw_glyph(get_glyph(font, 'a'), 1, 0, 0), VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "No video mode activated");
  harness::clear_errors();
  EXPECT_EQ(fn<decltype(vesk_video_fill_rect)>("vesk_video_fill_rect")(0, 0, 0, 1, 1),
            VESK_ERR_BAD_DEVICE);
  harness::clear_errors();
  // Without a registered adapter the setup fails with a message of its own, different from the one
  // for drawing without a mode.
  EXPECT_EQ(fn<decltype(vesk_video_setup)>("vesk_video_setup")(0, 0), VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "no video adapter found");
  harness::clear_errors();

  fn<decltype(vesk_video_register)>("vesk_video_register")(&memory_adapter);
  // The screen is shared by the tests, so its pixels and counters are reset before use.
  screen = memory_screen();
  ASSERT_EQ(fn<decltype(vesk_video_setup)>("vesk_video_setup")(40, 20), VESK_ERR_NONE);
  const uint32_t ink = 0xff123456;
  const int x0 = 3, base = 12;
  ASSERT_EQ(draw("a b", font, ink, x0, base), VESK_ERR_NONE);
  // Each glyph's top left is at (pen + x offset, baseline - y offset - height).
  std::vector<uint32_t> want(40 * 20, 0);
  // Draws the expected picture from the source glyphs. For 'a' the top left is (3 + 1, 12 + 2 - 7)
  // = (4, 7). There is no clipping here, so the text has to fit the 40 x 20 screen.
  auto place = [&](const font_glyph &g, int pen) {
    for (int y = 0; y < g.height; y++)
      for (int x = 0; x < g.width; x++)
        if (g.pixel(x, y))
          want[static_cast<size_t>(base - g.offset_y - g.height + y) * 40 + pen + g.offset_x + x] =
              ink;
  };
  place(a, x0);
  // The pen has moved by the advance of 'a' (7) and of the space (3), which puts 'b' at x 13 and,
  // with its offset of 2 and height of 4, at y 6.
  place(b, x0 + 7 + 3);
  // Every pixel is compared, so anything drawn outside the strokes fails too.
  EXPECT_EQ(screen.px, want);
  EXPECT_EQ(width(font, "a b"), 7 + 3 + 4);
}

TEST_F(FontTest, Videotest) {
  EXPECT_EQ(harness::run_command({"videotest"}), VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "no video adapter found");
  // A malformed size is refused with its own message even though no adapter is present.
  EXPECT_EQ(harness::run_command({"videotest", "12x"}), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "invalid video mode `12x'");

  fn<decltype(vesk_video_register)>("vesk_video_register")(&memory_adapter);
  screen = memory_screen();
  screen.refuse = true;
  EXPECT_EQ(harness::run_command({"videotest", "320x200"}), VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "mode 320x200 refused");
  EXPECT_EQ(screen.finis, 1);  // an adapter that fails is shut down again

  screen.refuse = false;
  harness::clear_errors();
  ASSERT_EQ(load_bytes("v", pff2(font_of({glyph('T', 6, 9)}), "Vt")), 0);
  // Queued beforehand because the command waits for a key before it returns; the check below sees
  // that the key was taken.
  harness::push_key(' ');
  EXPECT_EQ(harness::run_command({"videotest", "320x200"}), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_EQ(harness::pending_keys(), 0u);
  EXPECT_EQ(screen.width, 320u);
  EXPECT_EQ(screen.finis, 2);  // back to text
  // Colour bars: white first, black last.
  EXPECT_EQ(screen.px[0], 0xffffffffu);
  // Index 319 is the last pixel of the top row in a 320-pixel mode.
  EXPECT_EQ(screen.px[319], 0xff000000u);
  // Once the command is over, no adapter may be left active, or later drawing would go to a mode
  // that was shut down.
  EXPECT_EQ(fn<decltype(vesk_video_get_active)>("vesk_video_get_active")(), nullptr);
}

}  // namespace
