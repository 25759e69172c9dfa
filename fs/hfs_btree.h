// The B-trees of HFS and HFS+ (catalog, extents overflow): the node layout
// is the same in both, only the width of a key's length field differs.
// Compiled into each driver; nothing here is exported.
#pragma once

#include <vesk/cpp/bytes.h>
#include <vesk/cpp/function_ref.h>
#include <vesk/err.h>

namespace hfs_btree {

constexpr int8_t KIND_LEAF = -1;
constexpr int8_t KIND_INDEX = 0;
constexpr uint32_t DESCRIPTOR_SIZE = 14;

// Reads node N (node_size bytes) of the tree's file into BUF; an error
// code on failure. CTX is the driver's own.
typedef vesk_err_t (*read_node_t)(void *ctx, uint32_t n, uint8_t *buf);
// The order of a record's key (the bytes after its length field) against
// the key searched for: negative, 0 or positive.
typedef vesk::function_ref<int(vesk::bytes key)> compare_t;
// One leaf record; non-zero stops the walk.
typedef vesk::function_ref<int(vesk::bytes key, vesk::bytes data)> record_hook_t;

struct tree {
  uint32_t root;
  uint32_t node_size;
  uint32_t total_nodes;  // nodes the tree's file holds: no node number reaches it
  int key_length_size;   // 1 (HFS) or 2 (HFS+)
  bool pad_index_keys;   // index records' children sit at an even offset (HFS)
  read_node_t read_node;
  void *ctx;
};

// One node in memory, its records checked against the node's bounds.
class node {
 public:
  node(const tree &t, const uint8_t *buf) : m_tree(t), m_buf(buf, t.node_size) {}

  // False when the descriptor's record count cannot fit the node.
  bool valid() const;
  uint32_t flink() const;
  int8_t kind() const { return static_cast<int8_t>(m_buf[8]); }
  uint16_t num_records() const;
  // Record I's key (after the length field) and what follows it; false
  // when the record does not lie inside the node.
  bool record(unsigned i, vesk::bytes *key, vesk::bytes *data, bool index) const;

 private:
  const tree &m_tree;
  vesk::bytes m_buf;
};

// Node size and root from the header node of a tree file (the header
// record at byte 14): *ROOT, *NODE_SIZE. HEADER is at least 14 + 20 bytes.
void parse_header(vesk::bytes header, uint32_t *root, uint32_t *node_size);
// True for a node size the trees may use.
bool good_node_size(uint32_t node_size);

// Finds the leaf record whose key compares equal. 1: found, BUF holds the
// leaf and *INDEX the record; 0: not there (no error); -1: error set.
// BUF holds node_size bytes.
int search(const tree &t, uint8_t *buf, compare_t compare, unsigned *index);

// Calls HOOK with the records of the leaf in BUF from INDEX on, then with
// those of the leaves that follow (forward links). 1 when the hook stopped
// it, 0 at the end, -1 on an error (set).
int walk(const tree &t, uint8_t *buf, unsigned index, record_hook_t hook);

}  // namespace hfs_btree
