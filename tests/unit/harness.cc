// Test harness: heap arena, capture terminal, heap checks, module files.
#include "harness.h"
#include "emu.h"

#include <elf.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vesk/command.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/err.h>
#include <vesk/list.h>
#include <vesk/term.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <set>

namespace harness {

namespace {

bool heap_ready = false;

void fail_hard(const char *what) {
  fprintf(stderr, "harness: %s\n", what);
  abort();
}

// Capture terminal state.
std::string out_text;
std::string out_raw;
std::deque<int> keys;
size_t underflows = 0;
bool echo = false;
int cur_x = 0;
int cur_y = 0;
constexpr int SCREEN_W = 80;
constexpr int SCREEN_H = 25;

// Appends C as one to four UTF-8 bytes, six payload bits in each continuation byte. U+2500 takes
// the three-byte branch and becomes e2 94 80.
void append_utf8(std::string &s, uint32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xe0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | ((c >> 18) & 0x07));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
}

void cap_putchar(uint32_t c) {
  std::string bytes;
  append_utf8(bytes, c);
  out_raw += bytes;
  // C is already at the end of out_raw, so the byte before it is at size() - 2. Printing "\n\r"
  // thus leaves "\n" in out_text, while a lone "\r" is kept. Clearing the output between the two
  // bytes also keeps the "\r", as the newline is no longer there to be seen.
  bool drop_cr = c == '\r' && out_raw.size() >= 2 && out_raw[out_raw.size() - 2] == '\n';
  if (!drop_cr) {
    out_text += bytes;
    if (echo) fwrite(bytes.data(), 1, bytes.size(), stderr);
  }
  // A newline moves only down and a carriage return only to column 0, so starting a fresh line
  // takes both. The row stops at 24, as the screen does not model scrolling.
  switch (c) {
    case '\n':
      if (cur_y < SCREEN_H - 1) cur_y++;
      break;
    case '\r':
      cur_x = 0;
      break;
    case '\b':
      if (cur_x > 0) cur_x--;
      break;
    default:
      // Anything else takes one column, matching cap_getcharwidth. Printing in column 79 wraps to
      // column 0 of the next row at once.
      if (++cur_x >= SCREEN_W) {
        cur_x = 0;
        if (cur_y < SCREEN_H - 1) cur_y++;
      }
  }
}
vesk_ssize_t cap_getcharwidth(uint32_t) { return 1; }
// Width goes in the high byte and height in the low one: 80x25 is 0x5019. cap_getxy packs x and y
// the same way.
uint16_t cap_getwh() { return static_cast<uint16_t>((SCREEN_W << 8) | SCREEN_H); }
uint16_t cap_getxy() { return static_cast<uint16_t>((cur_x << 8) | cur_y); }
void cap_gotoxy(uint8_t x, uint8_t y) {
  cur_x = x;
  cur_y = y;
}
void cap_cls() {
  cur_x = 0;
  cur_y = 0;
}

// Only peeks: the key stays queued until cap_getkey takes it, and -1 means there is none.
int cap_checkkey() { return keys.empty() ? -1 : keys.front(); }
int cap_getkey() {
  if (keys.empty()) {
    // Never blocks: an empty queue yields ESC, which gets most key loops to end. The 10001st such
    // call since use_capture_terminal() last reset the count aborts the process, so a loop that
    // ignores ESC cannot hang the run.
    if (++underflows > 10000) fail_hard("getkey called 10000 times with no key queued");
    return VESK_TERM_KEY_ESC;
  }
  int k = keys.front();
  keys.pop_front();
  return k;
}

vesk_term_output capture_output = {
    nullptr,    "capture", nullptr, nullptr, cap_putchar, cap_getcharwidth, cap_getwh, cap_getxy,
    cap_gotoxy, cap_cls,   nullptr, nullptr, nullptr,     nullptr,          nullptr,   0,
};
vesk_term_input capture_input = {
    nullptr, "capture", nullptr, nullptr, cap_checkkey, cap_getkey,
};
bool term_registered = false;

class heap_environment : public ::testing::Environment {
 public:
  void SetUp() override { heap_init(); }
};
// The initialiser runs before main, so the environment is known by the time the tests start.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
const ::testing::Environment *const heap_env =
    ::testing::AddGlobalTestEnvironment(new heap_environment);

}  // namespace

void heap_init() {
  if (heap_ready) return;
  // MAP_FIXED_NOREPLACE makes the call fail rather than replace a mapping already there. Kernels
  // that do not know the flag treat the address as a hint and may map elsewhere, so the result is
  // compared with the wanted address too.
  void *p = mmap(reinterpret_cast<void *>(HEAP_ARENA_ADDR), HEAP_ARENA_SIZE,
                 PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED || p != reinterpret_cast<void *>(HEAP_ARENA_ADDR)) {
    // Somewhere else is as good; the fixed address only makes runs repeatable.
    if (p != MAP_FAILED) munmap(p, HEAP_ARENA_SIZE);
    p = mmap(nullptr, HEAP_ARENA_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fail_hard("cannot map the heap arena");
  }
  vesk_mm_init_region(p, HEAP_ARENA_SIZE);
  heap_ready = true;
}

size_t heap_allocated_blocks() { return emu::kernel_heap_usage().blocks; }

size_t heap_free_bytes() { return emu::kernel_heap_usage().free_bytes; }

std::string heap_check() {
  char buf[160];
  std::string err;
  int ri = 0;
  for (vesk_mm_region *r = vesk_mm_base; r; r = r->next, ri++) {
    // Only appends to err; each caller decides whether to go on, break or continue. One call to
    // heap_check() can therefore report several problems.
    auto fail = [&](const char *what, const void *at) {
      snprintf(buf, sizeof buf, "region %d: %s at %p\n", ri, what, at);
      err += buf;
    };
    if (r->size % 16 || r->addr % 16) fail("misaligned region", r);
    if (r->next && r->next->size < r->size) fail("regions not sorted by size", r->next);
    // Tile the region.
    std::set<vesk_mm_header *> free_blocks;
    // Sizes in block headers count units of 16 bytes, header included, so the next header is at p
    // + size * 16. The walk must land exactly on end.
    uintptr_t p = r->addr, end = r->addr + r->size;
    bool prev_free = false;
    while (p < end) {
      auto *h = reinterpret_cast<vesk_mm_header *>(p);
      // A zero size would keep the walk on the spot forever. Dividing the remaining bytes avoids
      // overflow in the product: with 64 bytes left, a size of 4 passes and 5 fails.
      if (h->size == 0 || h->size > (end - p) / 16) {
        fail("block size runs past the region", h);
        break;
      }
      if (h->magic == VESK_MM_FREE_MAGIC) {
        if (prev_free) fail("adjacent free blocks", h);
        free_blocks.insert(h);
        prev_free = true;
      } else if (h->magic == VESK_MM_ALLOC_MAGIC) {
        prev_free = false;
      } else {
        fail("bad magic", h);
        break;
      }
      p += h->size * 16u;
    }
    // Walk the ring.
    vesk_mm_header *first = r->first;
    // With no free block there is no ring to follow; the region's first pointer must then name an
    // allocated block.
    if (free_blocks.empty()) {
      if (!first || first->magic != VESK_MM_ALLOC_MAGIC)
        fail("full region without allocated rover", first);
      continue;
    }
    if (!free_blocks.count(first)) {
      fail("rover is not a free block", first);
      continue;
    }
    size_t seen = 0, wraps = 0;
    vesk_mm_header *q = first;
    // Every link is looked up in the set gathered by the tiling pass before it is followed, so a
    // stray pointer is never dereferenced. The bound on seen ends the loop when the ring closes
    // somewhere other than at first.
    do {
      vesk_mm_header *n = q->next;
      if (!free_blocks.count(n)) {
        fail("ring link to a non-free block", q);
        break;
      }
      // In an ascending ring just one link leads back down. With free blocks A < B < C that is C
      // to A; a single block linking to itself counts as well, hence <= and not <.
      if (n <= q) wraps++;
      seen++;
      q = n;
    } while (q != first && seen <= free_blocks.size());
    if (q == first && seen != free_blocks.size()) fail("ring misses free blocks", first);
    if (seen > free_blocks.size()) fail("ring does not close", first);
    if (wraps != 1) fail("ring does not wrap around exactly once", first);
  }
  return err;
}

// Both calls give memory back to the heap that is current, so they must run before vesk_mm_base is
// cleared. The heap then has no region until add() is called.
scoped_heap::scoped_heap() : m_saved(vesk_mm_base) {
  vesk_disk_cache_invalidate_all();
  vesk_dl_unload_unneeded();
  vesk_mm_base = nullptr;
}
// Regions given to add() are simply dropped from the heap; their memory stays with the caller.
scoped_heap::~scoped_heap() { vesk_mm_base = m_saved; }
void scoped_heap::add(void *addr, size_t size) {
  vesk_mm_init_region(addr, static_cast<vesk_size_t>(size));
}

void use_capture_terminal() {
  if (!term_registered) {
    vesk_term_register_output(&capture_output);
    vesk_term_register_input(&capture_input);
    term_registered = true;
  }
  auto *out = reinterpret_cast<vesk_handler *>(&capture_output);
  auto *in = reinterpret_cast<vesk_handler *>(&capture_input);
  if (vesk_term_output_class.cur_handler != out &&
      vesk_handler_set_current(&vesk_term_output_class, out) != VESK_ERR_NONE)
    fail_hard("cannot make the capture output current");
  if (vesk_term_input_class.cur_handler != in &&
      vesk_handler_set_current(&vesk_term_input_class, in) != VESK_ERR_NONE)
    fail_hard("cannot make the capture input current");
  // Keys queued before this call are lost, so tests push theirs afterwards. The cursor position is
  // not reset here.
  clear_output();
  keys.clear();
  underflows = 0;
}

const std::string &output() { return out_text; }
const std::string &raw_output() { return out_raw; }
void clear_output() {
  out_text.clear();
  out_raw.clear();
}
void push_keys(const std::string &k) {
  // Going through unsigned char keeps bytes from 0x80 up positive. As a signed char, 0xff would
  // become -1, which cap_checkkey uses for "no key".
  for (unsigned char c : k) keys.push_back(c);
}
void push_key(int key) { keys.push_back(key); }
size_t pending_keys() { return keys.size(); }
size_t key_underflows() { return underflows; }
void echo_to_stderr(bool on) { echo = on; }
int cursor_x() { return cur_x; }
int cursor_y() { return cur_y; }

void clear_errors() {
  // The stack is emptied first and the pending error cleared last, so whatever the pops leave
  // there goes too.
  while (vesk_error_pop()) {
  }
  vesk_errno = VESK_ERR_NONE;
  vesk_errmsg[0] = 0;
}

// WORDS must not be empty, as at(0) throws otherwise. The command's own name is not part of its
// arguments: {"keyprobe", "3"} calls it with argc 1 and argv[0] "3".
vesk_err_t run_command(const std::vector<std::string> &words) {
  vesk_command *cmd = vesk_command_find(words.at(0).c_str());
  EXPECT_NE(cmd, nullptr) << words[0];
  if (!cmd) return VESK_ERR_UNKNOWN_COMMAND;
  // Commands take char *, so they get writable copies. The pointers in argv stay valid because
  // copies is not changed after they are taken; the closing null pointer is not counted in argc.
  std::vector<std::string> copies(words.begin() + 1, words.end());
  std::vector<char *> argv;
  for (std::string &s : copies) argv.push_back(s.data());
  argv.push_back(nullptr);
  vesk_errno = VESK_ERR_NONE;
  return cmd->func(cmd, static_cast<int>(copies.size()), argv.data());
}

std::string build_dir() {
  const char *b = getenv("VESK_BUILD");
  // An empty VESK_BUILD counts as unset.
  return b && *b ? b : "build";
}
std::string module_path(const std::string &name) {
  // Test-only modules are built apart from the ones an ESP gets.
  std::string real = build_dir() + "/i386-efi/" + name + ".mod";
  // The fallback path is returned without a check, so a module found in neither place is reported
  // by read_file().
  if (access(real.c_str(), R_OK) == 0) return real;
  return build_dir() + "/test-modules/" + name + ".mod";
}
std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
std::vector<uint8_t> read_module(const std::string &name) { return read_file(module_path(name)); }

namespace {

// The names in a module object's ".moddeps" section.
std::vector<std::string> module_deps(const std::vector<uint8_t> &image) {
  // Walks the ELF section headers by hand. An image too short for its headers yields an empty
  // list, not an error; link_module() then leaves it to the loader to reject the image.
  std::vector<std::string> deps;
  Elf32_Ehdr eh;
  if (image.size() < sizeof eh) return deps;
  memcpy(&eh, image.data(), sizeof eh);
  auto shdr = [&](unsigned i, Elf32_Shdr *out) {
    // The sum is done in 64 bits so that a large e_shoff cannot wrap round and pass the bounds
    // check.
    uint64_t off = eh.e_shoff + uint64_t(i) * sizeof(Elf32_Shdr);
    if (off + sizeof(Elf32_Shdr) > image.size()) return false;
    memcpy(out, image.data() + off, sizeof *out);
    return true;
  };
  Elf32_Shdr strtab;
  if (!shdr(eh.e_shstrndx, &strtab) || strtab.sh_offset >= image.size()) return deps;
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    Elf32_Shdr sh;
    if (!shdr(i, &sh) || strtab.sh_offset + sh.sh_name >= image.size()) continue;
    const char *sname = reinterpret_cast<const char *>(image.data() + strtab.sh_offset + sh.sh_name);
    if (strcmp(sname, ".moddeps") != 0 || uint64_t(sh.sh_offset) + sh.sh_size > image.size())
      continue;
    std::string all(reinterpret_cast<const char *>(image.data() + sh.sh_offset), sh.sh_size);
    // Names are separated by NULs: "boot\0normal\0" gives "boot" and "normal". Empty names are
    // skipped, and a last name without its NUL is still taken.
    for (size_t pos = 0; pos < all.size();) {
      size_t end = all.find('\0', pos);
      if (end == std::string::npos) end = all.size();
      if (end > pos) deps.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  return deps;
}

}  // namespace

void link_module(const std::string &name) {
  // vesk_malloc stands for all the kernel's symbols: if it resolves, they have been registered.
  // This must precede loading, which resolves the module's imports.
  if (!vesk_dl_resolve_symbol("vesk_malloc")) vesk_register_exported_symbols();
  if (vesk_dl_get(name.c_str())) return;
  std::vector<uint8_t> image = read_module(name);
  ASSERT_FALSE(image.empty());
  // A module's init may print (normal mode shows its banner).
  if (!vesk_term_output_current()) use_capture_terminal();
  // Dependencies first, as the boot image orders them.
  for (const std::string &dep : module_deps(image)) {
    link_module(dep);
    // A failed ASSERT returns only from the nested call, so the failure has to be checked here to
    // keep from loading a module whose dependency is absent.
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_NE(vesk_dl_load_core(image.data(), static_cast<vesk_size_t>(image.size())), nullptr)
      << vesk_errmsg;
}

// A firmware that only knows how to end the process, for fatal paths run
// without a simulator world: vesk_exit must find an Exit service.
vesk_efi_status_t exit_only(vesk_efi_handle_t, vesk_efi_status_t status, vesk_efi_uintn_t,
                            vesk_efi_char16_t *) {
  // _exit skips the normal flushing of stdio, so the message the death test matches is flushed by
  // hand. Any nonzero status becomes 1.
  fflush(stderr);
  _exit(status ? 1 : 0);
}

void fatal_prologue() {
  // Static, because the global table pointer goes on referring to them after this function
  // returns. A table that is already installed, such as efi_world's, is left in place.
  static vesk_efi_boot_services bs;
  static vesk_efi_system_table_t st;
  if (!vesk_efi_system_table) {
    bs.exit = exit_only;
    st.boot_services = &bs;
    vesk_efi_system_table = &st;
  }
  use_capture_terminal();
  echo_to_stderr(true);
}

}  // namespace harness
