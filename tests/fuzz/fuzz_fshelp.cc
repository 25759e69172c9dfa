// Fuzz target: path lookup of the fshelp module (directories, "." and "..",
// symbolic links, case-insensitive names) over a small made-up tree that
// the input describes, so every ownership path of the walk's nodes runs
// under ASan (double frees, leaks, use after free).
//
// Input: byte 0 the expected type, then the path up to a newline, then
// records of 4 bytes: parent node, name, type (low 2 bits; bit 2 makes the
// name case-insensitive) and target (a node, or a link text for links).
#include <string.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/fshelp.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include <string>
#include <vector>

#include "fuzz_common.h"

struct vesk_fshelp_node {
  unsigned id;
};

namespace {

constexpr unsigned NODES = 8;
const char *const names[] = {"a", "b", "A", ".", "..", "lnk", "", "c"};
const char *const targets[] = {"/",      "a",   "../a", "a/b",   ".",  "/a/b/lnk",
                               "b/../a", "",    "lnk",  "//a//", "a/", "/nonexistent",
                               "..",     "c/a", "A",    "lnk/a"};

struct record {
  unsigned parent, name, type, target;
  bool fold;
};

std::vector<record> tree;

vesk_fshelp_node *make(unsigned id) {
  auto *n = static_cast<vesk_fshelp_node *>(vesk_malloc(sizeof(vesk_fshelp_node)));
  if (n) n->id = id;
  return n;
}

decltype(&vesk_fshelp_find_file) find_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::need_module("fshelp");
  find_file = reinterpret_cast<decltype(&vesk_fshelp_find_file)>(
      vesk_dl_resolve_symbol("vesk_fshelp_find_file"));
  if (!find_file) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  if (size < 1) return 0;
  const int expected = data[0] % 3;
  std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t nl = in.find('\n');
  std::string path = in.substr(0, nl);
  tree.clear();
  if (nl != std::string::npos)
    for (size_t p = nl + 1; p + 4 <= in.size() && tree.size() < 64; p += 4) {
      const auto *r = reinterpret_cast<const uint8_t *>(in.data() + p);
      tree.push_back({r[0] % NODES, r[1] % 8u, r[2] & 3u, r[3], (r[2] & 4) != 0});
    }

  auto iterate = [&](vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) -> int {
    for (const record &r : tree) {
      if (r.parent != dir->id) continue;
      vesk_fshelp_node *n =
          make(r.type == VESK_FSHELP_TYPE_SYMLINK ? 100 + r.target % 16 : r.target % NODES);
      if (!n) return 0;
      int type = static_cast<int>(r.type) | (r.fold ? VESK_FSHELP_FLAG_CASE_INSENSITIVE : 0);
      if (hook(names[r.name], type, n)) return 1;
    }
    return 0;
  };
  auto read_symlink = [&](vesk_fshelp_node *n) -> char * {
    if (n->id < 100) return nullptr;
    return vesk_strdup(targets[n->id - 100]);
  };

  vesk_fshelp_node *root = make(0);
  vesk_fshelp_node *found = nullptr;
  static const int types[] = {VESK_FSHELP_TYPE_REGULAR, VESK_FSHELP_TYPE_DIRECTORY, 0};
  if (find_file(path.c_str(), root, &found, iterate, read_symlink, types[expected]) ==
          VESK_ERR_NONE &&
      found != root)
    vesk_free(found);
  vesk_free(root);
  return 0;
}
