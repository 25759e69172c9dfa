// The DEFLATE decoder (RFC 1951) behind module gzio: compressed bytes come
// from a file, output goes into a linear buffer that always keeps the last
// 32 KiB before the fill position, so matches never wrap.
#pragma once

#include <vesk/fs.h>

namespace vesk::inflate {

constexpr uint32_t WINDOW = 32768;
// Output buffer: the window plus room for new output. A bigger buffer means
// fewer slides (each copies 32 KiB) and fewer returns to the reader.
constexpr uint32_t BUF_SIZE = 4 * WINDOW;
// A match is copied whole, in words that may run this far past its end.
constexpr uint32_t MAX_MATCH = 258;
constexpr uint32_t OUT_SLACK = 16;
constexpr uint32_t IN_SIZE = 32768;
constexpr uint32_t IN_SLACK = 8;

// Table sizes: ROOT bits index the first level; longer codes go through one
// more table. The capacities hold the worst complete code (the builder
// checks them all the same).
constexpr unsigned LIT_ROOT = 10;
constexpr unsigned LIT_CAP = (1u << LIT_ROOT) + 1536;
constexpr unsigned DIST_ROOT = 8;
constexpr unsigned DIST_CAP = (1u << DIST_ROOT) + 512;
constexpr unsigned CLEN_ROOT = 7;

enum class phase : uint8_t { BLOCK_HEADER, STORED, CODES, MEMBER_END };

enum class result { FULL, MEMBER_END, ERROR };

struct stream {
  vesk_file *file;  // the compressed data

  // Input: IN_SIZE bytes of the file read ahead, and a bit buffer. Bits of
  // BITBUF above BITCNT are zero or the stream's next bits, never others.
  uint8_t in[IN_SIZE + IN_SLACK];
  uint32_t in_pos;
  uint32_t in_end;
  bool in_eof;
  uint32_t bitbuf;
  uint32_t bitcnt;

  // Output: BUF[0, POS) is produced; matches may reach back to BUF[LO].
  uint8_t buf[BUF_SIZE + OUT_SLACK];
  uint32_t pos;
  uint32_t lo;

  phase state;
  bool last_block;
  bool fixed_tables;  // LIT and DIST hold the fixed code
  uint32_t stored_left;

  uint32_t lit[LIT_CAP];
  uint32_t dist[DIST_CAP];
};

// Forgets all input and block state; the next bytes come from the file's
// current offset.
void reset_input(stream *s);
// The next member starts: blocks from here on, matches reach back no further.
void start_member(stream *s);
// Decodes blocks into BUF until fewer than MAX_MATCH bytes of room are left
// (FULL), the last block of a member ends (MEMBER_END; the bit buffer is
// then at a byte boundary), or the data are bad or end early (ERROR, with
// the error set).
result run(stream *s);
// The next byte of the stream at a byte boundary (trailers, headers); false
// at the end of the data, or on a read error (set).
bool next_byte(stream *s, uint8_t *out);
// Drops the bits up to the next byte boundary.
void align(stream *s);

}  // namespace vesk::inflate
