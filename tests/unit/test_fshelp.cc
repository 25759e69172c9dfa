// Path helper: lookups through an in-memory tree with links, ".." and
// case-insensitive names; block-mapped reads over a memory disk.
#include <string.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/fshelp.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace {

// A directory tree: each entry has a type; links have a target.
struct tnode {
  std::string name;
  int type;
  std::string target;
  // Borrowed pointers in the order of adding, which is also the order a lookup's iterate callback
  // reports them; the tree owns the entries.
  std::vector<tnode *> kids;
  // Null for the root, so code that walks up has to stop there.
  tnode *parent = nullptr;
};

}  // namespace

// The driver's record for one entry, as the path helper sees it.
struct vesk_fshelp_node {
  // Borrowed from the tree. Several nodes may point at one entry, and freeing a node leaves the
  // entry alone.
  const tnode *t;
};

namespace {

// Owns its entries through one flat list, so the destructor deletes them without walking the
// hierarchy. Each entry is allocated on its own, so pointers to it stay valid while the tree
// grows.
class tree {
 public:
  tree() : m_root(add(nullptr, "", VESK_FSHELP_TYPE_DIRECTORY)) {}
  ~tree() {
    for (tnode *n : m_all) delete n;
  }
  tnode *root() { return m_root; }
  tnode *add(tnode *dir, const std::string &name, int type, const std::string &target = "") {
    tnode *n = new tnode{name, type, target, {}, dir};
    m_all.push_back(n);
    if (dir) dir->kids.push_back(n);
    return n;
  }
  // Plain exact-match walk used to name the expected entry: it follows no links, folds no case and
  // knows no "..", so it doesn't depend on the helper under test. It assumes a leading slash and
  // skips it. "/boot/vmlinuz" gives "boot" (pos 1 to 5), then "vmlinuz" from pos 6; "/" leaves
  // nothing to walk and yields the root. A missing name gives null.
  tnode *find(const std::string &path) {
    tnode *cur = m_root;
    size_t pos = 1;
    while (pos < path.size()) {
      size_t end = path.find('/', pos);
      std::string name = path.substr(pos, end == std::string::npos ? end : end - pos);
      tnode *next = nullptr;
      for (tnode *k : cur->kids)
        if (k->name == name) next = k;
      if (!next) return nullptr;
      cur = next;
      pos = end == std::string::npos ? path.size() : end + 1;
    }
    return cur;
  }

 private:
  // Must stay declared before m_root: members are built in declaration order, and m_root's
  // initializer calls add(), which pushes into this list.
  std::vector<tnode *> m_all;
  tnode *m_root;
};

// Allocated from the vesk heap, not with new, because the nodes are released with vesk_free and
// the leak check counts blocks on that heap.
vesk_fshelp_node *new_node(const tnode *t) {
  auto *n = static_cast<vesk_fshelp_node *>(vesk_malloc(sizeof(vesk_fshelp_node)));
  n->t = t;
  return n;
}

class FshelpFindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness::link_module("fshelp"); }

  void SetUp() override {
    harness::clear_errors();
    tnode *r = t.root();
    tnode *boot = t.add(r, "boot", VESK_FSHELP_TYPE_DIRECTORY);
    t.add(boot, "vmlinuz", VESK_FSHELP_TYPE_REGULAR);
    tnode *etc = t.add(r, "etc", VESK_FSHELP_TYPE_DIRECTORY);
    t.add(etc, "passwd", VESK_FSHELP_TYPE_REGULAR);
    tnode *usr = t.add(r, "usr", VESK_FSHELP_TYPE_DIRECTORY);
    tnode *bin = t.add(usr, "bin", VESK_FSHELP_TYPE_DIRECTORY);
    tnode *ulib = t.add(usr, "lib", VESK_FSHELP_TYPE_DIRECTORY);
    t.add(ulib, "libc.so", VESK_FSHELP_TYPE_REGULAR);
    // There are two "lib" directories with different files, /usr/lib and /lib, so a link resolved
    // from the wrong starting point ends at a different entry or at none.
    t.add(bin, "lib", VESK_FSHELP_TYPE_SYMLINK, "../lib");
    t.add(bin, "abs", VESK_FSHELP_TYPE_SYMLINK, "/lib");
    t.add(bin, "here", VESK_FSHELP_TYPE_SYMLINK, ".");
    tnode *lib = t.add(r, "lib", VESK_FSHELP_TYPE_DIRECTORY);
    t.add(lib, "ld.so", VESK_FSHELP_TYPE_REGULAR);
    t.add(r, "ghost", VESK_FSHELP_TYPE_UNKNOWN);
    t.add(r, "README", VESK_FSHELP_TYPE_REGULAR | VESK_FSHELP_FLAG_CASE_INSENSITIVE);
    t.add(r, "rootlink", VESK_FSHELP_TYPE_SYMLINK, "/");
    t.add(r, "broken", VESK_FSHELP_TYPE_SYMLINK, "");  // the reader fails on it
    // Chains: a1 .. a7 (seven links) and b1 .. b8 (eight) to /etc/passwd.
    for (int i = 1; i <= 7; i++)
      t.add(r, "a" + std::to_string(i), VESK_FSHELP_TYPE_SYMLINK,
            i < 7 ? "/a" + std::to_string(i + 1) : "/etc/passwd");
    // The b links have relative targets where the a links have absolute ones, and the chain is one
    // link longer. Together they pin the nesting limit: seven links resolve, eight are refused.
    for (int i = 1; i <= 8; i++)
      t.add(r, "b" + std::to_string(i), VESK_FSHELP_TYPE_SYMLINK,
            i < 8 ? "b" + std::to_string(i + 1) : "etc/passwd");
    // Baseline for the leak check in lookup(), taken once the fixture is ready. A lookup has to
    // bring the count back to exactly this value, whether it succeeds or fails.
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    harness::clear_errors();
    EXPECT_EQ(harness::heap_check(), "");
  }

  // Runs a lookup; returns the tree entry found (or null) and frees the node.
  const tnode *lookup(const std::string &path, int expected, vesk_err_t *err) {
    // decltype only supplies the signature; the function itself is fetched by name from the linked
    // module.
    auto find = harness::module_fn<decltype(vesk_fshelp_find_file)>("vesk_fshelp_find_file");
    vesk_fshelp_node *root = new_node(t.root());
    vesk_fshelp_node *found = nullptr;
    // Every hook call gets a freshly allocated node and this callback never frees one, so
    // ownership passes to the hook, even for entries that don't match. A nonzero result from the
    // hook ends the listing at once.
    auto iterate = [&](vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook) -> int {
      const tnode *d = dir->t;
      if (hook(".", VESK_FSHELP_TYPE_DIRECTORY, new_node(d))) return 1;
      // The root is its own parent, so ".." cannot climb out of the tree.
      if (hook("..", VESK_FSHELP_TYPE_DIRECTORY, new_node(d->parent ? d->parent : d))) return 1;
      for (const tnode *k : d->kids)
        if (hook(k->name.c_str(), k->type, new_node(k))) return 1;
      return 0;
    };
    // The string returned is a heap copy that the helper must free, or the block count in lookup()
    // won't match. An empty target stands for an unreadable link: the error is set and null
    // returned.
    auto read_link = [&](vesk_fshelp_node *node) -> char * {
      if (node->t->target.empty()) {
        vesk_error(VESK_ERR_FILE_READ_ERROR, "link unreadable");
        return nullptr;
      }
      return vesk_strdup(node->t->target.c_str());
    };
    *err = find(path.empty() ? nullptr : path.c_str(), root, &found, iterate, read_link, expected);
    const tnode *result = nullptr;
    if (*err == VESK_ERR_NONE) {
      // Take the tree entry out first, as the node holding it is freed next. For a path such as
      // "/" the helper may hand back the root node itself, which is freed once, below.
      result = found->t;
      if (found != root) vesk_free(found);
    }
    vesk_free(root);
    // Checked after both frees and on failures too, so nodes and link strings dropped on an error
    // path also show up.
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks) << "nodes leaked looking up " << path;
    return result;
  }

  tree t;
  size_t m_blocks = 0;
};

TEST_F(FshelpFindTest, ResolvesPaths) {
  // As the expected type, -1 accepts whatever type the path leads to.
  const int ANY = -1;
  struct {
    const char *path;
    int expected;
    const char *found;  // path in the tree
  } cases[] = {
      {"/", ANY, "/"},
      {"/", VESK_FSHELP_TYPE_DIRECTORY, "/"},
      {"/boot/vmlinuz", VESK_FSHELP_TYPE_REGULAR, "/boot/vmlinuz"},
      {"//boot///vmlinuz/", VESK_FSHELP_TYPE_REGULAR, "/boot/vmlinuz"},
      {"/boot", VESK_FSHELP_TYPE_DIRECTORY, "/boot"},
      {"/usr/bin/lib/libc.so", ANY, "/usr/lib/libc.so"},  // relative: from /usr/bin
      {"/usr/bin/abs/ld.so", ANY, "/lib/ld.so"},          // absolute: from the root
      {"/usr/bin/lib", VESK_FSHELP_TYPE_DIRECTORY, "/usr/lib"},
      {"/usr/bin/here/abs/ld.so", ANY, "/lib/ld.so"},  // "." is the link's directory
      {"/rootlink/etc/passwd", ANY, "/etc/passwd"},
      {"/rootlink", VESK_FSHELP_TYPE_DIRECTORY, "/"},
      {"/a1", VESK_FSHELP_TYPE_REGULAR, "/etc/passwd"},  // seven links
      {"/usr/../etc/passwd", ANY, "/etc/passwd"},
      {"/readme", ANY, "/README"},
      {"/ReadMe", ANY, "/README"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    vesk_err_t err;
    const tnode *n = lookup(c.path, c.expected, &err);
    ASSERT_EQ(err, VESK_ERR_NONE) << vesk_errmsg;
    // ".." hands out its own node for the parent, so compare tree entries.
    EXPECT_EQ(n, t.find(c.found));
    harness::clear_errors();
  }
}

// Each row checks the error code, the message and that no entry comes back. The "" row reaches the
// helper as a null path, because lookup() swaps an empty string for null.
TEST_F(FshelpFindTest, ReportsFailures) {
  struct {
    const char *path;
    int expected;
    vesk_err_t err;
    const char *msg;
  } cases[] = {
      {"/", VESK_FSHELP_TYPE_REGULAR, VESK_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"/boot/vmlinuz", VESK_FSHELP_TYPE_DIRECTORY, VESK_ERR_BAD_FILE_TYPE, "not a directory"},
      {"boot/vmlinuz", -1, VESK_ERR_BAD_FILENAME, "bad filename"},
      {"", -1, VESK_ERR_BAD_FILENAME, "bad filename"},
      {"/etc/passwd/x", -1, VESK_ERR_BAD_FILE_TYPE, "not a directory"},
      {"/nothere", -1, VESK_ERR_FILE_NOT_FOUND, "file not found"},
      {"/boot/nothere/deeper", -1, VESK_ERR_FILE_NOT_FOUND, "file not found"},
      {"/ghost", -1, VESK_ERR_FILE_NOT_FOUND, "file not found"},  // unknown type never matches
      {"/BOOT", -1, VESK_ERR_FILE_NOT_FOUND, "file not found"},   // only flagged names fold case
      {"/b1", -1, VESK_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},  // eight links
      {"/broken", -1, VESK_ERR_FILE_READ_ERROR, "link unreadable"},
  };
  // The entry "y" doesn't exist, but the walk must stop at "broken" before looking for it, so a
  // read error is expected and not "file not found". The fixture's tree is built anew for each
  // test, so other tests don't see this link.
  t.add(t.root(), "x", VESK_FSHELP_TYPE_SYMLINK, "/broken/y");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    vesk_err_t err;
    EXPECT_EQ(lookup(c.path, c.expected, &err), nullptr);
    EXPECT_EQ(err, c.err);
    EXPECT_STREQ(vesk_errmsg, c.msg);
    harness::clear_errors();
  }
  vesk_err_t err;
  EXPECT_EQ(lookup("/x", -1, &err), nullptr);  // a failing link inside a link's target
  EXPECT_EQ(err, VESK_ERR_FILE_READ_ERROR);
}

// A memory disk; the read hook records each piece the disk layer reports.
std::vector<uint8_t> disk_bytes;
// Counts calls to mem_read, including those it refuses. Reads served from the disk cache don't
// raise it.
int driver_reads;
// Sector, offset within the sector and length, in the order reported.
std::vector<std::tuple<uint64_t, unsigned, unsigned>> pieces;

// Works in whole 512-byte sectors and refuses a request entirely if its end passes the disk: with
// 64 sectors, 8 sectors from sector 60 would end at 68 and fail.
vesk_err_t mem_read(vesk_disk *, vesk_disk_addr_t sector, vesk_size_t n, char *buf) {
  driver_reads++;
  if ((sector + n) * 512 > disk_bytes.size()) return vesk_error(VESK_ERR_READ_ERROR, "past end");
  memcpy(buf, disk_bytes.data() + sector * 512, n * 512);
  return VESK_ERR_NONE;
}

void record_piece(vesk_disk_addr_t sector, unsigned offset, unsigned length) {
  pieces.emplace_back(sector, offset, length);
}

class FshelpReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness::link_module("fshelp"); }
  void SetUp() override {
    harness::clear_errors();
    disk_bytes.resize(64 * 512);
    // The i * 7 part alone repeats in every sector, since 512 * 7 is a multiple of 256. Adding the
    // sector number makes them differ: sector 2 starts with byte 2 and sector 3 with byte 3, so
    // data taken from the wrong sector is noticed.
    for (size_t i = 0; i < disk_bytes.size(); i++)
      disk_bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
    driver_reads = 0;
    pieces.clear();
    // The tests share the same device and disk ids and count driver calls, so each must start with
    // a cold cache.
    vesk_disk_cache_invalidate_all();
    dev.name = "fshelp-test";
    dev.id = 0x7e57;
    dev.read = mem_read;
    disk.name = "fshelp-test";
    disk.dev = &dev;
    // Must agree with the size of disk_bytes, 64 * 512.
    disk.total_sectors = 64;
    disk.id = 1;
  }
  void TearDown() override {
    vesk_disk_cache_invalidate_all();
    harness::clear_errors();
  }

  // Reads through the helper with a block map from file block to disk block, both in units of 512
  // << log2 bytes. A block absent from the map is a hole. The node is null because get_block
  // ignores it.
  vesk_ssize_t read(vesk_off_t pos, vesk_size_t len, char *buf, std::map<uint64_t, uint64_t> map,
                    vesk_off_t size, int log2) {
    auto rd = harness::module_fn<decltype(vesk_fshelp_read_file)>("vesk_fshelp_read_file");
    auto get_block = [&](vesk_fshelp_node *, vesk_disk_addr_t block) -> vesk_disk_addr_t {
      mapped.push_back(block);
      // File block 99 is reserved for a failing mapper. It returns 0 just as a hole does, so only
      // the pending error tells the two apart. For the same reason a map can't place data at disk
      // block 0.
      if (block == 99) {
        vesk_error(VESK_ERR_BAD_FS, "no such block");
        return 0;
      }
      auto it = map.find(block);
      return it == map.end() ? 0 : it->second;
    };
    return rd(&disk, nullptr, record_piece, pos, len, buf, get_block, size, log2);
  }

  vesk_disk_dev dev{};
  vesk_disk disk{};
  // File blocks the helper asked about, in order.
  std::vector<uint64_t> mapped;
};

TEST_F(FshelpReadTest, ReadsAcrossBlocks) {
  char buf[100];
  // 1024-byte blocks: file block 0 at disk block 5, block 1 at disk block 9.
  ASSERT_EQ(read(1000, 100, buf, {{0, 5}, {1, 9}}, 4096, 1), 100) << vesk_errmsg;
  EXPECT_EQ(mapped, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(memcmp(buf, &disk_bytes[5 * 1024 + 1000], 24), 0);
  EXPECT_EQ(memcmp(buf + 24, &disk_bytes[9 * 1024], 76), 0);
  using piece = std::tuple<uint64_t, unsigned, unsigned>;
  // Disk block 5 starts at sector 10, so byte 1000 of it lies in sector 11 at offset 1000 - 512 =
  // 488, with 24 bytes left. The other 76 come from disk block 9, which starts at sector 18.
  EXPECT_EQ(pieces, (std::vector<piece>{{11, 488, 24}, {18, 0, 76}}));
  // The hook must be gone from the disk after the call, or later reads would be reported to it as
  // well.
  EXPECT_EQ(disk.read_hook, nullptr);
}

TEST_F(FshelpReadTest, HolesReadAsZerosWithoutTheDisk) {
  char buf[1024];
  // Filled with a nonzero byte so that the zeros found later must have been written by the read.
  memset(buf, 0x55, sizeof(buf));
  ASSERT_EQ(read(0, 1024, buf, {}, 1024, 0), 1024);
  EXPECT_EQ(std::string(buf, 1024), std::string(1024, '\0'));
  EXPECT_EQ(driver_reads, 0);
  EXPECT_TRUE(pieces.empty());
}

TEST_F(FshelpReadTest, ClipsToTheFileSize) {
  char buf[600];
  EXPECT_EQ(read(0, 600, buf, {{0, 2}, {1, 3}}, 700, 0), 600);
  // 700 - 500 leaves 200 bytes: 12 up to the end of block 0 and 188 from block 1.
  EXPECT_EQ(read(500, 600, buf, {{0, 2}, {1, 3}}, 700, 0), 200);
  EXPECT_EQ(memcmp(buf, &disk_bytes[2 * 512 + 500], 12), 0);
  EXPECT_EQ(memcmp(buf + 12, &disk_bytes[3 * 512], 188), 0);
  EXPECT_EQ(read(700, 10, buf, {{0, 2}, {1, 3}}, 700, 0), 0);
  EXPECT_EQ(read(900, 10, buf, {{0, 2}, {1, 3}}, 700, 0), 0);  // past the end
}

TEST_F(FshelpReadTest, FailuresGiveMinusOne) {
  char buf[512 * 100];
  EXPECT_EQ(read(99 * 512, 10, buf, {}, 512 * 100, 0), -1);  // the mapper fails
  EXPECT_STREQ(vesk_errmsg, "no such block");
  harness::clear_errors();
  EXPECT_EQ(read(0, 512, buf, {{0, 1000}}, 512, 0), -1);  // beyond the disk
  // The hook has to be removed on the failure path too.
  EXPECT_EQ(disk.read_hook, nullptr);
}

TEST_F(FshelpReadTest, JoinsBlocksThatFollowEachOther) {
  std::vector<char> buf(10 * 1024);
  // 1024-byte blocks 0-7 at disk blocks 8-15 (two whole cache units), a
  // hole at block 8, block 9 elsewhere.
  std::map<uint64_t, uint64_t> map{{9, 30}};
  // Disk blocks 8-15 are sectors 16-31.
  for (uint64_t i = 0; i < 8; i++) map[i] = 8 + i;
  ASSERT_EQ(read(0, buf.size(), buf.data(), map, buf.size(), 1), 10240) << vesk_errmsg;
  EXPECT_EQ(memcmp(buf.data(), &disk_bytes[8 * 1024], 8192), 0);
  EXPECT_EQ(std::string(buf.data() + 8192, 1024), std::string(1024, '\0'));
  EXPECT_EQ(memcmp(buf.data() + 9216, &disk_bytes[30 * 1024], 1024), 0);
  EXPECT_EQ(driver_reads, 2);  // the run as one request, then block 9's unit
  // One piece per sector: 16 for the run and 2 for block 9. The hole reports none.
  EXPECT_EQ(pieces.size(), 18u);
}

TEST_F(FshelpReadTest, AMapperFailureAfterARun) {
  // Room for blocks 97, 98 and 99. The read ends exactly at the file size of 100 blocks, so
  // clipping doesn't keep the mapper from being asked about 99.
  char buf[3 * 512];
  // Blocks 97 and 98 form a run; the mapper fails at 99. The run is read
  // (its sectors are heard of) and the mapper's error is the one reported.
  EXPECT_EQ(read(97 * 512, sizeof buf, buf, {{97, 10}, {98, 11}}, 512 * 100, 0), -1);
  EXPECT_STREQ(vesk_errmsg, "no such block");
  harness::clear_errors();
  using piece = std::tuple<uint64_t, unsigned, unsigned>;
  EXPECT_EQ(pieces, (std::vector<piece>{{10, 0, 512}, {11, 0, 512}}));
  // The first two blocks are in the buffer although the call returned -1.
  EXPECT_EQ(memcmp(buf, &disk_bytes[10 * 512], 1024), 0);
}

TEST(FshelpLog2, PowersOfTwoOnly) {
  harness::link_module("fshelp");
  auto log2 = harness::module_fn<decltype(vesk_fshelp_log2blksize)>("vesk_fshelp_log2blksize");
  int p = -1;
  EXPECT_EQ(log2(4096, &p), VESK_ERR_NONE);
  EXPECT_EQ(p, 12);
  EXPECT_EQ(log2(1, &p), VESK_ERR_NONE);
  EXPECT_EQ(p, 0);
  // Zero is accepted and gives 0, the same result as a size of 1.
  EXPECT_EQ(log2(0, &p), VESK_ERR_NONE);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(log2(3000, &p), VESK_ERR_BAD_NUMBER);
  EXPECT_STREQ(vesk_errmsg, "the blocksize is not a power of two");
  harness::clear_errors();
}

}  // namespace
