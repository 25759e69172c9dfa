// B-tree search and leaf walks shared by the HFS and HFS+ drivers. Every
// walk is bounded: a descent by the depth a real tree can have, a walk
// along the leaves by the number of nodes in the tree's file.
#include "hfs_btree.h"

#include <vesk/cpp/endian.h>

namespace hfs_btree {

namespace {

// Deeper than any real tree: a child pointing back up ends here.
constexpr int MAX_DEPTH = 16;

uint16_t be16_at(vesk::bytes b, size_t off) {
  vesk::be16 v;
  return b.read(off, v) ? v.get() : 0;
}

uint32_t be32_at(vesk::bytes b, size_t off) {
  vesk::be32 v;
  return b.read(off, v) ? v.get() : 0;
}

// Reads node N after checking its number, and checks its record count.
bool load(const tree &t, uint32_t n, uint8_t *buf) {
  if (n == 0 || n >= t.total_nodes) {
    vesk_error(VESK_ERR_FILE_READ_ERROR, "B-tree node %u is outside the tree", n);
    return false;
  }
  if (t.read_node(t.ctx, n, buf)) return false;
  if (!node(t, buf).valid()) {
    vesk_error(VESK_ERR_FILE_READ_ERROR, "B-tree node %u is damaged", n);
    return false;
  }
  return true;
}

}  // namespace

bool node::valid() const {
  return DESCRIPTOR_SIZE + 2u * (num_records() + 1u) <= m_buf.size();
}

uint32_t node::flink() const { return be32_at(m_buf, 0); }

uint16_t node::num_records() const { return be16_at(m_buf, 10); }

bool node::record(unsigned i, vesk::bytes *key, vesk::bytes *data, bool index) const {
  const size_t size = m_buf.size();
  const unsigned n = num_records();
  if (i >= n) return false;
  // The offsets are stored backwards from the node's end; after the last
  // record's comes that of the free space.
  const size_t table = size - 2u * (n + 1u);
  const size_t start = be16_at(m_buf, size - 2 - 2 * i);
  size_t end = be16_at(m_buf, size - 4 - 2 * i);
  if (start < DESCRIPTOR_SIZE || start >= table) return false;
  if (end <= start || end > table) end = table;
  const vesk::bytes rec = m_buf.subspan(start, end - start);

  const size_t klen_size = static_cast<size_t>(m_tree.key_length_size);
  if (rec.size() < klen_size) return false;
  const size_t klen = klen_size == 1 ? rec[0] : be16_at(rec, 0);
  if (!rec.contains(klen_size, klen)) return false;
  *key = rec.subspan(klen_size, klen);
  size_t at = klen_size + klen;
  if ((!index || m_tree.pad_index_keys) && (at & 1)) at++;
  *data = rec.subspan(at);
  return at <= rec.size();
}

void parse_header(vesk::bytes header, uint32_t *root, uint32_t *node_size) {
  *root = be32_at(header, DESCRIPTOR_SIZE + 2);
  *node_size = be16_at(header, DESCRIPTOR_SIZE + 18);
}

bool good_node_size(uint32_t node_size) {
  return node_size >= 512 && node_size <= 32768 && !(node_size & (node_size - 1));
}

int search(const tree &t, uint8_t *buf, compare_t compare, unsigned *index) {
  uint32_t n = t.root;
  if (n == 0) return 0;  // an empty tree
  for (int depth = 0;; depth++) {
    if (depth == MAX_DEPTH) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "B-tree loop at node %u", n);
      return -1;
    }
    if (!load(t, n, buf)) return -1;
    node nd(t, buf);
    const unsigned count = nd.num_records();
    if (nd.kind() == KIND_LEAF) {
      for (unsigned i = 0; i < count; i++) {
        vesk::bytes key, data;
        if (!nd.record(i, &key, &data, false)) continue;
        const int c = compare(key);
        if (c == 0) {
          *index = i;
          return 1;
        }
        if (c > 0) break;
      }
      return 0;
    }
    if (nd.kind() != KIND_INDEX) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "B-tree node %u is neither index nor leaf", n);
      return -1;
    }
    bool have = false;
    uint32_t child = 0;
    for (unsigned i = 0; i < count; i++) {
      vesk::bytes key, data;
      if (!nd.record(i, &key, &data, true)) continue;
      if (compare(key) > 0) break;
      vesk::be32 c;
      if (!data.read(0, c)) continue;
      child = c.get();
      have = true;
    }
    if (!have) return 0;
    n = child;
  }
}

int walk(const tree &t, uint8_t *buf, unsigned index, record_hook_t hook) {
  // Each node of the file at most once: forward links that point back end.
  for (uint32_t visited = 1;; visited++) {
    node nd(t, buf);
    const unsigned count = nd.num_records();
    for (unsigned i = index; i < count; i++) {
      vesk::bytes key, data;
      if (!nd.record(i, &key, &data, false)) continue;
      if (hook(key, data)) return 1;
    }
    const uint32_t next = nd.flink();
    if (next == 0) return 0;
    if (visited >= t.total_nodes) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "B-tree loop at node %u", next);
      return -1;
    }
    if (!load(t, next, buf)) return -1;
    if (node(t, buf).kind() != KIND_LEAF) {
      vesk_error(VESK_ERR_FILE_READ_ERROR, "B-tree node %u is not a leaf", next);
      return -1;
    }
    index = 0;
  }
}

}  // namespace hfs_btree
