// The gzip layer over an in-memory file: streams made by the gzip tool read
// back byte for byte in any chunking, seeks inside and outside the window,
// transparent mode, header fields, several members, and every kind of
// damage (truncation, trailer, and hand-made DEFLATE bits no tool writes).
#include <string.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"
#include "memfile.h"

namespace {

using bytes = std::vector<uint8_t>;

using memfile::contents;

vesk_file *open_mem(contents &m) { return memfile::open(m); }

// The module's function (the tests link no module code themselves).
vesk_file *gz_open(vesk_file *file, int transparent) {
  return harness::module_fn<vesk_file *(vesk_file *, int)>("vesk_gzio_open")(file, transparent);
}

bytes text_data(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char *words[] = {"boot", "loader", "kernel", "initrd", "vesk", "gzip", "the",
                                "a", "of", "partition", "\n", "menuentry", "linux", "root="};
  bytes out;
  while (out.size() < n) {
    const char *w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + strlen(w));
    out.push_back(rng() % 7 ? ' ' : static_cast<uint8_t>(rng()));
  }
  out.resize(n);
  return out;
}

bytes random_data(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  bytes out(n);
  for (auto &b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// DATA compressed by the gzip tool with ARGS.
bytes gzip(const bytes &data, const std::string &args) {
  const std::string in = memdisk::temp_path("gz-in"), out = in + ".gz";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                            static_cast<std::streamsize>(data.size()));
  std::string log;
  EXPECT_TRUE(memdisk::run("gzip -c " + args + " " + in + " > " + out, &log)) << log;
  bytes z = harness::read_file(out);
  remove(in.c_str());
  remove(out.c_str());
  return z;
}

uint32_t crc32(const bytes &data) {
  uint32_t c = ~0u;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & -(c & 1));
  }
  return ~c;
}

void put32(bytes &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A gzip member around raw DEFLATE bits, its trailer computed for PLAIN.
bytes member(const bytes &deflate, const bytes &plain, uint8_t flags = 0,
             const bytes &fields = {}) {
  bytes out = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
  out.insert(out.end(), fields.begin(), fields.end());
  out.insert(out.end(), deflate.begin(), deflate.end());
  put32(out, crc32(plain));
  put32(out, static_cast<uint32_t>(plain.size()));
  return out;
}

// The DEFLATE data of a gzip tool member (header of 10 bytes, no name).
bytes raw_deflate(const bytes &gz) { return bytes(gz.begin() + 10, gz.end() - 8); }

// Writes DEFLATE bits, least significant first; Huffman codes go MSB first.
struct bit_writer {
  bytes out;
  uint32_t acc = 0;
  int n = 0;
  void put(uint32_t v, int len) {
    for (int i = 0; i < len; i++) {
      acc |= ((v >> i) & 1) << n;
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; i--) put((c >> i) & 1, 1);
  }
  // The fixed literal/length code.
  void fixed(unsigned sym) {
    if (sym < 144) code(0x30 + sym, 8);
    else if (sym < 256) code(0x190 + sym - 144, 9);
    else if (sym < 280) code(sym - 256, 7);
    else code(0xc0 + sym - 280, 8);
  }
  bytes done() {
    if (n) out.push_back(static_cast<uint8_t>(acc));
    acc = 0;
    n = 0;
    return out;
  }
};

class GzioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness::link_module("crc");
    harness::link_module("gzio");
  }
  void SetUp() override {
    harness::clear_errors();
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    harness::clear_errors();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks) << "leak";
  }

  // Everything FILE reads, CHUNK bytes a call; fails the test on an error.
  static bytes read_all(vesk_file *file, vesk_size_t chunk) {
    bytes out;
    std::vector<char> buf(chunk);
    for (;;) {
      vesk_ssize_t n = vesk_file_read(file, buf.data(), chunk);
      EXPECT_GE(n, 0) << vesk_errmsg;
      if (n <= 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
  }

  // Opens Z and reads until the end or an error: the error message, or "".
  // Small streams are decoded whole at open, so errors may come from there.
  static std::string read_error(const bytes &z) {
    contents m{z};
    vesk_file *file = open_mem(m);
    vesk_file *f = gz_open(file, 0);
    vesk_ssize_t n = -1;
    if (f) {
      char buf[4096];
      while ((n = vesk_file_read(f, buf, sizeof buf)) > 0) {
      }
    }
    std::string msg = n < 0 ? std::string(vesk_errmsg) : "";
    if (n < 0) {
      EXPECT_EQ(vesk_errno, VESK_ERR_BAD_GZIP_DATA) << msg;
    }
    harness::clear_errors();
    vesk_file_close(f ? f : file);
    return msg;
  }

  size_t m_blocks = 0;
};

TEST_F(GzioTest, ToolStreamsReadBackInAnyChunking) {
  struct input {
    const char *what;
    bytes data;
  };
  const input inputs[] = {{"empty", {}},
                          {"one byte", {'x'}},
                          {"text", text_data(300000, 1)},
                          {"random (stored blocks)", random_data(200000, 2)},
                          {"several MiB", text_data(5 << 20, 3)}};
  for (const input &in : inputs)
    for (const char *level : {"-1", "-9"}) {
      SCOPED_TRACE(std::string(in.what) + " " + level);
      contents m{gzip(in.data, std::string(level) + " -n")};
      vesk_file *f = gz_open(open_mem(m), 0);
      ASSERT_NE(f, nullptr) << vesk_errmsg;
      EXPECT_EQ(vesk_file_size(f), in.data.size());
      for (vesk_size_t chunk : {65536u, 1000u, 7u}) {
        if (chunk == 7 && in.data.size() > 400000) continue;
        vesk_file_seek(f, 0);
        EXPECT_TRUE(read_all(f, chunk) == in.data) << "chunk " << chunk;
      }
      vesk_file_close(f);
    }
}

TEST_F(GzioTest, SeeksInsideTheWindowDoNotStartOver) {
  const bytes data = text_data(400000, 4);
  contents m{gzip(data, "-6 -n")};
  m.at = 10;  // where the DEFLATE data begin
  vesk_file *f = gz_open(open_mem(m), 0);
  ASSERT_NE(f, nullptr);
  char buf[1000];
  auto read_at = [&](uint64_t pos) {
    vesk_file_seek(f, pos);
    EXPECT_EQ(vesk_file_read(f, buf, sizeof buf), static_cast<vesk_ssize_t>(sizeof buf));
    EXPECT_EQ(memcmp(buf, data.data() + pos, sizeof buf), 0) << "at " << pos;
  };
  read_at(300000);
  const int starts = m.reads_from_start;
  read_at(301000 - 32700);  // back by less than the window
  EXPECT_EQ(m.reads_from_start, starts);
  read_at(299000);
  EXPECT_EQ(m.reads_from_start, starts);
  read_at(100);  // far back: decompression starts over
  EXPECT_EQ(m.reads_from_start, starts + 1);
  read_at(399000);
  vesk_file_close(f);
}

TEST_F(GzioTest, TransparentModeHandsBackPlainFiles) {
  for (size_t size : {0u, 5u, 9u, 10u, 5000u}) {
    SCOPED_TRACE(size);
    contents m{text_data(size, 5)};
    vesk_file *plain = open_mem(m);
    plain->offset = size / 2;
    EXPECT_EQ(gz_open(plain, 1), plain);
    EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
    EXPECT_EQ(plain->offset, 0u);
    EXPECT_TRUE(read_all(plain, 512) == m.data);

    EXPECT_EQ(gz_open(plain, 0), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FILE_TYPE);
    EXPECT_STREQ(vesk_errmsg, "no gzip magic found");
    EXPECT_EQ(plain->offset, 0u);
    harness::clear_errors();
    vesk_file_close(plain);
  }
}

TEST_F(GzioTest, HeaderFields) {
  const bytes plain = text_data(20000, 6);
  const bytes deflate = raw_deflate(gzip(plain, "-n"));
  bytes fields = {4, 0, 'a', 'b', 'c', 'd'};  // FEXTRA of 4 bytes
  for (const char *s : {"name.txt", "a comment"}) fields.insert(fields.end(), s, s + strlen(s) + 1);
  {
    contents m{member(deflate, plain, 0x1c | 0x01, fields)};
    vesk_file *f = gz_open(open_mem(m), 0);
    ASSERT_NE(f, nullptr) << vesk_errmsg;
    EXPECT_TRUE(read_all(f, 4096) == plain);
    vesk_file_close(f);
  }
  // What the tool stores with -N: the name.
  contents named{gzip(plain, "-N")};
  vesk_file *f = gz_open(open_mem(named), 0);
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  EXPECT_TRUE(read_all(f, 4096) == plain);
  vesk_file_close(f);

  struct refused {
    const char *what;
    bytes z;
  };
  bytes name_only = {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3};
  name_only.insert(name_only.end(), 40, 'n');
  bytes wrong_method = member(deflate, plain);
  wrong_method[2] = 7;
  const refused cases[] = {
      {"header CRC flag", member(deflate, plain, 0x02)},
      {"reserved flag", member(deflate, plain, 0x80)},
      {"method", wrong_method},
      {"name without end", name_only},
  };
  for (const refused &c : cases) {
    SCOPED_TRACE(c.what);
    contents m{c.z};
    vesk_file *file = open_mem(m);
    EXPECT_EQ(gz_open(file, 1), nullptr);
    EXPECT_EQ(vesk_errno, VESK_ERR_BAD_GZIP_DATA);
    EXPECT_STREQ(vesk_errmsg, "unsupported gzip format");
    EXPECT_EQ(file->offset, 0u);
    harness::clear_errors();
    vesk_file_close(file);
  }
}

TEST_F(GzioTest, MembersAreReadOneAfterTheOther) {
  const bytes a = text_data(100000, 7), b = text_data(3000, 8), c = random_data(70000, 9);
  bytes z = gzip(a, "-n -1"), zb = gzip(b, "-n -9"), zc = gzip(c, "-n");
  z.insert(z.end(), zb.begin(), zb.end());
  z.insert(z.end(), zc.begin(), zc.end());
  bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());

  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "with trailing zeros" : "members only");
    contents m{z};
    if (padded) m.data.resize(m.data.size() + 512);
    vesk_file *f = gz_open(open_mem(m), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(read_all(f, 3000) == all);
    EXPECT_EQ(vesk_file_size(f), all.size());
    // And again from the start, now that the size is known.
    vesk_file_seek(f, 0);
    EXPECT_TRUE(read_all(f, 65536) == all);
    vesk_file_close(f);
  }

  // A last member bigger than all the compressed data: the size is taken
  // at its word at open, and corrected before a reader that stops at a
  // short read (as hexdump does) could stop early.
  {
    const bytes small = text_data(10000, 11), large = text_data(1 << 20, 12);
    bytes zz = gzip(small, "-n");
    const bytes zl = gzip(large, "-n -9");
    zz.insert(zz.end(), zl.begin(), zl.end());
    ASSERT_LT(zz.size(), large.size());
    contents m{zz};
    vesk_file *f = gz_open(open_mem(m), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vesk_file_size(f), large.size());
    bytes got;
    char buf[2048];
    vesk_ssize_t n;
    do {
      n = vesk_file_read(f, buf, sizeof buf);
      ASSERT_GE(n, 0) << vesk_errmsg;
      got.insert(got.end(), buf, buf + n);
    } while (n == static_cast<vesk_ssize_t>(sizeof buf));
    bytes both = small;
    both.insert(both.end(), large.begin(), large.end());
    EXPECT_TRUE(got == both) << got.size() << " of " << both.size();
    vesk_file_close(f);
  }

  // A member's matches cannot reach back into the one before.
  bit_writer w;
  w.put(1, 1);
  w.put(1, 2);
  w.fixed(257);  // length 3
  w.code(0, 5);  // distance 1
  w.fixed(256);
  bytes two = gzip(a, "-n");
  const bytes second = member(w.done(), bytes(3, a.back()));
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(read_error(two), "a distance reaches back beyond the data");
}

TEST_F(GzioTest, DamagedStreamsEndInAnError) {
  const bytes plain = text_data(200000, 10);
  const bytes z = gzip(plain, "-n");
  // Cut short, the last 8 bytes left give some size; reading up to it
  // checks that the data end there.
  const bytes truncated(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
  bytes crc = z;
  crc[crc.size() - 8] ^= 1;
  bytes length = z;
  length[length.size() - 4] ^= 1;
  bytes no_trailer(z.begin(), z.end() - 4);

  EXPECT_EQ(read_error(truncated), "unexpected end of compressed data");
  EXPECT_EQ(read_error(crc), "the CRC of the uncompressed data does not match");
  EXPECT_EQ(read_error(length), "the length of the uncompressed data does not match");
  EXPECT_EQ(read_error(no_trailer), "unexpected end of compressed data");
}

// Streams no tool writes: each must end in its own error.
TEST_F(GzioTest, BadDeflateData) {
  const bytes abc = {'a', 'b', 'c'};
  struct bad {
    const char *what;
    bytes deflate;
    const char *message;
  };
  std::vector<bad> cases;
  auto fixed_block = [](std::initializer_list<unsigned> syms, std::initializer_list<unsigned> dists) {
    bit_writer w;
    w.put(1, 1);
    w.put(1, 2);
    auto d = dists.begin();
    for (unsigned s : syms) {
      w.fixed(s);
      if (s > 256 && s < 286) {
        if (s >= 265 && s < 269) w.put(0, 1);
        w.code(*d++, 5);
      }
    }
    return w.done();
  };
  cases.push_back({"stored length", {0x01, 0x03, 0x00, 0xfc, 0xf0, 'a', 'b', 'c'},
                   "the length of a stored block does not match"});
  cases.push_back({"block type 3", {0x07}, "unknown block type 3"});
  cases.push_back({"distance before the start", fixed_block({'a', 257, 256}, {1}),
                   "a distance reaches back beyond the data"});
  cases.push_back({"length symbol 286", fixed_block({'a', 286, 256}, {}), "an unused code found"});
  cases.push_back({"distance symbol 30", fixed_block({'a', 'b', 257, 256}, {30}),
                   "an unused code found"});

  // Dynamic block headers: HLIT, HDIST, HCLEN, then code-length code lengths.
  auto dynamic = [](unsigned hlit, unsigned hdist, std::vector<unsigned> clens,
                    std::vector<std::pair<unsigned, unsigned>> lengths) {
    bit_writer w;
    w.put(1, 1);
    w.put(2, 2);
    w.put(hlit - 257, 5);
    w.put(hdist - 1, 5);
    w.put(static_cast<uint32_t>(clens.size() - 4), 4);
    for (unsigned l : clens) w.put(l, 3);
    // With CLENS giving symbols 16, 17, 18 and 0 two bits each (codes 01,
    // 10, 11 and 00), LENGTHS is (symbol, extra value) pairs.
    for (auto [sym, extra] : lengths) {
      w.code(sym == 0 ? 0 : sym - 15, 2);
      if (sym == 16) w.put(extra, 2);
      if (sym == 17) w.put(extra, 3);
      if (sym == 18) w.put(extra, 7);
    }
    return w.done();
  };
  const std::vector<unsigned> four = {2, 2, 2, 2};  // symbols 16, 17, 18, 0
  cases.push_back({"too many literal codes", dynamic(287, 1, four, {}), "too many codes found"});
  cases.push_back({"too many distance codes", dynamic(257, 31, four, {}), "too many codes found"});
  cases.push_back({"repeat with nothing before", dynamic(257, 1, four, {{16, 0}}),
                   "failed in building a Huffman code table"});
  cases.push_back({"run past the last code", dynamic(257, 1, four, {{18, 127}, {18, 127}, {18, 127}}),
                   "too much data"});
  cases.push_back({"no end-of-block code", dynamic(257, 1, four, {{18, 127}, {18, 106}, {17, 0}}),
                   "failed in building a Huffman code table"});
  cases.push_back({"over-subscribed code-length code", dynamic(257, 1, {1, 1, 1, 1}, {}),
                   "failed in building a Huffman code table"});
  cases.push_back({"incomplete code-length code", dynamic(257, 1, {2, 2, 2, 0}, {}),
                   "failed in building a Huffman code table"});

  for (const bad &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_error(member(c.deflate, abc)), c.message);
  }
}

// A stream made of every block kind by hand, the edge cases of each.
TEST_F(GzioTest, HandMadeBlocksOfEveryKind) {
  bit_writer w;
  w.put(0, 1);  // stored, not last
  w.put(0, 2);
  w.done();
  bytes d = w.out;
  w.out.clear();
  bytes expect;
  for (uint8_t b : {0x05, 0x00, 0xfa, 0xff}) d.push_back(b);
  for (char c : std::string("hello")) {
    d.push_back(static_cast<uint8_t>(c));
    expect.push_back(static_cast<uint8_t>(c));
  }
  for (uint8_t b : {0x00, 0x00, 0x00, 0xff, 0xff}) d.push_back(b);  // empty stored block
  w.put(1, 1);  // fixed, last
  w.put(1, 2);
  w.fixed(285);  // length 258 at distance 1: a run of 'o'
  w.code(0, 5);
  w.fixed(284);  // length 227 + 31 = 258 at distance 5 (code 4, one extra bit 0)
  w.put(31, 5);
  w.code(4, 5);
  w.put(0, 1);
  w.fixed(256);
  const bytes tail = w.done();
  d.insert(d.end(), tail.begin(), tail.end());
  expect.insert(expect.end(), 258, 'o');
  for (int i = 0; i < 258; i++) expect.push_back(expect[expect.size() - 5]);

  contents m{member(d, expect)};
  vesk_file *f = gz_open(open_mem(m), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(read_all(f, 100) == expect);
  vesk_file_close(f);
}

}  // namespace
