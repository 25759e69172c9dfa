// Module loader: linking the build's test modules, symbol resolution,
// reference counts, unloading, and refusing damaged objects without a trace.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/elf.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/kernel.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "lib/elf_file.h"
#include "lib/modarchive.h"
#include "lib/pe.h"

namespace {

namespace elf = vesk::elf;

// Modules report to this log by calling the symbol vesk_test_trace, so its order shows which init
// and fini functions ran and when. The fixture empties it before each test.
std::vector<std::string> trace_log;
// push_back builds a std::string, so the text is copied and an entry stays readable after the
// module that passed it has been unloaded.
void test_trace(const char *event) { trace_log.push_back(event); }

// The unit-test binary has no start-up sequence: register the kernel's
// symbols as it would, before any test of any suite links a module.
class symbol_environment : public ::testing::Environment {
 public:
  // The heap comes first, before any symbol work. Finding vesk_malloc is taken as proof that the
  // whole set is registered, which keeps a second SetUp from adding duplicate definitions.
  void SetUp() override {
    harness::heap_init();
    if (!vesk_dl_resolve_symbol("vesk_malloc")) vesk_register_exported_symbols();
  }
};
// The initialiser runs before main, so the environment is known by the time the tests start. The
// framework owns the object and deletes it; this pointer must not be freed.
const ::testing::Environment *const symbols_env =
    ::testing::AddGlobalTestEnvironment(new symbol_environment);

// Counts table entries, not distinct names: a name defined by two modules counts twice, so a
// leftover definition shows even when another one hides it.
size_t symbol_count() {
  size_t n = 0;
  for (vesk_symbol *bucket : vesk_symtab)
    for (vesk_symbol *s = bucket; s; s = s->next) n++;
  return n;
}

// The loaded test modules, newest first; other suites may leave real
// modules (such as normal) loaded in the same process.
std::vector<std::string> loaded_names() {
  std::vector<std::string> out;
  vesk_dl_iterate([&](vesk_dl *mod) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. Returning
    // 0 afterwards lets the iteration go on to the next module.
    if (std::string(mod->name).rfind("testmod", 0) == 0) out.push_back(mod->name);
    return 0;
  });
  return out;
}

// Unloads every test module whatever its count, newest (dependents) first.
void unload_test_modules() {
  // Each pass looks for one module from the start of the list again, because an unload changes the
  // list and may take dependencies with it. The unload happens outside the iteration for the same
  // reason. The loop ends only when no module matches, so each unload has to succeed.
  for (;;) {
    vesk_dl *victim = nullptr;
    vesk_dl_iterate([&](vesk_dl *mod) {
      if (strncmp(mod->name, "testmod_", 8) != 0) return 0;
      victim = mod;
      // A non-zero result stops the iteration at the first match, which is the newest test module.
      return 1;
    });
    if (!victim) return;
    // vesk_dl_unload refuses a module that still has references, so the count is forced to 0
    // whatever a failed test left in it.
    victim->ref_count = 0;
    vesk_dl_unload(victim);
  }
}

// T is the pointer type the symbol is to be used as: a function pointer, which the caller then
// invokes with a second pair of parentheses, or a data pointer such as void ** for a variable. The
// name must resolve, since the result is used straight away.
template <typename T>
T call(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<T>(p);
}

// A copy of some bytes that ends where an inaccessible page begins, so a
// read past the end faults instead of passing unnoticed.
class guarded_copy {
 public:
  explicit guarded_copy(const std::vector<uint8_t> &b) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The size is rounded up to whole pages and one page is added as the guard. With 4096-byte
    // pages, 5000 bytes give 8192 + 4096 = 12288.
    m_len = (b.size() + page - 1) / page * page + page;
    m_map = static_cast<uint8_t *>(
        mmap(nullptr, m_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(m_map, MAP_FAILED);
    mprotect(m_map + m_len - page, page, PROT_NONE);
    // The data is pushed against the guard page. In the 5000-byte example it starts at 8192 - 5000
    // = 3192 and its last byte is at 8191. The start therefore has no particular alignment.
    m_data = m_map + (m_len - page) - b.size();
    // An empty vector may return a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!b.empty()) memcpy(m_data, b.data(), b.size());
  }
  ~guarded_copy() { munmap(m_map, m_len); }
  // The destructor unmaps the pages, so a copied object would unmap them a second time.
  guarded_copy(const guarded_copy &) = delete;
  guarded_copy &operator=(const guarded_copy &) = delete;
  uint8_t *data() { return m_data; }

 private:
  uint8_t *m_map;
  uint8_t *m_data;
  size_t m_len;
};

// A private copy of a built module, with helpers to damage it.
class object {
 public:
  // Headers and symbols are parsed once, here, while the bytes are still intact. The offset
  // helpers go on working from that first layout, so a test can apply several changes in a row
  // even when one of them spoils a header.
  explicit object(const std::string &name) : m_bytes(harness::read_module(name)) {
    std::string err;
    EXPECT_TRUE(m_elf.open(vesk::bytes(m_bytes.data(), m_bytes.size()), &err)) << err;
    EXPECT_TRUE(m_elf.symbols(&m_syms, &err)) << err;
    m_header = m_elf.header();
  }

  std::vector<uint8_t> &bytes() { return m_bytes; }
  // The loader works on a temporary copy, so m_bytes stays as the test left it and can be linked
  // again or stored as a file. The copy is unmapped on return: a pointer that a loaded module kept
  // into it would fault on later use.
  vesk_dl *link() {
    guarded_copy copy(m_bytes);
    return vesk_dl_load_core(copy.data(), static_cast<vesk_size_t>(m_bytes.size()));
  }

  // NAME must exist in the object, because the result is a reference. The returned header
  // describes the section as built, not as damaged later.
  const vesk::util::elf_section &section(const std::string &name) {
    const vesk::util::elf_section *s = m_elf.find(name);
    EXPECT_NE(s, nullptr) << name;
    return *s;
  }
  // File offset of the header of section NAME.
  size_t shdr(const std::string &name) {
    // Callers add the offset of a field within the 32-bit section header, such as 4 for the type,
    // 16 for the file offset or 20 for the size. With 40-byte headers, section 3 starts 120 bytes
    // into the table.
    return m_header.shoff + section(name).index * m_header.shentsize;
  }
  // File offset of the symbol table entry of NAME.
  size_t sym(const std::string &name) {
    // m_syms keeps the order of the table, so the position in the vector is also the entry number.
    // Callers add a field offset: 4 for the value, 12 for the type and binding, 14 for the section
    // index.
    for (size_t i = 0; i < m_syms.size(); i++)
      if (m_syms[i].name == name) return section(".symtab").hdr.offset + i * sizeof(elf::sym);
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  // The number a relocation uses to name its symbol. A missing name gives 0, the table's reserved
  // null entry, and unlike sym() reports no failure.
  uint32_t sym_index(const std::string &name) {
    for (size_t i = 0; i < m_syms.size(); i++)
      if (m_syms[i].name == name) return static_cast<uint32_t>(i);
    return 0;
  }

  void put8(size_t off, uint8_t v) { m_bytes.at(off) = v; }
  // The bounds check is made on the last byte to be written, then the pointer steps back to the
  // first. For put32 on 100 bytes, offset 96 checks byte 99 and passes, while 97 checks byte 100
  // and throws. memcpy is used because the offset may be unaligned; values are stored in the
  // host's byte order.
  void put16(size_t off, uint16_t v) { memcpy(&m_bytes.at(off + 1) - 1, &v, 2); }
  void put32(size_t off, uint32_t v) { memcpy(&m_bytes.at(off + 3) - 3, &v, 4); }
  uint32_t get32(size_t off) {
    uint32_t v;
    memcpy(&v, &m_bytes.at(off + 3) - 3, 4);
    return v;
  }
  // Replaces the whole string FROM (same length as TO) inside section SEC.
  void replace(const std::string &sec, const std::string &from, const std::string &to) {
    // Equal lengths keep all later strings at their offsets, so no other reference into the
    // section has to change.
    ASSERT_EQ(from.size(), to.size());
    const auto &s = section(sec).hdr;
    // A zero byte on both sides makes only a whole string match, not the tail or the beginning of
    // a longer one.
    std::string needle = std::string(1, '\0') + from + '\0';
    auto begin = m_bytes.begin() + s.offset, end = begin + s.size;
    // The first string of a section has no zero byte before it, so the needle cannot find it; it
    // is compared separately. This is how a section holding a single name is handled.
    if (std::string(begin, begin + from.size() + 1) == from + '\0') {
      std::copy(to.begin(), to.end(), begin);
      return;
    }
    auto it = std::search(begin, end, needle.begin(), needle.end());
    ASSERT_NE(it, end) << from << " not in " << sec;
    // The match begins at the leading zero byte, so the text itself starts one byte later.
    std::copy(to.begin(), to.end(), it + 1);
  }

 private:
  std::vector<uint8_t> m_bytes;
  vesk::util::elf_file m_elf;
  std::vector<vesk::util::elf_symbol> m_syms;
  elf::ehdr m_header{};
};

class DlTest : public ::testing::Test {
 protected:
  // The order matters. The trace symbol must exist before a module is linked, and removing
  // leftover modules can run their fini functions, so the log is cleared after that. mark() comes
  // last, so that none of this counts as a change made by the test.
  void SetUp() override {
    harness::clear_errors();
    // The symbol is registered with no owning module, so unloading modules does not remove it. The
    // lookup keeps later tests from registering it again.
    if (!vesk_dl_resolve_symbol("vesk_test_trace")) {
      ASSERT_EQ(vesk_dl_register_symbol("vesk_test_trace", reinterpret_cast<void *>(&test_trace),
                                        nullptr),
                VESK_ERR_NONE);
    }
    unload_test_modules();
    // Without a prefix, a dependency that is not loaded cannot be fetched from a file, so tests in
    // this fixture must link modules in dependency order.
    vesk_env_unset("prefix");
    harness::clear_errors();
    trace_log.clear();
    mark();
  }
  // Modules are unloaded before the heap is checked, so the check also covers what their removal
  // did. An empty string means that no problem was found.
  void TearDown() override {
    unload_test_modules();
    vesk_env_unset("prefix");
    harness::clear_errors();
    EXPECT_EQ(harness::heap_check(), "");
  }

  // Remembers the heap and symbol table, for expect_unchanged().
  void mark() {
    // A test may call this again after loading the modules it needs, so that only the step under
    // test is measured.
    m_blocks = harness::heap_allocated_blocks();
    m_symbols = symbol_count();
  }
  // Only the counts are compared. A leaked block or symbol raises them, and something released
  // once too often lowers them.
  void expect_unchanged() {
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    EXPECT_EQ(symbol_count(), m_symbols);
  }

  size_t m_blocks = 0;
  size_t m_symbols = 0;
};

using strings = std::vector<std::string>;

TEST_F(DlTest, LinksModuleAndRunsInitAndFini) {
  object a("testmod_a");
  vesk_dl *mod = a.link();
  ASSERT_NE(mod, nullptr) << vesk_errmsg;
  EXPECT_STREQ(mod->name, "testmod_a");
  EXPECT_EQ(mod->ref_count, 1);
  EXPECT_EQ(vesk_dl_get("testmod_a"), mod);
  EXPECT_EQ(trace_log, strings{"testmod_a:init"});
  // Registered by the init itself, under the module.
  EXPECT_NE(vesk_dl_resolve_symbol("vesk_testmod_a_ready"), nullptr);
  // .data (40), .bss set by init (2), code relocated against both.
  EXPECT_EQ(call<int (*)(int)>("vesk_testmod_a_add")(1), 43);
  // A kernel function called through a PC-relative relocation.
  EXPECT_EQ(call<vesk_size_t (*)(const char *)>("vesk_testmod_a_strlen")("abcd"), 4u);
  // A data word relocated against the module's code, and .rodata.
  EXPECT_EQ(*call<void **>("vesk_testmod_a_op"), vesk_dl_resolve_symbol("vesk_testmod_a_add"));
  EXPECT_STREQ(call<const char *(*)()>("vesk_testmod_shared")(), "testmod_a");
  // Local names stay out of the table.
  EXPECT_EQ(vesk_dl_resolve_symbol("vesk_mod_init"), nullptr);
  EXPECT_EQ(vesk_dl_resolve_symbol("vesk_mod_fini"), nullptr);

  // A referenced module is not unloaded.
  EXPECT_EQ(vesk_dl_unload(mod), 0);
  EXPECT_EQ(vesk_dl_get("testmod_a"), mod);
  EXPECT_EQ(mod->ref_count, 1);
  // Dropping the last reference returns the new count, 0, but does not unload. The module stays
  // valid until the explicit unload below, which now returns 1.
  EXPECT_EQ(vesk_dl_unref(mod), 0);
  EXPECT_EQ(vesk_dl_unload(mod), 1);
  EXPECT_EQ(trace_log, (strings{"testmod_a:init", "testmod_a:fini"}));
  EXPECT_EQ(vesk_dl_get("testmod_a"), nullptr);
  EXPECT_EQ(vesk_dl_resolve_symbol("vesk_testmod_a_add"), nullptr);
  EXPECT_EQ(vesk_dl_resolve_symbol("vesk_testmod_a_ready"), nullptr);
  // Measured against the mark from SetUp, so both the symbols taken from the object and the one
  // its init registered must be gone.
  expect_unchanged();
}

TEST_F(DlTest, DependenciesShadowingAndReferenceCounts) {
  object a("testmod_a"), b("testmod_b"), c("testmod_c");
  vesk_dl *ma = a.link();
  ASSERT_NE(ma, nullptr) << vesk_errmsg;
  // Kept while a's definition is the only one, to compare with once b has hidden it and been
  // unloaded.
  void *shared_a = vesk_dl_resolve_symbol("vesk_testmod_shared");

  vesk_dl *mb = b.link();
  ASSERT_NE(mb, nullptr) << vesk_errmsg;
  // One count from a's own linking and one held by b.
  EXPECT_EQ(ma->ref_count, 2);
  ASSERT_NE(mb->dep, nullptr);
  EXPECT_EQ(mb->dep->mod, ma);
  // b calls into a; b's definition of the shared name hides a's.
  EXPECT_EQ(call<int (*)(int)>("vesk_testmod_b_twice")(1), 86);
  EXPECT_STREQ(call<const char *(*)()>("vesk_testmod_shared")(), "testmod_b");

  // c depends on a and b: taking a reference on b counts a again.
  vesk_dl *mc = c.link();
  ASSERT_NE(mc, nullptr) << vesk_errmsg;
  // a has its own 1, 1 from b when b was linked, 1 from c directly and 1 from c through b, which
  // makes 4. b has its own 1 and 1 from c.
  EXPECT_EQ(ma->ref_count, 4);
  EXPECT_EQ(mb->ref_count, 2);
  EXPECT_EQ(call<int (*)()>("vesk_testmod_c_value")(), 84);
  EXPECT_EQ(loaded_names(), (strings{"testmod_c", "testmod_b", "testmod_a"}));

  // One more reference on c passes down the tree again: a gains 2, directly and through b, and b
  // gains 1. The unref below takes back exactly the same amounts.
  EXPECT_EQ(vesk_dl_ref(mc), 2);
  EXPECT_EQ(ma->ref_count, 6);
  EXPECT_EQ(mb->ref_count, 3);
  EXPECT_EQ(vesk_dl_unref(mc), 1);
  EXPECT_EQ(ma->ref_count, 4);

  // A linked module's own first count is no reference on its dependencies,
  // so it is dropped directly, as for a module loaded from a file.
  mc->ref_count = 0;
  // Unloading c returns what its linking took: a goes from 4 to 2 and b from 2 to 1.
  ASSERT_EQ(vesk_dl_unload(mc), 1);
  EXPECT_EQ(mb->ref_count, 1);
  EXPECT_EQ(ma->ref_count, 2);

  mb->ref_count = 0;
  ASSERT_EQ(vesk_dl_unload(mb), 1);
  EXPECT_EQ(ma->ref_count, 1);
  // With b gone, a's definition is found again.
  EXPECT_EQ(vesk_dl_resolve_symbol("vesk_testmod_shared"), shared_a);
  // a is still loaded at this point, so the log has no fini entry for it.
  EXPECT_EQ(trace_log, (strings{"testmod_a:init", "testmod_b:init", "testmod_c:init",
                                "testmod_c:fini", "testmod_b:fini"}));
}

TEST_F(DlTest, UnloadUnneededDropsOnlyUnreferencedModules) {
  object a("testmod_a"), b("testmod_b");
  vesk_dl *ma = a.link();
  ASSERT_NE(ma, nullptr);
  ASSERT_NE(b.link(), nullptr);
  vesk_dl_get("testmod_b")->ref_count = 0;  // as if loaded from a file
  // a has 2 references here, its own and b's. Removing b lowers that to 1, not 0, so a stays.
  vesk_dl_unload_unneeded();
  EXPECT_EQ(loaded_names(), strings{"testmod_a"});
  EXPECT_EQ(ma->ref_count, 1);
}

TEST_F(DlTest, SecondCopyOfLoadedModuleIsRefusedBeforeItsCodeRuns) {
  object a("testmod_a"), again("testmod_a");
  vesk_dl *ma = a.link();
  ASSERT_NE(ma, nullptr);
  void *add = vesk_dl_resolve_symbol("vesk_testmod_a_add");
  // Taken with the first copy loaded, so the refused copy must leave exactly that state.
  mark();
  EXPECT_EQ(again.link(), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_MODULE);
  EXPECT_STREQ(vesk_errmsg, "`testmod_a' is already loaded");
  EXPECT_EQ(trace_log, (strings{"testmod_a:init"}));
  EXPECT_EQ(vesk_dl_get("testmod_a"), ma);
  EXPECT_EQ(vesk_dl_resolve_symbol("vesk_testmod_a_add"), add);
  // This symbol comes from init, not from the object's symbol table. Its survival shows that
  // cleaning up the refused copy did not remove symbols belonging to the loaded one.
  EXPECT_NE(vesk_dl_resolve_symbol("vesk_testmod_a_ready"), nullptr);
  expect_unchanged();
}

TEST_F(DlTest, MissingDependencyGivesEarlierDependenciesTheirReferencesBack) {
  object a("testmod_a"), c("testmod_c");
  vesk_dl *ma = a.link();
  ASSERT_NE(ma, nullptr);
  mark();
  // c needs a (loaded) and b, which is not loaded and cannot be read: no prefix.
  EXPECT_EQ(c.link(), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_FILE_NOT_FOUND);
  EXPECT_STREQ(vesk_errmsg, "\"prefix\" is not set");
  // a was resolved for c before b failed, which raised its count to 2; the failure has to bring it
  // back to 1.
  EXPECT_EQ(ma->ref_count, 1);
  EXPECT_EQ(loaded_names(), strings{"testmod_a"});
  expect_unchanged();
}

TEST_F(DlTest, FailureAfterDependenciesReleasesThem) {
  object a("testmod_a"), b("testmod_b");
  vesk_dl *ma = a.link();
  ASSERT_NE(ma, nullptr);
  mark();
  size_t rel = b.section(".rel.text").hdr.offset;
  // The second word of a relocation holds the symbol index in its upper 24 bits and the type in
  // the low 8. Only the type is replaced: 0x501 would become 0x50a. The symbol remains valid, so
  // the type alone causes the refusal.
  b.put32(rel + 4, (b.get32(rel + 4) & ~0xffu) | 10);
  EXPECT_EQ(b.link(), nullptr);
  EXPECT_STREQ(vesk_errmsg, "unknown relocation type `10'");
  EXPECT_EQ(ma->ref_count, 1);
  EXPECT_EQ(vesk_dl_resolve_symbol("vesk_testmod_b_twice"), nullptr);
  EXPECT_EQ(trace_log, strings{"testmod_a:init"});
  expect_unchanged();
}

TEST_F(DlTest, HeaderCheck) {
  object a("testmod_a");
  // The buffer holds the whole module; only the stated size is short. 52 bytes is the size of a
  // 32-bit ELF header, so 51 and 52 test both sides of the limit.
  EXPECT_EQ(vesk_dl_check_header(a.bytes().data(), 51), VESK_ERR_BAD_OS);
  EXPECT_STREQ(vesk_errmsg, "ELF header smaller than expected");
  harness::clear_errors();
  EXPECT_EQ(vesk_dl_check_header(a.bytes().data(), 52), VESK_ERR_NONE);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
}

// The image builder's archive, found in a PE image and linked object by
// object in its order, as the kernel does at start-up.
TEST_F(DlTest, LinksModuleAreaOfAnImage) {
  std::vector<std::vector<uint8_t>> objects;
  // Dependencies come before the modules that need them. No prefix is set, so another order would
  // fail at the first missing dependency.
  for (const char *name : {"testmod_a", "testmod_b", "testmod_c"})
    objects.push_back(harness::read_module(name));
  std::vector<uint8_t> area = vesk::util::mod_archive_build(objects);

  vesk::util::pe_image_spec conf{};
  conf.entry = 0x1000;
  conf.sections.push_back({".text", 0x1000, 16, std::vector<uint8_t>(16, 0x90),
                           vesk::util::pe::SCN_CNT_CODE | vesk::util::pe::SCN_MEM_EXECUTE |
                               vesk::util::pe::SCN_MEM_READ});
  conf.sections.push_back({"mods", 0x2000, static_cast<uint32_t>(area.size()), area,
                           vesk::util::pe::SCN_CNT_INITIALIZED_DATA | vesk::util::pe::SCN_MEM_READ |
                               vesk::util::pe::SCN_MEM_WRITE});
  std::vector<uint8_t> image;
  std::string err;
  ASSERT_TRUE(vesk::util::pe_write_image(conf, &image, &err)) << err;
  vesk::util::pe_section_view mods;
  ASSERT_TRUE(vesk::util::pe_find_section(vesk::bytes(image.data(), image.size()), "mods", &mods));
  EXPECT_EQ(mods.virtual_address, 0x2000u);
  // Equality includes the length, so the view must not contain padding from the image. It is an
  // assertion because offsets taken from this view are applied to a copy of area below.
  ASSERT_EQ(std::vector<uint8_t>(mods.raw.data(), mods.raw.data() + mods.raw.size()), area);

  // The kernel's view of the same bytes.
  vesk_module_info info;
  // Copied out because a byte vector's contents need not be aligned for the structure.
  memcpy(&info, area.data(), sizeof(info));
  EXPECT_EQ(info.magic, VESK_MODULE_MAGIC);
  EXPECT_EQ(info.offset, sizeof(vesk_module_info));
  EXPECT_EQ(info.size, area.size());

  std::vector<vesk::util::mod_archive_entry> entries;
  ASSERT_TRUE(vesk::util::mod_archive_parse(mods.raw, &entries, &err)) << err;
  ASSERT_EQ(entries.size(), 3u);
  std::vector<uint8_t> mem = area;  // symbol tables are rewritten in place
  for (const vesk::util::mod_archive_entry &e : entries) {
    EXPECT_EQ(e.type, VESK_MODULE_TYPE_ELF);
    // Entries point into the image. Their distance from the start of the section is applied to the
    // writable copy to find the same object there.
    uint8_t *obj = mem.data() + (e.object.data() - mods.raw.data());
    ASSERT_NE(vesk_dl_load_core(obj, static_cast<vesk_size_t>(e.object.size())), nullptr)
        << vesk_errmsg;
  }
  EXPECT_EQ(loaded_names(), (strings{"testmod_c", "testmod_b", "testmod_a"}));
  EXPECT_EQ(call<int (*)()>("vesk_testmod_c_value")(), 84);
}

// One way to damage a fresh testmod_a, with the exact error code and message expected. WHAT only
// labels a failure.
struct damage_case {
  const char *what;
  std::function<void(object &)> damage;
  vesk_err_t code;
  std::string message;
};

// Shared by the cases in which an offset, size, index or entry size would lead the loader outside
// the object's bytes.
const std::string OUTSIDE = "ELF sections outside core";
const std::string MAGIC = "invalid arch independent ELF magic";

// Each object is refused with its own error, and leaves nothing behind.
TEST_F(DlTest, RefusesDamagedObjects) {
  // The plain numbers are field offsets of 32-bit ELF structures, counted from the file header,
  // from shdr() or from sym(). Each case changes as little as possible, so that the check named by
  // its message is the one reached. In a symbol's type byte the low four bits are the type, hence
  // 0x17 is reported as type 7.
  const damage_case cases[] = {
      {"51 bytes", [](object &o) { o.bytes().resize(51); }, VESK_ERR_BAD_OS,
       "ELF header smaller than expected"},
      {"header only", [](object &o) { o.bytes().resize(52); }, VESK_ERR_BAD_OS, OUTSIDE},
      {"truncated", [](object &o) { o.bytes().resize(o.bytes().size() - 20); }, VESK_ERR_BAD_OS,
       OUTSIDE},
      {"magic", [](object &o) { o.put8(1, 'X'); }, VESK_ERR_BAD_OS, MAGIC},
      {"machine", [](object &o) { o.put16(18, 62); }, VESK_ERR_BAD_OS, MAGIC},
      {"64-bit class", [](object &o) { o.put8(4, 2); }, VESK_ERR_BAD_OS, MAGIC},
      {"big endian", [](object &o) { o.put8(5, 2); }, VESK_ERR_BAD_OS, MAGIC},
      {"header version", [](object &o) { o.put32(20, 2); }, VESK_ERR_BAD_OS, MAGIC},
      {"executable", [](object &o) { o.put16(16, elf::ET_EXEC); }, VESK_ERR_BAD_MODULE,
       "invalid ELF file type"},
      {"section entry size", [](object &o) { o.put16(46, 20); }, VESK_ERR_BAD_OS, OUTSIDE},
      {"section count", [](object &o) { o.put16(48, 0xffff); }, VESK_ERR_BAD_OS, OUTSIDE},
      {"section table offset", [](object &o) { o.put32(32, 0xfffffff0); }, VESK_ERR_BAD_OS,
       OUTSIDE},
      {"name table index", [](object &o) { o.put16(50, 200); }, VESK_ERR_BAD_OS, OUTSIDE},
      {"section name", [](object &o) { o.put32(o.shdr(".text"), 0xfffff); }, VESK_ERR_BAD_OS,
       OUTSIDE},
      {"code outside", [](object &o) { o.put32(o.shdr(".text") + 16, 0xffffff00); },
       VESK_ERR_BAD_OS, OUTSIDE},
      {"data size", [](object &o) { o.put32(o.shdr(".data") + 20, 0x7fffffff); }, VESK_ERR_BAD_OS,
       OUTSIDE},
      {"module name outside", [](object &o) { o.put32(o.shdr(".modname") + 16, 0x10000000); },
       VESK_ERR_BAD_OS, OUTSIDE},
      {"no module name", [](object &o) { o.replace(".shstrtab", ".modname", ".modnamX"); },
       VESK_ERR_BAD_MODULE, "no module name found"},
      {"no symbol table", [](object &o) { o.put32(o.shdr(".symtab") + 4, elf::SHT_PROGBITS); },
       VESK_ERR_BAD_MODULE, "no symbol table"},
      {"symbol entry size", [](object &o) { o.put32(o.shdr(".symtab") + 36, 0); }, VESK_ERR_BAD_OS,
       OUTSIDE},
      {"string table link", [](object &o) { o.put32(o.shdr(".symtab") + 24, 99); }, VESK_ERR_BAD_OS,
       OUTSIDE},
      {"symbol table outside", [](object &o) { o.put32(o.shdr(".symtab") + 20, 0x100000); },
       VESK_ERR_BAD_OS, OUTSIDE},
      {"symbol name", [](object &o) { o.put32(o.sym("vesk_testmod_a_add"), 0xffffff); },
       VESK_ERR_BAD_OS, OUTSIDE},
      {"symbol section", [](object &o) { o.put16(o.sym("vesk_testmod_a_add") + 14, 0x1234); },
       VESK_ERR_BAD_OS, OUTSIDE},
      {"symbol type", [](object &o) { o.put8(o.sym("vesk_testmod_a_add") + 12, 0x17); },
       VESK_ERR_BAD_MODULE, "unknown symbol type `7'"},
      {"unknown symbol", [](object &o) { o.replace(".strtab", "vesk_strlen", "vesk_strlex"); },
       VESK_ERR_BAD_MODULE, "the symbol `vesk_strlex' not found"},
      {"reloc past segment end",
       [](object &o) {
         // A relocation patches four bytes, so one starting two bytes before the end runs over by
         // two: in a 100-byte section, 98 + 4 = 102. The next case uses 0xfffffffe, where adding 4
         // wraps to 2 in 32 bits and would pass a check done by plain addition.
         o.put32(o.section(".rel.text").hdr.offset, o.section(".text").hdr.size - 2);
       },
       VESK_ERR_BAD_MODULE, "reloc offset is out of the segment"},
      {"reloc offset wraps",
       [](object &o) { o.put32(o.section(".rel.text").hdr.offset, 0xfffffffe); },
       VESK_ERR_BAD_MODULE, "reloc offset is out of the segment"},
      {"reloc symbol",
       [](object &o) { o.put32(o.section(".rel.text").hdr.offset + 4, (0xffffu << 8) | 1); },
       VESK_ERR_BAD_MODULE, "reloc symbol `65535' is out of the symbol table"},
      {"reloc type",
       [](object &o) {
         // The relocation names a real symbol, so only the type can be the reason for the refusal.
         o.put32(o.section(".rel.text").hdr.offset + 4, (o.sym_index("vesk_strlen") << 8) | 10);
       },
       VESK_ERR_BAD_MODULE, "unknown relocation type `10'"},
      {"relocations outside", [](object &o) { o.put32(o.shdr(".rel.text") + 16, 0xfffff000); },
       VESK_ERR_BAD_OS, OUTSIDE},
      // Memory that would be neither copied nor cleared, then run.
      {"allocated section of another type",
       [](object &o) { o.put32(o.shdr(".text") + 4, 7 /* SHT_NOTE */); }, VESK_ERR_BAD_MODULE,
       "invalid type `7' of allocated section 1"},
      // Names that would resolve to 0 + value: pointers and entry points near address 0.
      {"function in a section that is not loaded",
       [](object &o) { o.put16(o.sym("vesk_testmod_a_add") + 14, o.section(".modname").index); },
       VESK_ERR_BAD_MODULE, "the symbol `vesk_testmod_a_add' lies in no loaded section"},
      {"common fini", [](object &o) { o.put16(o.sym("vesk_mod_fini") + 14, elf::SHN_COMMON); },
       VESK_ERR_BAD_MODULE, "the symbol `vesk_mod_fini' lies in no loaded section"},
      {"function past its section",
       [](object &o) { o.put32(o.sym("vesk_mod_init") + 4, o.section(".text").hdr.size + 1); },
       VESK_ERR_BAD_MODULE, "the symbol `vesk_mod_init' lies in no loaded section"},
      {"reloc against a section that is not loaded",
       [](object &o) {
         // The first relocation of .text names .bss: point its section
         // symbol at .modname, which gets no memory.
         uint32_t bss_sym = o.get32(o.section(".rel.text").hdr.offset + 12) >> 8;
         // The symbol index comes from the word at + 12, the second word of the second 8-byte
         // relocation. Symbol entries are 16 bytes with the section index at 14, so for symbol 2,
         // the one in the expected message, the write lands 2 * 16 + 14 = 46 bytes into .symtab.
         o.put16(o.section(".symtab").hdr.offset + bss_sym * 16 + 14, o.section(".modname").index);
       },
       VESK_ERR_BAD_MODULE, "reloc symbol `2' is in no loaded section"},
      // What a damage campaign through the simulator found.
      {"absolute init", [](object &o) { o.put16(o.sym("vesk_mod_init") + 14, elf::SHN_ABS); },
       VESK_ERR_BAD_MODULE, "the symbol `vesk_mod_init' lies in no loaded section"},
      {"code made zero-filled", [](object &o) { o.put32(o.shdr(".text") + 4, elf::SHT_NOBITS); },
       VESK_ERR_BAD_MODULE, "the function `vesk_mod_init' lies in no code"},
      {"section symbol of no section",
       [](object &o) { o.put16(o.section(".symtab").hdr.offset + 2 * 16 + 14, elf::SHN_UNDEF); },
       VESK_ERR_BAD_MODULE, "reloc symbol `2' is in no loaded section"},
      {"undefined name of another kind",
       [](object &o) { o.put8(o.sym("vesk_strlen") + 12, 0x14 /* global, file */); },
       VESK_ERR_BAD_MODULE, "reloc symbol `10' is in no loaded section"},
      {"relocations cut inside an entry",
       [](object &o) { o.put32(o.shdr(".rel.text") + 20, o.section(".rel.text").hdr.size - 1); },
       VESK_ERR_BAD_MODULE, "invalid relocation section 2"},
      {"relocations for no section", [](object &o) { o.put32(o.shdr(".rel.text") + 28, 0); },
       VESK_ERR_BAD_MODULE, "invalid relocation section 2"},
  };
  for (const damage_case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case keeps the damage from adding up.
    object o("testmod_a");
    c.damage(o);
    // Cleared just before linking, so the code and message checked below can only come from this
    // attempt.
    harness::clear_errors();
    EXPECT_EQ(o.link(), nullptr);
    EXPECT_EQ(vesk_errno, c.code);
    EXPECT_EQ(std::string(vesk_errmsg), c.message);
    EXPECT_EQ(vesk_dl_get("testmod_a"), nullptr);
    // The log has been empty since SetUp. An entry here would mean that a damaged module's init or
    // fini had run.
    EXPECT_TRUE(trace_log.empty());
    expect_unchanged();
  }
}

// Module files served from memory through a disk driver and a filesystem of
// the test's own: prefix "(testmem)/mods".
std::map<std::string, std::vector<uint8_t>> mem_files;
// Raised by each open and lowered by each close; TearDown expects 0, which catches a load path
// that forgets to close its file.
int mem_open_files = 0;
// Unlike mem_open_files, this is not lowered on close, so an unchanged value proves that a load
// was answered without opening a file.
int mem_opens = 0;
size_t mem_short_by = 0;  // a read returns this many bytes fewer than asked

// Accepts a null device and a device without a disk, because the filesystem functions below may be
// asked about something other than the test's disk.
bool is_mem_disk(vesk_device *device) {
  return device && device->disk && strcmp(device->disk->name, "testmem") == 0;
}

vesk_err_t mem_disk_open(const char *name, vesk_disk *disk) {
  if (strcmp(name, "testmem") != 0) return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "not testmem");
  disk->total_sectors = 1;
  disk->has_partitions = 0;
  disk->id = 0x7e57;
  return VESK_ERR_NONE;
}
// SIZE counts sectors and is shifted to get bytes. The sectors read as zeros because no file
// contents live on the disk: mem_read takes them from mem_files.
vesk_err_t mem_disk_read(vesk_disk *, vesk_disk_addr_t, vesk_size_t size, char *buf) {
  memset(buf, 0, size << VESK_DISK_SECTOR_BITS);
  return VESK_ERR_NONE;
}
int mem_disk_iterate(vesk_disk_iterate_hook_t) { return 0; }
// The initialisers are positional, so their order must follow the members of vesk_disk_dev. The id
// has to agree with the one set in mem_disk_open.
vesk_disk_dev mem_disk = {"testmem", 0x7e57,        mem_disk_iterate, mem_disk_open,
                          nullptr,   mem_disk_read, nullptr,          nullptr};

// Lists no entries and does not call the hook. The result only tells whether the device is the
// test's disk.
vesk_err_t mem_dir(vesk_device *device, const char *, vesk_fs_dir_hook_t) {
  return is_mem_disk(device) ? VESK_ERR_NONE : vesk_error(VESK_ERR_BAD_FS, "not testmem");
}
vesk_err_t mem_open(vesk_file *file, const char *name) {
  auto it = mem_files.find(name);
  if (!is_mem_disk(file->device) || it == mem_files.end())
    return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file `%s' not found", name);
  // Points at the vector inside the map. Adding other files does not move it, but this entry must
  // not be replaced or erased while the file is open.
  file->data = &it->second;
  file->size = it->second.size();
  mem_open_files++;
  mem_opens++;
  return VESK_ERR_NONE;
}
vesk_ssize_t mem_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *data = static_cast<std::vector<uint8_t> *>(file->data);
  // With a shortfall of 1, a request for 100 bytes copies and returns 99. A request no longer than
  // the shortfall is served in full, which also keeps the subtraction from going below zero.
  if (len > mem_short_by) len -= static_cast<vesk_size_t>(mem_short_by);
  // Reads at the file's current offset and leaves it unchanged. The requested range must lie
  // inside the file.
  memcpy(buf, data->data() + file->offset, len);
  return static_cast<vesk_ssize_t>(len);
}
// Only the count changes; the bytes belong to mem_files and are not freed here.
vesk_err_t mem_close(vesk_file *) {
  mem_open_files--;
  return VESK_ERR_NONE;
}
vesk_fs mem_fs = {"testmemfs", mem_dir, mem_open, mem_read, mem_close,
                  nullptr,     nullptr, nullptr,  nullptr};

class DlFileTest : public DlTest {
 protected:
  // The driver and filesystem are registered before the prefix refers to them. The prefix is set
  // after the base SetUp, which would unset it, and mark() is repeated so that storing the
  // variable is not taken for a leak.
  void SetUp() override {
    vesk_disk_dev_register(&mem_disk);
    vesk_fs_register(&mem_fs);
    mem_files.clear();
    mem_opens = mem_open_files = 0;
    mem_short_by = 0;
    DlTest::SetUp();
    ASSERT_EQ(vesk_env_set("prefix", "(testmem)/mods"), VESK_ERR_NONE);
    mark();
  }
  // The base class unloads the modules and checks the heap first, while the disk and filesystem
  // are still registered. The open-file check follows, so it covers that unloading too.
  void TearDown() override {
    DlTest::TearDown();
    EXPECT_EQ(mem_open_files, 0);
    vesk_fs_unregister(&mem_fs);
    vesk_disk_dev_unregister(&mem_disk);
    mem_files.clear();
  }
  // Stores a copy of the current bytes under the path part of the prefix. Changes made to the
  // object later need another put().
  void put(const std::string &file, object &o) { mem_files["/mods/" + file] = o.bytes(); }
};

TEST_F(DlFileTest, LoadsByNameWithDependenciesFromFiles) {
  object a("testmod_a"), b("testmod_b"), c("testmod_c");
  put("testmod_a.mod", a);
  put("testmod_b.mod", b);
  put("testmod_c.mod", c);
  vesk_dl *mc = vesk_dl_load("testmod_c");
  ASSERT_NE(mc, nullptr) << vesk_errmsg;
  // a is needed by both b and c but is read once, since the second request finds it loaded.
  EXPECT_EQ(mem_opens, 3);
  EXPECT_EQ(loaded_names(), (strings{"testmod_c", "testmod_b", "testmod_a"}));
  // Files start unreferenced; a reference counts down the dependency tree
  // (a: once for b, twice for c, directly and through b).
  EXPECT_EQ(mc->ref_count, 0);
  EXPECT_EQ(vesk_dl_get("testmod_b")->ref_count, 1);
  EXPECT_EQ(vesk_dl_get("testmod_a")->ref_count, 3);
  // Loaded already: no file is read.
  EXPECT_EQ(vesk_dl_load("testmod_c"), mc);
  EXPECT_EQ(vesk_dl_load("testmod_a"), vesk_dl_get("testmod_a"));
  EXPECT_EQ(mem_opens, 3);

  // Unloading the top releases what only it needed.
  EXPECT_EQ(vesk_dl_unload(mc), 1);
  EXPECT_TRUE(loaded_names().empty());
  EXPECT_EQ(trace_log, (strings{"testmod_a:init", "testmod_b:init", "testmod_c:init",
                                "testmod_c:fini", "testmod_b:fini", "testmod_a:fini"}));
  expect_unchanged();
}

TEST_F(DlFileTest, MissingDependencyFileUnloadsWhatWasLoadedForIt) {
  object a("testmod_a"), c("testmod_c");
  put("testmod_a.mod", a);
  put("testmod_c.mod", c);
  EXPECT_EQ(vesk_dl_load("testmod_c"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_FILE_NOT_FOUND);
  EXPECT_STREQ(vesk_errmsg, "file `/mods/testmod_b.mod' not found");
  EXPECT_TRUE(loaded_names().empty());
  // a was loaded just for c and its init had already run, so undoing the load must run its fini as
  // well.
  EXPECT_EQ(trace_log, (strings{"testmod_a:init", "testmod_a:fini"}));
  expect_unchanged();
}

TEST_F(DlFileTest, MismatchedNameIsLoadedAndReported) {
  object a("testmod_a");
  put("other.mod", a);
  vesk_dl *mod = vesk_dl_load("other");
  ASSERT_NE(mod, nullptr);
  // The error is set although a module is returned, so success is judged by the pointer and not by
  // vesk_errno. The module is listed under the name it carries, not the file's.
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_MODULE);
  EXPECT_STREQ(vesk_errmsg, "mismatched names");
  EXPECT_STREQ(mod->name, "testmod_a");
  EXPECT_EQ(vesk_dl_get("testmod_a"), mod);
}

TEST_F(DlFileTest, FileOfLoadedModuleIsRefusedBeforeItsCodeRuns) {
  object a("testmod_a");
  put("testmod_a.mod", a);
  ASSERT_NE(a.link(), nullptr);
  mark();
  // Loading by path does not know the module's name in advance, so the duplicate is found only
  // after the file has been read. vesk_dl_load would return the loaded module instead.
  EXPECT_EQ(vesk_dl_load_file("(testmem)/mods/testmod_a.mod"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "`testmod_a' is already loaded");
  EXPECT_EQ(trace_log, (strings{"testmod_a:init"}));
  expect_unchanged();
}

TEST_F(DlFileTest, ShortReadFails) {
  object a("testmod_a");
  put("testmod_a.mod", a);
  // Reads come back one byte short, which must count as a read error and not as a smaller module.
  mem_short_by = 1;
  EXPECT_EQ(vesk_dl_load("testmod_a"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_FILE_READ_ERROR);
  EXPECT_TRUE(loaded_names().empty());
  expect_unchanged();
}

TEST_F(DlFileTest, DependencyCyclesAreDetected) {
  // testmod_b needing itself.
  object self("testmod_b");
  self.replace(".moddeps", "testmod_a", "testmod_b");
  put("testmod_b.mod", self);
  EXPECT_EQ(vesk_dl_load("testmod_b"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_MODULE);
  EXPECT_STREQ(vesk_errmsg, "dependency cycle detected: `testmod_b'");
  expect_unchanged();

  // testmod_b needing testmod_d needing testmod_b.
  object b("testmod_b"), d("testmod_b");
  b.replace(".moddeps", "testmod_a", "testmod_d");
  d.replace(".modname", "testmod_b", "testmod_d");
  d.replace(".moddeps", "testmod_a", "testmod_b");
  put("testmod_b.mod", b);
  put("testmod_d.mod", d);
  harness::clear_errors();
  EXPECT_EQ(vesk_dl_load("testmod_b"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "dependency cycle detected: `testmod_b'");
  EXPECT_TRUE(loaded_names().empty());
  // Neither init may run, since neither module's dependencies were ever complete.
  EXPECT_TRUE(trace_log.empty());
  expect_unchanged();

  // The same names without the cycle still load.
  object a("testmod_a");
  // d now needs a, giving the chain b, d, a. The file made from b is unchanged, and d has to be
  // stored again because the map still holds its old bytes.
  d.replace(".moddeps", "testmod_b", "testmod_a");
  put("testmod_a.mod", a);
  put("testmod_d.mod", d);
  harness::clear_errors();
  EXPECT_NE(vesk_dl_load("testmod_b"), nullptr) << vesk_errmsg;
  EXPECT_EQ(loaded_names(), (strings{"testmod_b", "testmod_d", "testmod_a"}));
}

}  // namespace
