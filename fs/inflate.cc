// DEFLATE blocks (RFC 1951): stored, fixed and dynamic Huffman codes.
//
// Codes are decoded through tables indexed by the next ROOT bits of the
// stream; longer codes take one more lookup in a second-level table. A fast
// loop runs while the input buffer holds enough bytes for its worst step and
// the output buffer room for its longest match, without any checks for
// either; a careful path that fetches input a byte at a time covers the
// ends of the input.
#include <vesk/misc.h>

#include "inflate.h"

namespace vesk::inflate {
namespace {

// Table entry: bits 0-7 the code's whole length, bits 8-15 its kind (OP_*),
// bits 16-31 its value.
constexpr uint32_t OP_LIT = 0x00;   // value: the byte (or a code-length symbol)
constexpr uint32_t OP_BASE = 0x10;  // | extra bits; value: length or distance base
constexpr uint32_t OP_EOB = 0x20;
constexpr uint32_t OP_LINK = 0x40;  // | index bits of the second level; value: its offset
constexpr uint32_t OP_BAD = 0x80;   // a code no symbol has, or an unused symbol

constexpr uint32_t entry(uint32_t len, uint32_t op, uint32_t val) {
  return len | op << 8 | val << 16;
}
inline uint32_t e_len(uint32_t e) { return e & 0xff; }
inline uint32_t e_op(uint32_t e) { return (e >> 8) & 0xff; }
inline uint32_t e_val(uint32_t e) { return e >> 16; }

constexpr uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code lengths of the code-length code.
constexpr uint8_t CLEN_ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned MAX_BITS = 15;
constexpr unsigned MAX_LIT = 288;  // symbols of the literal/length code, unused ones included
constexpr unsigned MAX_DIST = 32;

enum class code_kind { LITLEN, DIST, CLEN };

uint32_t symbol_entry(code_kind kind, unsigned sym) {
  switch (kind) {
    case code_kind::LITLEN:
      if (sym < 256) return entry(0, OP_LIT, sym);
      if (sym == 256) return entry(0, OP_EOB, 0);
      if (sym < 286) return entry(0, OP_BASE | LEN_EXTRA[sym - 257], LEN_BASE[sym - 257]);
      return entry(0, OP_BAD, 0);
    case code_kind::DIST:
      if (sym < 30) return entry(0, OP_BASE | DIST_EXTRA[sym], DIST_BASE[sym]);
      return entry(0, OP_BAD, 0);
    case code_kind::CLEN:
      break;
  }
  return entry(0, OP_LIT, sym);
}

uint32_t reverse_bits(uint32_t code, unsigned len) {
  uint32_t r = 0;
  for (unsigned i = 0; i < len; i++, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

// Fills TABLE (CAP entries) with the canonical code of the N symbols whose
// code lengths are LENS (0: no code), looked up by ROOT bits. Codes the
// lengths leave unassigned become OP_BAD entries that take all the bits
// the lookup looked at. False when the lengths over-subscribe the code, or
// leave it incomplete beyond the one case RFC 1951 needs (a single code of
// one bit, as a block with one distance makes), or when CAP is too small.
bool build(const uint8_t *lens, unsigned n, code_kind kind, unsigned root, uint32_t *table,
           unsigned cap) {
  uint16_t count[MAX_BITS + 1] = {};
  for (unsigned i = 0; i < n; i++) count[lens[i]]++;
  count[0] = 0;
  unsigned max = MAX_BITS;
  while (max > 0 && count[max] == 0) max--;
  int left = 1;
  for (unsigned len = 1; len <= MAX_BITS; len++) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  if (left > 0 && (kind == code_kind::CLEN || max > 1)) return false;

  // Symbols in canonical order (by length, then by value) with their codes.
  uint16_t offs[MAX_BITS + 2];
  uint16_t next[MAX_BITS + 1];
  offs[1] = 0;
  next[0] = 0;
  uint32_t code = 0;
  for (unsigned len = 1; len <= MAX_BITS; len++) {
    offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    code = (code + count[len - 1]) << 1;
    next[len] = static_cast<uint16_t>(code);
  }
  const unsigned total = offs[MAX_BITS + 1];
  uint16_t sorted[MAX_LIT];
  uint16_t codes[MAX_LIT];
  for (unsigned sym = 0; sym < n; sym++) {
    const unsigned len = lens[sym];
    if (!len) continue;
    sorted[offs[len]] = static_cast<uint16_t>(sym);
    codes[offs[len]++] = next[len]++;
  }

  const uint32_t rsize = 1u << root;
  for (uint32_t i = 0; i < rsize; i++) table[i] = entry(root, OP_BAD, 0);
  uint32_t used = rsize;
  uint32_t prefix = ~0u, sub = 0, sub_bits = 0;
  for (unsigned k = 0; k < total; k++) {
    const unsigned len = lens[sorted[k]];
    const uint32_t rev = reverse_bits(codes[k], len);
    const uint32_t e = symbol_entry(kind, sorted[k]) | len;
    if (len <= root) {
      for (uint32_t i = rev; i < rsize; i += 1u << len) table[i] = e;
      continue;
    }
    if ((rev & (rsize - 1)) != prefix) {
      // A new second-level table, as wide as the longest code sharing these
      // first ROOT bits: the last of them in canonical order.
      prefix = rev & (rsize - 1);
      const uint32_t top = codes[k] >> (len - root);
      unsigned last = k;
      while (last + 1 < total &&
             static_cast<uint32_t>(codes[last + 1]) >> (lens[sorted[last + 1]] - root) == top)
        last++;
      sub_bits = lens[sorted[last]] - root;
      if (used + (1u << sub_bits) > cap) return false;
      sub = used;
      used += 1u << sub_bits;
      for (uint32_t i = 0; i < 1u << sub_bits; i++) table[sub + i] = entry(root + sub_bits, OP_BAD, 0);
      table[prefix] = entry(root, OP_LINK | sub_bits, sub);
    }
    for (uint32_t i = rev >> root; i < 1u << sub_bits; i += 1u << (len - root)) table[sub + i] = e;
  }
  return true;
}

vesk_err_t bad_data(const char *what) { return vesk_error(VESK_ERR_BAD_GZIP_DATA, "%s", what); }
bool bad(const char *what) {
  bad_data(what);
  return false;
}

vesk_err_t truncated() {
  // A read error of the file stays the one reported.
  if (vesk_errno != VESK_ERR_NONE) return vesk_errno;
  return bad_data("unexpected end of compressed data");
}

// Moves the unread input to the front and reads more behind it. False when
// nothing more came (end of file, or a read error, which is then set).
bool fill(stream *s) {
  if (s->in_eof) return false;
  const uint32_t rest = s->in_end - s->in_pos;
  vesk_memmove(s->in, s->in + s->in_pos, rest);
  s->in_pos = 0;
  s->in_end = rest;
  const vesk_ssize_t got = vesk_file_read(s->file, s->in + rest, IN_SIZE - rest);
  if (got <= 0) {
    s->in_eof = true;
    return false;
  }
  s->in_end += static_cast<uint32_t>(got);
  return true;
}

// One more byte into the bit buffer; BITCNT must be at most 24.
bool pull_byte(stream *s) {
  if (s->in_pos == s->in_end && !fill(s)) return false;
  s->bitbuf |= static_cast<uint32_t>(s->in[s->in_pos++]) << s->bitcnt;
  s->bitcnt += 8;
  return true;
}

// At least N (at most 24) bits in the bit buffer.
bool need_bits(stream *s, unsigned n) {
  while (s->bitcnt < n)
    if (!pull_byte(s)) {
      truncated();
      return false;
    }
  return true;
}

uint32_t take_bits(stream *s, unsigned n) {
  const uint32_t v = s->bitbuf & ((1u << n) - 1);
  s->bitbuf >>= n;
  s->bitcnt -= n;
  return v;
}

// Looks up the next code one byte of input at a time: an entry is taken
// once the bits it covers are all there. Missing bits read as zeros, and a
// code that fits in the bits present is the right one whatever follows.
bool decode_careful(stream *s, const uint32_t *table, unsigned root, uint32_t *out) {
  for (;;) {
    uint32_t e = table[s->bitbuf & ((1u << root) - 1)];
    if (e_op(e) & OP_LINK)
      e = table[e_val(e) + ((s->bitbuf >> root) & ((1u << (e_op(e) & 15)) - 1))];
    if (e_len(e) <= s->bitcnt) {
      s->bitbuf >>= e_len(e);
      s->bitcnt -= e_len(e);
      *out = e;
      return true;
    }
    if (!pull_byte(s)) {
      truncated();
      return false;
    }
  }
}

inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, sizeof v); }

// Copies a match of LEN bytes from DIST bytes back. Whole words go where
// the source lies a word or more behind, so up to 7 bytes past the end are
// written too; OUT_SLACK makes room for them.
inline void copy_match(uint8_t *out, uint32_t dist, uint32_t len) {
  const uint8_t *src = out - dist;
  uint8_t *const end = out + len;
  if (dist >= 8) {
    do {
      store32(out, load32(src));
      store32(out + 4, load32(src + 4));
      out += 8;
      src += 8;
    } while (out < end);
  } else if (dist >= 4) {
    do {
      store32(out, load32(src));
      out += 4;
      src += 4;
    } while (out < end);
  } else if (dist == 1) {
    const uint32_t w = src[0] * 0x01010101u;
    do {
      store32(out, w);
      out += 4;
    } while (out < end);
  } else {
    do *out++ = *src++;
    while (out < end);
  }
}

enum class step { MORE, BLOCK_END, FULL, ERROR };

// The low N bits, N from 0 to 15: a load instead of three instructions.
constexpr uint16_t MASK[16] = {0,     1,     3,     7,     15,    31,     63,     127,
                               255,   511,   1023,  2047,  4095,  8191,  16383,  32767};

// The fast loop's worst step reads this many input bytes past its start
// (two code lookups with their extra bits, and word loads at each refill).
constexpr uint32_t FAST_IN = 16;
constexpr uint32_t FAST_STEP_IN = 10;

// Up to STEPS symbols with no bounds checks: the caller made sure the input
// holds FAST_STEP_IN bytes a step plus FAST_IN, and the output MAX_MATCH a step.
step fast_codes(stream *s, uint32_t steps) {
  const uint8_t *in = s->in + s->in_pos;
  uint8_t *out = s->buf + s->pos;
  const uint8_t *const lo = s->buf + s->lo;
  const uint32_t *const lt = s->lit;
  const uint32_t *const dt = s->dist;
  uint32_t bb = s->bitbuf, bc = s->bitcnt;
  step r = step::MORE;

  // At least 24 bits in BB afterwards. Only whole bytes are counted in, so
  // the bits above BC are the stream's next ones.
#define REFILL()                 \
  do {                           \
    bb |= load32(in) << bc;      \
    in += (bc ^ 31) >> 3;        \
    bc |= 24;                    \
  } while (0)

  do {
    if (bc < MAX_BITS) REFILL();
    uint32_t e = lt[bb & ((1u << LIT_ROOT) - 1)];
    if (e & (OP_LINK << 8)) e = lt[e_val(e) + ((bb >> LIT_ROOT) & MASK[e_op(e) & 15])];
    bb >>= e_len(e);
    bc -= e_len(e);
    uint32_t op = e_op(e);
    if (op == OP_LIT) {
      *out++ = static_cast<uint8_t>(e_val(e));
      continue;
    }
    if (!(op & OP_BASE)) {
      if (op == OP_EOB) {
        r = step::BLOCK_END;
      } else {
        bad_data("an unused code found");
        r = step::ERROR;
      }
      break;
    }
    uint32_t extra = op & 15;
    if (bc < extra) REFILL();
    const uint32_t len = e_val(e) + (bb & MASK[extra]);
    bb >>= extra;
    bc -= extra;

    if (bc < MAX_BITS) REFILL();
    e = dt[bb & ((1u << DIST_ROOT) - 1)];
    if (e & (OP_LINK << 8)) e = dt[e_val(e) + ((bb >> DIST_ROOT) & MASK[e_op(e) & 15])];
    bb >>= e_len(e);
    bc -= e_len(e);
    op = e_op(e);
    if (!(op & OP_BASE)) {
      bad_data("an unused code found");
      r = step::ERROR;
      break;
    }
    extra = op & 15;
    if (bc < extra) REFILL();
    const uint32_t dist = e_val(e) + (bb & MASK[extra]);
    bb >>= extra;
    bc -= extra;
    if (dist > static_cast<uint32_t>(out - lo)) {
      bad_data("a distance reaches back beyond the data");
      r = step::ERROR;
      break;
    }
    copy_match(out, dist, len);
    out += len;
  } while (--steps);
#undef REFILL

  s->in_pos = static_cast<uint32_t>(in - s->in);
  s->pos = static_cast<uint32_t>(out - s->buf);
  s->bitbuf = bb;
  s->bitcnt = bc;
  return r;
}

// One symbol through the careful path.
step careful_code(stream *s) {
  uint32_t e;
  if (!decode_careful(s, s->lit, LIT_ROOT, &e)) return step::ERROR;
  uint32_t op = e_op(e);
  if (op == OP_LIT) {
    s->buf[s->pos++] = static_cast<uint8_t>(e_val(e));
    return step::MORE;
  }
  if (op == OP_EOB) return step::BLOCK_END;
  if (!(op & OP_BASE)) {
    bad_data("an unused code found");
    return step::ERROR;
  }
  if (!need_bits(s, op & 15)) return step::ERROR;
  const uint32_t len = e_val(e) + take_bits(s, op & 15);
  if (!decode_careful(s, s->dist, DIST_ROOT, &e)) return step::ERROR;
  op = e_op(e);
  if (!(op & OP_BASE)) {
    bad_data("an unused code found");
    return step::ERROR;
  }
  if (!need_bits(s, op & 15)) return step::ERROR;
  const uint32_t dist = e_val(e) + take_bits(s, op & 15);
  if (dist > s->pos - s->lo) {
    bad_data("a distance reaches back beyond the data");
    return step::ERROR;
  }
  copy_match(s->buf + s->pos, dist, len);
  s->pos += len;
  return step::MORE;
}

step codes(stream *s) {
  for (;;) {
    const uint32_t room = BUF_SIZE - s->pos;
    if (room < MAX_MATCH) return step::FULL;
    uint32_t avail = s->in_end - s->in_pos;
    if (avail < FAST_IN + FAST_STEP_IN && !s->in_eof) {
      (void)fill(s);
      if (vesk_errno != VESK_ERR_NONE) return step::ERROR;
      avail = s->in_end - s->in_pos;
    }
    step r;
    if (avail >= FAST_IN + FAST_STEP_IN) {
      uint32_t steps = (avail - FAST_IN) / FAST_STEP_IN;
      if (steps > room / MAX_MATCH) steps = room / MAX_MATCH;
      r = fast_codes(s, steps);
      // The careful path wants nothing but the stream's bits above BITCNT.
      if (r == step::MORE) continue;
      s->bitbuf &= (1u << s->bitcnt) - 1;
    } else {
      s->bitbuf &= (1u << s->bitcnt) - 1;
      r = careful_code(s);
    }
    if (r != step::MORE) return r;
  }
}

step stored(stream *s) {
  while (s->stored_left > 0) {
    const uint32_t room = BUF_SIZE - s->pos;
    if (room == 0) return step::FULL;
    if (s->bitcnt >= 8) {
      s->buf[s->pos++] = static_cast<uint8_t>(take_bits(s, 8));
      s->stored_left--;
      continue;
    }
    uint32_t n = s->in_end - s->in_pos;
    if (n == 0) {
      if (!fill(s)) {
        truncated();
        return step::ERROR;
      }
      continue;
    }
    if (n > room) n = room;
    if (n > s->stored_left) n = s->stored_left;
    vesk_memcpy(s->buf + s->pos, s->in + s->in_pos, n);
    s->pos += n;
    s->in_pos += n;
    s->stored_left -= n;
  }
  return step::BLOCK_END;
}

bool fixed_tables(stream *s) {
  uint8_t lens[MAX_LIT];
  for (unsigned i = 0; i < MAX_LIT; i++) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  if (!build(lens, MAX_LIT, code_kind::LITLEN, LIT_ROOT, s->lit, LIT_CAP)) return false;
  for (unsigned i = 0; i < MAX_DIST; i++) lens[i] = 5;
  return build(lens, MAX_DIST, code_kind::DIST, DIST_ROOT, s->dist, DIST_CAP);
}

// The code lengths of a dynamic block and its two tables.
bool dynamic_tables(stream *s) {
  if (!need_bits(s, 14)) return false;
  const unsigned nlit = take_bits(s, 5) + 257;
  const unsigned ndist = take_bits(s, 5) + 1;
  const unsigned nclen = take_bits(s, 4) + 4;
  if (nlit > 286 || ndist > 30) return bad("too many codes found");

  uint8_t clen[19] = {};
  for (unsigned i = 0; i < nclen; i++) {
    if (!need_bits(s, 3)) return false;
    clen[CLEN_ORDER[i]] = static_cast<uint8_t>(take_bits(s, 3));
  }
  // The code-length code is short: its table borrows the distance table.
  if (!build(clen, 19, code_kind::CLEN, CLEN_ROOT, s->dist, DIST_CAP))
    return bad("failed in building a Huffman code table");

  const unsigned total = nlit + ndist;
  uint8_t lens[MAX_LIT + MAX_DIST];
  for (unsigned n = 0; n < total;) {
    uint32_t e;
    if (!decode_careful(s, s->dist, CLEN_ROOT, &e)) return false;
    if (e_op(e) == OP_BAD) return bad("an unused code found");
    const unsigned sym = e_val(e);
    if (sym < 16) {
      lens[n++] = static_cast<uint8_t>(sym);
      continue;
    }
    unsigned rep;
    uint8_t value = 0;
    if (sym == 16) {
      if (n == 0) return bad("failed in building a Huffman code table");
      if (!need_bits(s, 2)) return false;
      rep = 3 + take_bits(s, 2);
      value = lens[n - 1];
    } else if (sym == 17) {
      if (!need_bits(s, 3)) return false;
      rep = 3 + take_bits(s, 3);
    } else {
      if (!need_bits(s, 7)) return false;
      rep = 11 + take_bits(s, 7);
    }
    if (rep > total - n) return bad("too much data");
    while (rep--) lens[n++] = value;
  }
  // Without a code for the end of the block, the block could never end.
  if (lens[256] == 0 || !build(lens, nlit, code_kind::LITLEN, LIT_ROOT, s->lit, LIT_CAP) ||
      !build(lens + nlit, ndist, code_kind::DIST, DIST_ROOT, s->dist, DIST_CAP))
    return bad("failed in building a Huffman code table");
  return true;
}

bool block_header(stream *s) {
  if (!need_bits(s, 3)) return false;
  s->last_block = take_bits(s, 1);
  const unsigned type = take_bits(s, 2);
  switch (type) {
    case 0: {
      align(s);
      if (!need_bits(s, 16)) return false;
      const uint32_t len = take_bits(s, 16);
      if (!need_bits(s, 16)) return false;
      const uint32_t nlen = take_bits(s, 16);
      if (len != (~nlen & 0xffff))
        return bad("the length of a stored block does not match");
      s->stored_left = len;
      s->state = phase::STORED;
      return true;
    }
    case 1:
      if (!s->fixed_tables && !fixed_tables(s))
        return bad("failed in building a Huffman code table");
      s->fixed_tables = true;
      s->state = phase::CODES;
      return true;
    case 2:
      s->fixed_tables = false;
      if (!dynamic_tables(s)) return false;
      s->state = phase::CODES;
      return true;
    default:
      vesk_error(VESK_ERR_BAD_GZIP_DATA, "unknown block type %d", type);
      return false;
  }
}

}  // namespace

void reset_input(stream *s) {
  s->in_pos = s->in_end = 0;
  s->in_eof = false;
  s->bitbuf = s->bitcnt = 0;
  s->state = phase::BLOCK_HEADER;
  s->last_block = false;
  s->stored_left = 0;
}

void start_member(stream *s) {
  s->state = phase::BLOCK_HEADER;
  s->last_block = false;
  s->lo = s->pos;
}

void align(stream *s) {
  take_bits(s, s->bitcnt & 7);
  s->bitbuf &= (1u << s->bitcnt) - 1;
}

bool next_byte(stream *s, uint8_t *out) {
  if (s->bitcnt >= 8) {
    *out = static_cast<uint8_t>(take_bits(s, 8));
    return true;
  }
  if (s->in_pos == s->in_end && !fill(s)) return false;
  *out = s->in[s->in_pos++];
  return true;
}

result run(stream *s) {
  for (;;) {
    step r;
    switch (s->state) {
      case phase::BLOCK_HEADER:
        if (!block_header(s)) return result::ERROR;
        continue;
      case phase::STORED:
        r = stored(s);
        break;
      case phase::CODES:
        r = codes(s);
        break;
      case phase::MEMBER_END:
      default:
        return result::MEMBER_END;
    }
    if (r == step::FULL) return result::FULL;
    if (r == step::ERROR) return result::ERROR;
    if (s->last_block) {
      s->state = phase::MEMBER_END;
      align(s);
    } else {
      s->state = phase::BLOCK_HEADER;
    }
  }
}

}  // namespace vesk::inflate
