// Shared set-up of the fuzz targets.
#include "fuzz_common.h"

#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

// Written by build.sh: the sanitizer entry points instrumented modules call.
extern "C" const vesk_exported_symbol vesk_fuzz_runtime_symbols[];
// Both calls take a half-open range: the stop pointer is one past the last counter or table entry,
// as register_coverage passes them.
extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t *start, uint8_t *stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t *start, const uintptr_t *stop);

namespace fuzz {

namespace {

// Only the exact value "instrumented" picks the instrumented modules; with the variable unset or
// set to anything else, need_module takes the normal build.
bool instrumented() {
  const char *m = getenv("FUZZ_MODULES");
  return m && strcmp(m, "instrumented") == 0;
}

// Hands the coverage sections of an instrumented module to libFuzzer, which
// the module's own constructor would have done. One call per section: the
// compiler gives every function its own.
void register_coverage(vesk_dl *mod, const std::vector<uint8_t> &elf) {
  // ELF must be the file as read from disk, not the image the loader worked on: headers and
  // section names come from it, while the addresses come from the linked segments of MOD.
  const auto *eh = reinterpret_cast<const Elf32_Ehdr *>(elf.data());
  const auto *sh = reinterpret_cast<const Elf32_Shdr *>(elf.data() + eh->e_shoff);
  const char *names = reinterpret_cast<const char *>(elf.data() + sh[eh->e_shstrndx].sh_offset);
  for (vesk_dl_segment *seg = mod->segment; seg; seg = seg->next) {
    // A segment without memory has no counters to hand over.
    if (!seg->addr || !seg->size) continue;
    const char *name = names + sh[seg->section].sh_name;
    auto *b = static_cast<uint8_t *>(seg->addr);
    // ASan shows frames inside modules as "<unknown module>": this maps them.
    if (getenv("FUZZ_VERBOSE") && (sh[seg->section].sh_flags & SHF_EXECINSTR))
      fprintf(stderr, "fuzz: %s %s at %p+%#x\n", mod->name, name, seg->addr, seg->size);
    if (strcmp(name, "__sancov_cntrs") == 0)
      __sanitizer_cov_8bit_counters_init(b, b + seg->size);
    else if (strcmp(name, "__sancov_pcs") == 0)
      __sanitizer_cov_pcs_init(reinterpret_cast<const uintptr_t *>(b),
                               reinterpret_cast<const uintptr_t *>(b + seg->size));
  }
}

constexpr size_t MAX_DISK = 3u << 20;
constexpr int MAX_DEVICES = 12;
constexpr size_t MAX_ENTRIES = 24;
constexpr size_t MAX_DIRS = 6;
constexpr int MAX_FILES = 6;
constexpr vesk_size_t MAX_READ = 256u << 10;

struct entry {
  std::string name;
  bool dir;
};

// Collects at most MAX_ENTRIES names: the hook returns 1 once the list is full, which asks the
// driver to stop. An error is dropped, so a directory that fails halfway still gives the names
// seen before the failure.
std::vector<entry> list(vesk_fs *fs, vesk_device *dev, const std::string &path, bool verbose) {
  std::vector<entry> out;
  (void)fs->dir(dev, path.c_str(), [&](const char *name, const vesk_dirhook_info *info) {
    out.push_back({name, info->dir != 0});
    if (verbose) fprintf(stderr, "  %s%s%s\n", path.c_str(), name, info->dir ? "/" : "");
    return out.size() >= MAX_ENTRIES ? 1 : 0;
  });
  vesk_errno = VESK_ERR_NONE;
  return out;
}

void read_file(const std::string &path, bool verbose) {
  vesk_file *f = vesk_file_open(path.c_str());
  if (verbose) fprintf(stderr, "open %s: %s\n", path.c_str(), f ? "ok" : vesk_errmsg);
  if (!f) {
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  static char buf[8192];
  vesk_size_t total = 0;
  // For a 20000-byte file, given full reads: 8192 bytes from 0, then the 3 bytes from 19997, then
  // on from offset 1 to the end. The limit is tested before each read, so the last one may go past
  // MAX_READ by less than one buffer. An empty file ends the loop at the first read.
  for (int i = 0; total < MAX_READ; i++) {
    if (i == 1) (void)vesk_file_seek(f, f->size > 3 ? f->size - 3 : 0);
    vesk_ssize_t n = vesk_file_read(f, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<vesk_size_t>(n);
    if (i == 1) (void)vesk_file_seek(f, 1);
  }
  (void)vesk_file_close(f);
  vesk_errno = VESK_ERR_NONE;
}

void explore(const std::string &devname, bool verbose) {
  vesk_device *dev = vesk_device_open(devname.c_str());
  if (!dev) {
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  vesk_fs *fs = vesk_fs_probe(dev);
  if (verbose) fprintf(stderr, "%s: %s\n", devname.c_str(), fs ? fs->name : vesk_errmsg);
  vesk_errno = VESK_ERR_NONE;
  if (fs) {
    char *text = nullptr;
    if (fs->label && fs->label(dev, &text) == VESK_ERR_NONE) vesk_free(text);
    // Cleared so that the uuid call doesn't start with the pointer just freed.
    text = nullptr;
    if (fs->uuid && fs->uuid(dev, &text) == VESK_ERR_NONE) vesk_free(text);
    int32_t mtime;
    if (fs->mtime) (void)fs->mtime(dev, &mtime);
    vesk_errno = VESK_ERR_NONE;

    // A queue for a breadth-first walk: subdirectories are appended while the loop runs, and the
    // first MAX_DIRS, root included, are listed. Each path ends in "/" so that a name can be added
    // directly. Access is by index because push_back may move the strings.
    std::vector<std::string> dirs = {"/"};
    int files = 0;
    for (size_t d = 0; d < dirs.size() && d < MAX_DIRS; d++) {
      for (const entry &e : list(fs, dev, dirs[d], verbose)) {
        // Following these would spend the few directory slots on places already listed.
        if (e.name == "." || e.name == "..") continue;
        std::string path = dirs[d] + e.name;
        // The file count runs over the whole filesystem, not per directory.
        if (e.dir)
          dirs.push_back(path + "/");
        else if (files++ < MAX_FILES)
          read_file("(" + devname + ")" + path, verbose);
      }
    }
    // Names that are not there, and a path through a file.
    read_file("(" + devname + ")/NOSUCH.TXT", verbose);
    list(fs, dev, "/nosuch/dir", verbose);
  }
  (void)vesk_device_close(dev);
  vesk_errno = VESK_ERR_NONE;
}

}  // namespace

// The driver lives as long as the process; clearing it first leaves "fz" as its only disk. The
// bytes are copied, so DATA need not outlive the call.
void serve_disk(const uint8_t *data, size_t size, bool has_partitions) {
  static memdisk::scoped_driver *driver = new memdisk::scoped_driver;
  if (size > MAX_DISK) size = MAX_DISK;
  driver->clear();
  driver->add_bytes("fz", std::vector<uint8_t>(data, data + size), has_partitions);
}

void explore_devices() {
  const bool verbose = getenv("FUZZ_VERBOSE") != nullptr;
  // Names are gathered first and opened after the iteration has ended, so no device is opened or
  // closed from inside the hook.
  std::vector<std::string> names;
  vesk_device_iterate([&](const char *name) {
    names.emplace_back(name);
    return names.size() >= MAX_DEVICES ? 1 : 0;
  });
  vesk_errno = VESK_ERR_NONE;
  for (const std::string &n : names) explore(n, verbose);
}

void init() {
  static bool done;
  if (done) return;
  done = true;
  // The binaries live in $BUILD/fuzz: find the modules from there.
  if (!getenv("VESK_BUILD")) {
    // readlink writes no terminating NUL, hence the byte held back for it.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = 0;
      std::string dir(exe);
      // Two cuts: "/b/fuzz/fuzz_bls" becomes "/b/fuzz", then "/b".
      for (int i = 0; i < 2 && dir.rfind('/') != std::string::npos; i++) dir.erase(dir.rfind('/'));
      setenv("VESK_BUILD", dir.c_str(), 1);
    }
  }
  harness::heap_init();
  // A symbol that already resolves shows that the table is in place, and it isn't registered
  // twice.
  if (!vesk_dl_resolve_symbol("vesk_malloc")) vesk_register_exported_symbols();
  for (const vesk_exported_symbol *p = vesk_fuzz_runtime_symbols; p->name; p++)
    (void)vesk_dl_register_symbol(p->name, p->addr, nullptr);
  harness::use_capture_terminal();
}

void reset() {
  harness::clear_output();
  harness::clear_errors();
}

namespace {

// Where each instrumented module's segments were when its coverage was
// handed over: a module linked again at the same places needs nothing new.
std::vector<std::pair<std::string, std::vector<void *>>> registered;

std::vector<void *> segments_of(vesk_dl *mod) {
  std::vector<void *> out;
  for (vesk_dl_segment *seg = mod->segment; seg; seg = seg->next) out.push_back(seg->addr);
  return out;
}

void note_coverage(vesk_dl *mod, const std::vector<uint8_t> &elf) {
  std::vector<void *> segs = segments_of(mod);
  // Old records stay, so a module that returns to any earlier set of addresses is matched too.
  for (auto &r : registered)
    if (r.first == mod->name && r.second == segs) return;
  registered.emplace_back(mod->name, segs);
  register_coverage(mod, elf);
}

}  // namespace

void need_module(const std::string &name) {
  init();
  if (instrumented()) {
    if (vesk_dl_get(name.c_str())) return;
    std::vector<uint8_t> elf =
        harness::read_file(harness::build_dir() + "/fuzz/mods/" + name + ".mod");
    // The loader rewrites the image it links, so it gets a copy and note_coverage reads the
    // untouched bytes.
    std::vector<uint8_t> copy = elf;
    vesk_dl *mod = elf.empty()
                       ? nullptr
                       : vesk_dl_load_core(copy.data(), static_cast<vesk_size_t>(copy.size()));
    if (!mod) {
      fprintf(stderr, "fuzz: cannot load instrumented %s: %s\n", name.c_str(), vesk_errmsg);
      abort();
    }
    note_coverage(mod, elf);
    vesk_errno = VESK_ERR_NONE;
    return;
  }
  if (!memdisk::load_module(name)) {
    fprintf(stderr, "fuzz: cannot load %s (build it first: make -j8 all)\n", name.c_str());
    abort();
  }
}

// With 10 bytes of text, offset 8 and len 100, 2 bytes are copied and 2 is returned; at offset 10
// the result is 0, the end of the file. The offset itself isn't advanced here.
vesk_ssize_t read_text_file(vesk_file *file, char *buf, vesk_size_t len) {
  const auto *text = static_cast<const std::string *>(file->data);
  uint64_t left = text->size() > file->offset ? text->size() - file->offset : 0;
  vesk_size_t n = static_cast<vesk_size_t>(len < left ? len : left);
  memcpy(buf, text->data() + file->offset, n);
  return static_cast<vesk_ssize_t>(n);
}

// Nothing to release: the string belongs to the target, and the file only points at it.
vesk_err_t close_text_file(vesk_file *) { return VESK_ERR_NONE; }

}  // namespace fuzz
