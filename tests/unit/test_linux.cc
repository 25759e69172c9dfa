// The Linux loader (`linux`, `initrd`, the boot function) with the real
// modules pci, mmap, boot and linux on the simulated firmware: boot
// parameters per protocol generation, refused headers, the command line,
// initrd placement, the e820 table at the hand-over, the frame buffer probe,
// and that every failure gives back all the pages it took.
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/linux.h>
#include <vesk/loader.h>
#include <vesk/mm.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi_world.h"
#include "harness.h"
#include "linux_boot.h"
#include "memdisk.h"

namespace {

typedef std::vector<uint8_t> bytes;

// ---- a filesystem of files held in memory, on the memdisk disk "kdisk" ----

struct mem_file {
  bytes data;
  uint64_t size = 0;          // what the filesystem reports
  uint64_t readable = ~0ull;  // reads stop short here
};
std::map<std::string, mem_file> g_files;

bool is_kdisk(vesk_device *device) {
  return device->disk && strcmp(device->disk->name, "kdisk") == 0;
}

vesk_err_t kfs_dir(vesk_device *device, const char *, vesk_fs_dir_hook_t) {
  if (!is_kdisk(device)) return vesk_error(VESK_ERR_BAD_FS, "not kfs");
  return VESK_ERR_NONE;
}

vesk_err_t kfs_open(vesk_file *file, const char *name) {
  if (!is_kdisk(file->device)) return vesk_error(VESK_ERR_BAD_FS, "not kfs");
  auto it = g_files.find(name);
  if (it == g_files.end()) return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
  file->size = it->second.size;
  file->data = &it->second;
  return VESK_ERR_NONE;
}

vesk_ssize_t kfs_read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *f = static_cast<mem_file *>(file->data);
  uint64_t end = file->offset + len;
  if (end > f->readable || end > f->data.size()) {
    vesk_error(VESK_ERR_READ_ERROR, "short");
    return -1;
  }
  memcpy(buf, f->data.data() + file->offset, len);
  return static_cast<vesk_ssize_t>(len);
}

vesk_fs g_kfs = {"kfs", kfs_dir, kfs_open, kfs_read, nullptr, nullptr, nullptr, nullptr, nullptr};

void put_file(const std::string &name, const bytes &data) {
  g_files[name] = mem_file{data, data.size()};
}

// ---- synthetic kernels ----

struct kernel_header {
  uint16_t version = 0x020f;
  uint8_t setup_sects = 4;
  uint32_t prot_size = 0x23456;
  uint8_t loadflags = 1;
  uint16_t boot_flag = 0xaa55;
  const char *magic = "HdrS";
  uint32_t initrd_addr_max = 0x7fffffff;
  uint32_t cmdline_size = 0xfff;  // from protocol 2.06 on
};

uint8_t prot_byte(uint32_t i) { return static_cast<uint8_t>(i * 13 + (i >> 9)); }

bytes make_kernel(const kernel_header &k) {
  uint32_t setup = (k.setup_sects ? k.setup_sects : 4) * 512u;
  bytes b(setup + 512 + k.prot_size, 0);
  for (size_t i = 0x400; i < setup + 512u; i++) b[i] = 0xee;  // setup code
  b[0x1f1] = k.setup_sects;
  memcpy(&b[0x1fe], &k.boot_flag, 2);
  memcpy(&b[0x202], k.magic, 4);
  memcpy(&b[0x206], &k.version, 2);
  b[0x211] = k.loadflags;
  uint32_t code32 = 0x100000;
  memcpy(&b[0x214], &code32, 4);
  memcpy(&b[0x22c], &k.initrd_addr_max, 4);
  if (k.version >= 0x0206) memcpy(&b[0x238], &k.cmdline_size, 4);
  b[0x240] = 0x5a;  // a byte of the header's tail, copied to the zero page
  for (uint32_t i = 0; i < k.prot_size; i++) b[setup + 512 + i] = prot_byte(i);
  return b;
}

uint32_t get32(const bytes &zp, size_t off) {
  uint32_t v;
  memcpy(&v, &zp[off], 4);
  return v;
}
uint16_t get16(const bytes &zp, size_t off) {
  uint16_t v;
  memcpy(&v, &zp[off], 2);
  return v;
}
// The module's own answer (modules are linked at run time, not into the test).
int loader_loaded() {
  auto f = reinterpret_cast<int (*)(void)>(vesk_dl_resolve_symbol("vesk_loader_is_loaded"));
  return f ? f() : -1;
}

const uint8_t *phys(uint64_t a) {
  return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a));
}

class LinuxTest : public ::testing::Test {
 protected:
  void SetUp() override { start(options()); }

  // A machine with UGA Draw and a display controller.
  static emu::options options() {
    emu::options o;
    o.uga = true;
    o.display = true;
    return o;
  }

  void start(const emu::options &o) {
    harness::use_capture_terminal();
    harness::clear_errors();
    emu::clear_handover();
    m_world.reset(new efi_world(o));
    ASSERT_TRUE(m_world->ok());
    m_driver.reset(new memdisk::scoped_driver());
    m_driver->add("kdisk", 8);
    vesk_fs_register(&g_kfs);
    g_files.clear();
    for (const char *m : {"pci", "mmap", "boot", "linux"})
      ASSERT_TRUE(memdisk::load_module(m)) << m;
    m_mod = vesk_dl_get("linux");
    ASSERT_NE(m_mod, nullptr);
    m_refs = m_mod->ref_count;
  }

  void stop() {
    for (const char *m : {"linux", "boot", "mmap", "pci"}) memdisk::unload_module(m);
    vesk_efi_keep_pages = 0;
    vesk_fs_unregister(&g_kfs);
    m_driver.reset();
    m_world.reset();
    harness::clear_errors();
  }

  void TearDown() override { stop(); }

  // Restarts with other firmware options.
  void restart(const emu::options &o) {
    stop();
    start(o);
  }

  vesk_err_t run(const std::vector<std::string> &argv) {
    std::vector<std::string> copies(argv.begin() + 1, argv.end());
    std::vector<char *> ptrs;
    for (auto &s : copies) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
    vesk_command *cmd = vesk_command_find(argv[0].c_str());
    EXPECT_NE(cmd, nullptr) << argv[0];
    if (!cmd) return VESK_ERR_UNKNOWN_COMMAND;
    vesk_errno = VESK_ERR_NONE;
    return cmd->func(cmd, static_cast<int>(copies.size()), ptrs.data());
  }

  // Boots what is loaded; true when the hand-over happened.
  bool boot() {
    return emu::catch_handover([&] { run({"boot"}); });
  }

  uint64_t live_pages() { return emu::get_counters().live_pages; }

  // The zero page of the loaded kernel (ESI of the hand-over is not known yet).
  const uint8_t *zero_page() {
    for (const emu::allocation &a : emu::live_allocations())
      if (a.address < 0x90000 && a.address >= 0x10000) return phys(a.address);
    return nullptr;
  }

  std::unique_ptr<efi_world> m_world;
  std::unique_ptr<memdisk::scoped_driver> m_driver;
  vesk_dl *m_mod = nullptr;
  int m_refs = 0;  // the module's count before any command
};

class LinuxDeathTest : public LinuxTest {};

// ---- boot parameters ----

TEST_F(LinuxTest, BootParametersFieldByFieldPerProtocolGeneration) {
  struct {
    uint16_t version;
    const char *signature;  // at 0x1c0, or null for none
    uint32_t systab_at;
  } cases[] = {
      {0x0203, nullptr, 0},
      {0x0205, "EFIL", 0x1b8},
      {0x0206, "EL32", 0x1c4},
      {0x020f, "EL32", 0x1c4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    restart(options());
    kernel_header k;
    k.version = c.version;
    bytes image = make_kernel(k);
    put_file("/vmlinuz", image);
    const int x = harness::cursor_x(), y = harness::cursor_y();
    ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz", "root=/dev/sda1", "ro"}), VESK_ERR_NONE)
        << vesk_errmsg;
    EXPECT_NE(harness::output().find("   [Linux-bzImage, setup=0x800, size=0x23456]\n"),
              std::string::npos)
        << harness::output();
    EXPECT_EQ(m_mod->ref_count, m_refs + 1);
    EXPECT_EQ(memcmp(phys(0x100000), &image[0xa00], k.prot_size), 0);

    ASSERT_TRUE(boot());
    const emu::handover_state &h = emu::last_handover();
    const bytes &zp = h.zero_page;
    EXPECT_EQ(h.entry, 0x100000u);
    EXPECT_TRUE(h.boot_services_exited);
    EXPECT_EQ(h.cmdline, "BOOT_IMAGE=(kdisk)/vmlinuz root=/dev/sda1 ro");
    EXPECT_EQ(get32(zp, VESK_LINUX_CMD_LINE_PTR), h.params + 0x1000);
    EXPECT_EQ(zp[VESK_LINUX_ORIG_X], x & 0xff);
    EXPECT_EQ(zp[VESK_LINUX_ORIG_Y], y & 0xff);
    EXPECT_EQ(zp[VESK_LINUX_ORIG_VIDEO_COLS], 80);
    EXPECT_EQ(zp[VESK_LINUX_ORIG_VIDEO_LINES], 25);
    EXPECT_EQ(zp[VESK_LINUX_ORIG_VIDEO_MODE], emu::console_mode().mode & 0xff);
    EXPECT_EQ(get16(zp, VESK_LINUX_EXT_MEM_K), 0x8000);
    EXPECT_EQ(get32(zp, VESK_LINUX_ALT_MEM_K), 0x8000u);
    EXPECT_EQ(get16(zp, VESK_LINUX_CL_MAGIC), 0xa33f);
    EXPECT_EQ(get16(zp, VESK_LINUX_CL_OFFSET), 0x1000);
    EXPECT_EQ(get16(zp, VESK_LINUX_ORIG_VIDEO_POINTS), 16);
    EXPECT_EQ(zp[VESK_LINUX_TYPE_OF_LOADER], 0x50);
    EXPECT_EQ(zp[VESK_LINUX_LOADFLAGS], 0x81);
    EXPECT_EQ(get16(zp, VESK_LINUX_HEAP_END_PTR), 0x8e00);
    EXPECT_EQ(get16(zp, VESK_LINUX_BOOT_FLAG), 0);
    EXPECT_EQ(get16(zp, VESK_LINUX_VERSION), c.version);
    EXPECT_EQ(zp[0x240], 0x5a);  // the header's tail came along
    EXPECT_EQ(get32(zp, VESK_LINUX_RAMDISK_IMAGE), 0u);
    uint32_t systab = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(emu::system_table()));
    uint32_t memmap = h.params + 0x2000;
    if (!c.signature) {
      for (size_t i = 0x1b8; i < 0x1e0; i++) EXPECT_EQ(zp[i], 0) << i;
    } else if (c.version < 0x0206) {
      EXPECT_EQ(memcmp(&zp[0x1c0], c.signature, 4), 0);
      EXPECT_EQ(get32(zp, 0x1b8), systab);
      EXPECT_EQ(get32(zp, 0x1c4), 48u);  // descriptor size
      EXPECT_EQ(get32(zp, 0x1c8), 1u);   // version
      EXPECT_EQ(get32(zp, 0x1cc) % 48, 0u);
      EXPECT_EQ(get32(zp, 0x1d0), memmap);
    } else {
      EXPECT_EQ(memcmp(&zp[0x1c0], c.signature, 4), 0);
      EXPECT_EQ(get32(zp, 0x1c4), systab);
      EXPECT_EQ(get32(zp, 0x1c8), 48u);
      EXPECT_EQ(get32(zp, 0x1cc), 1u);
      EXPECT_EQ(get32(zp, 0x1d0), memmap);
      EXPECT_GT(get32(zp, 0x1d4), 0u);
      EXPECT_EQ(get32(zp, 0x1d4) % 48, 0u);
    }
    // The flat code and data segments at 0x10 and 0x18; an empty IDT.
    const bytes GDT = {0,    0,    0, 0, 0, 0,    0,    0, 0,    0,    0, 0, 0, 0,    0,    0,
                       0xff, 0xff, 0, 0, 0, 0x9a, 0xcf, 0, 0xff, 0xff, 0, 0, 0, 0x92, 0xcf, 0};
    EXPECT_EQ(h.gdt, GDT);
    EXPECT_EQ(h.gdt_limit, 0x1f);
    EXPECT_EQ(h.idt_limit, 0);
    EXPECT_EQ(h.idt_base, 0u);
    // The e820 table is the merged map: sorted, and neighbours of a type joined.
    ASSERT_EQ(get32(zp, VESK_LINUX_E820_ENTRIES), h.e820.size());
    ASSERT_FALSE(h.e820.empty());
    for (size_t i = 1; i < h.e820.size(); i++) {
      const emu::e820_entry &a = h.e820[i - 1], &b = h.e820[i];
      EXPECT_LE(a.addr + a.size, b.addr);
      EXPECT_FALSE(a.addr + a.size == b.addr && a.type == b.type) << i;
    }
    // The default map starts with boot-services data then free memory: one entry.
    EXPECT_EQ(h.e820[0].addr, 0u);
    EXPECT_EQ(h.e820[0].size, 0x9f000u);
    EXPECT_EQ(h.e820[0].type, 1u);
  }
}

TEST_F(LinuxTest, SetupSectorsAndRefusedHeaders) {
  kernel_header zero;
  zero.setup_sects = 0;  // means 4
  put_file("/zero", make_kernel(zero));
  EXPECT_EQ(run({"linux", "(kdisk)/zero"}), VESK_ERR_NONE) << vesk_errmsg;

  struct {
    const char *what;
    kernel_header k;
    vesk_err_t code;
    const char *message;
  } cases[] = {
      {"65 setup sectors",
       [] {
         kernel_header k;
         k.setup_sects = 65;
         return k;
       }(),
       VESK_ERR_BAD_OS, "too many setup sectors"},
      {"bad boot flag",
       [] {
         kernel_header k;
         k.boot_flag = 0x55aa;
         return k;
       }(),
       VESK_ERR_BAD_OS, "invalid magic number"},
      {"protocol 2.02",
       [] {
         kernel_header k;
         k.version = 0x0202;
         return k;
       }(),
       VESK_ERR_BAD_OS, "too old version"},
      {"no HdrS",
       [] {
         kernel_header k;
         k.magic = "HdrT";
         return k;
       }(),
       VESK_ERR_BAD_OS, "too old version"},
      {"zImage",
       [] {
         kernel_header k;
         k.loadflags = 0;
         return k;
       }(),
       VESK_ERR_BAD_OS, "zImage is not supported"},
  };
  const uint8_t *zp = zero_page();
  ASSERT_NE(zp, nullptr);
  const uint64_t held = live_pages();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    put_file("/bad", make_kernel(c.k));
    EXPECT_EQ(run({"linux", "(kdisk)/bad"}), c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
    // A refused file leaves the kernel that is held as it was.
    EXPECT_EQ(live_pages(), held);
    EXPECT_EQ(m_mod->ref_count, m_refs + 1);
  }
  EXPECT_EQ(run({"linux"}), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "no kernel specified");
  EXPECT_EQ(m_mod->ref_count, m_refs + 1);

  // Setup sectors 0 counted as 4: the protected-mode part starts at 0xa00.
  ASSERT_TRUE(boot());
  EXPECT_EQ(memcmp(phys(0x100000), &g_files["/zero"].data[0xa00], zero.prot_size), 0);
}

TEST_F(LinuxTest, FailuresReleaseEveryPageAndALaterLinuxWorks) {
  bytes good = make_kernel(kernel_header());
  bytes text(5000, 'x');
  struct {
    const char *what;
    bytes data;
    uint64_t readable;
    vesk_err_t code;
    const char *message;
  } cases[] = {
      {"not a kernel", text, ~0ull, VESK_ERR_BAD_OS, "invalid magic number"},
      {"shorter than the header", bytes(good.begin(), good.begin() + 0x200), ~0ull,
       VESK_ERR_READ_ERROR, "cannot read the linux header"},
      {"only the setup part", bytes(good.begin(), good.begin() + 0xa00), ~0ull, VESK_ERR_BAD_OS,
       "invalid kernel size"},
      {"read error in the kernel", good, 0x5000, VESK_ERR_FILE_READ_ERROR, "Couldn't read file"},
      {"read error in the header tail", good, 0x300, VESK_ERR_FILE_READ_ERROR,
       "Couldn't read file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_files["/k"] = mem_file{c.data, c.data.size(), c.readable};
    const size_t blocks = harness::heap_allocated_blocks();
    EXPECT_EQ(run({"linux", "(kdisk)/k", "quiet"}), c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
    EXPECT_EQ(live_pages(), 0u);
    EXPECT_TRUE(emu::live_allocations().empty());
    EXPECT_EQ(m_mod->ref_count, m_refs);
    EXPECT_EQ(harness::heap_allocated_blocks(), blocks);
    EXPECT_FALSE(loader_loaded());
    harness::clear_errors();
  }
  EXPECT_EQ(run({"initrd", "(kdisk)/k"}), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "You need to load the kernel first.");

  put_file("/vmlinuz", good);
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz"}), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_TRUE(loader_loaded());
  ASSERT_TRUE(boot());
  EXPECT_EQ(emu::last_handover().cmdline, "BOOT_IMAGE=(kdisk)/vmlinuz");
}

TEST_F(LinuxTest, ASecondLinuxReplacesTheFirstAndASecondInitrdTheFirst) {
  kernel_header big;
  big.prot_size = 0x80000;
  put_file("/big", make_kernel(big));
  put_file("/small", make_kernel(kernel_header()));
  put_file("/initrd", bytes(0x3000, 0x11));
  put_file("/initrd2", bytes(0x5001, 0x22));
  ASSERT_EQ(run({"linux", "(kdisk)/big", "first"}), VESK_ERR_NONE) << vesk_errmsg;
  ASSERT_EQ(run({"initrd", "(kdisk)/initrd"}), VESK_ERR_NONE) << vesk_errmsg;
  const uint64_t with_big = live_pages();

  ASSERT_EQ(run({"linux", "(kdisk)/small", "second"}), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_EQ(m_mod->ref_count, m_refs + 1);
  // The big kernel and its initrd are gone; the small kernel's pages remain.
  EXPECT_EQ(with_big - live_pages(), 0x80u - 0x24u + 3u);

  ASSERT_EQ(run({"initrd", "(kdisk)/initrd"}), VESK_ERR_NONE) << vesk_errmsg;
  const uint64_t one = live_pages();
  ASSERT_EQ(run({"initrd", "(kdisk)/initrd2"}), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_EQ(live_pages(), one - 3 + 6);

  ASSERT_TRUE(boot());
  const emu::handover_state &h = emu::last_handover();
  EXPECT_EQ(h.cmdline, "BOOT_IMAGE=(kdisk)/small second");
  uint32_t at = get32(h.zero_page, VESK_LINUX_RAMDISK_IMAGE);
  EXPECT_EQ(get32(h.zero_page, VESK_LINUX_RAMDISK_SIZE), 0x5001u);
  EXPECT_EQ(phys(at)[0x5000], 0x22);
  EXPECT_EQ(get16(h.zero_page, VESK_LINUX_ROOT_DEV), 0x0100);
}

// Several files make one initrd (microcode before the initramfs): each
// starts on a 4-byte boundary, the gaps zeroed. A file that cannot be
// opened leaves the initrd held before untouched.
TEST_F(LinuxTest, SeveralFilesMakeOneInitrd) {
  put_file("/vmlinuz", make_kernel(kernel_header()));
  put_file("/a", bytes(5, 0x11));
  put_file("/b", bytes(0x1001, 0x22));
  put_file("/c", bytes(3, 0x33));
  put_file("/empty", bytes());
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz"}), VESK_ERR_NONE) << vesk_errmsg;
  ASSERT_EQ(run({"initrd", "(kdisk)/a", "(kdisk)/empty", "(kdisk)/b", "(kdisk)/c"}),
            VESK_ERR_NONE)
      << vesk_errmsg;
  const uint64_t held = live_pages();
  EXPECT_EQ(run({"initrd", "(kdisk)/a", "(kdisk)/missing"}), VESK_ERR_FILE_NOT_FOUND);
  harness::clear_errors();
  EXPECT_EQ(live_pages(), held);

  ASSERT_TRUE(boot());
  const emu::handover_state &h = emu::last_handover();
  const uint8_t *at = phys(get32(h.zero_page, VESK_LINUX_RAMDISK_IMAGE));
  ASSERT_EQ(get32(h.zero_page, VESK_LINUX_RAMDISK_SIZE), 8u + 0x1004u + 3u);
  std::vector<uint8_t> want(5, 0x11);
  want.resize(8, 0);
  want.resize(8 + 0x1001, 0x22);
  want.resize(8 + 0x1004, 0);
  want.resize(8 + 0x1004 + 3, 0x33);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), at));
}

// The boot function runs after the platform is shut down: it must neither
// allocate nor print (a debug line would read `debug' from the heap).
TEST_F(LinuxTest, BootUsesNeitherHeapNorConsole) {
  put_file("/vmlinuz", make_kernel(kernel_header()));
  put_file("/initrd", bytes(0x1000, 5));
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz"}), VESK_ERR_NONE);
  ASSERT_EQ(run({"initrd", "(kdisk)/initrd"}), VESK_ERR_NONE);
  vesk_env_set("debug", "all");
  harness::clear_output();
  bool handed_over;
  {
    harness::scoped_heap none;  // no region: any allocation fails
    handed_over = boot();
  }
  vesk_env_unset("debug");
  EXPECT_TRUE(handed_over);
  EXPECT_EQ(harness::raw_output(), "");
  EXPECT_EQ(emu::last_handover().e820.size(), get32(emu::last_handover().zero_page, 0x1e8));
}

// ---- the command line and mem= ----

TEST_F(LinuxTest, CommandLineKeepsWholeArgumentsUpToTheArea) {
  put_file("/vmlinuz", make_kernel(kernel_header()));
  // "BOOT_IMAGE=(kdisk)/vmlinuz" is 26 bytes; two of 2000 fit, the third not,
  // and the short one after it is dropped too.
  std::string a(2000, 'a'), b(2000, 'b'), c(100, 'c');
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz", a, b, c, "short"}), VESK_ERR_NONE);
  ASSERT_TRUE(boot());
  EXPECT_EQ(emu::last_handover().cmdline, "BOOT_IMAGE=(kdisk)/vmlinuz " + a + " " + b);

  // Exactly filling the area, NUL included: 26 + 1 + 4068 + 1 = 4096.
  restart(options());
  put_file("/vmlinuz", make_kernel(kernel_header()));
  std::string fill(4068, 'f');
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz", fill, "x"}), VESK_ERR_NONE);
  ASSERT_TRUE(boot());
  EXPECT_EQ(emu::last_handover().cmdline, "BOOT_IMAGE=(kdisk)/vmlinuz " + fill);

  // A name longer than the area is cut to fit it.
  restart(options());
  std::string name = "/" + std::string(5000, 'n');
  put_file(name, make_kernel(kernel_header()));
  ASSERT_EQ(run({"linux", "(kdisk)" + name, "arg"}), VESK_ERR_NONE) << vesk_errmsg;
  ASSERT_TRUE(boot());
  EXPECT_EQ(emu::last_handover().cmdline.size(), 4095u);
}

// The kernel's own limit holds: cmdline_size from protocol 2.06 on (the
// NUL not counted), 255 bytes before.
TEST_F(LinuxTest, CommandLineKeepsToTheKernelsLimit) {
  const std::string base = "BOOT_IMAGE=(kdisk)/vmlinuz";  // 26 bytes
  const std::string a(200, 'a'), b(40, 'b');
  struct {
    uint16_t version;
    uint32_t cmdline_size;
    std::string want;
  } cases[] = {
      {0x0205, 0, base + " " + a},  // 26 + 1 + 200 fits 255, the b's not
      {0x020f, 2047, base + " " + a + " " + b},
      {0x020f, 227, base + " " + a},  // exactly full
      {0x020f, 226, base},
      {0x020f, 20, base.substr(0, 20)},
      {0x020f, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmdline_size);
    restart(options());
    kernel_header k;
    k.version = c.version;
    k.cmdline_size = c.cmdline_size;
    put_file("/vmlinuz", make_kernel(k));
    ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz", a, b}), VESK_ERR_NONE) << vesk_errmsg;
    ASSERT_TRUE(boot());
    EXPECT_EQ(emu::last_handover().cmdline, c.want);
  }
}

TEST_F(LinuxTest, MemArgumentLimitsTheInitrd) {
  struct {
    const char *arg;
    uint64_t top;  // highest end the initrd may have
  } cases[] = {
      {"mem=512M", 0x20000000 - 0x10000},
      {"mem=0x1000k", 0x400000 - 0x10000},
      {"mem=8G", 0x80000000},   // overflows: no limit
      {"mem=zzz", 0x80000000},  // malformed: no limit
      {"mem=0x30000000", 0x30000000 - 0x10000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg);
    restart(options());
    put_file("/vmlinuz", make_kernel(kernel_header()));
    put_file("/initrd", bytes(0x4321, 7));
    ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz", c.arg}), VESK_ERR_NONE);
    // The highest page-aligned place under the bound in the free memory now.
    uint64_t want = 0;
    for (const emu::mem_range &r : emu::memory_map()) {
      if (r.type != VESK_EFI_CONVENTIONAL_MEMORY) continue;
      uint64_t end = std::min<uint64_t>(r.start + r.pages * 4096, c.top);
      if (end >= r.start + 0x5000 && end - 0x5000 > want) want = end - 0x5000;
    }
    ASSERT_EQ(run({"initrd", "(kdisk)/initrd"}), VESK_ERR_NONE) << vesk_errmsg;
    ASSERT_TRUE(boot());
    const emu::handover_state &h = emu::last_handover();
    EXPECT_NE(h.cmdline.find(c.arg), std::string::npos);
    uint32_t at = get32(h.zero_page, VESK_LINUX_RAMDISK_IMAGE);
    EXPECT_EQ(at % 4096, 0u);
    EXPECT_LE(at + 0x5000ull, c.top);
    EXPECT_EQ(at, want) << std::hex << at;
    EXPECT_EQ(phys(at)[0x4320], 7);
  }
}

TEST_F(LinuxTest, InitrdPlacementAndItsFailures) {
  kernel_header k;
  k.initrd_addr_max = 0x1ffffff;  // the initrd must end at or below 32 MiB
  put_file("/vmlinuz", make_kernel(k));
  put_file("/initrd", bytes(0x2000, 1));
  EXPECT_EQ(run({"initrd"}), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "No module specified");
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz"}), VESK_ERR_NONE);
  ASSERT_EQ(run({"initrd", "(kdisk)/initrd"}), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_NE(harness::output().find("   [Initrd, addr=0x1fee000, size=0x2000]\n"), std::string::npos)
      << harness::output();
  const uint64_t held = live_pages();
  const uint8_t *zp = zero_page();
  ASSERT_NE(zp, nullptr);
  auto first_initrd_kept = [&] {
    EXPECT_EQ(live_pages(), held);
    EXPECT_EQ(get32(bytes(zp, zp + 0x400), VESK_LINUX_RAMDISK_IMAGE), 0x1fee000u);
    EXPECT_EQ(get32(bytes(zp, zp + 0x400), VESK_LINUX_RAMDISK_SIZE), 0x2000u);
  };

  // Larger than the free memory below the bound: refused, nothing taken,
  // the kernel and its first initrd still held.
  g_files["/huge"] = mem_file{bytes(16), 0xc0000000ull};
  EXPECT_EQ(run({"initrd", "(kdisk)/huge"}), VESK_ERR_OUT_OF_MEMORY);
  EXPECT_STREQ(vesk_errmsg, "no free pages available");
  first_initrd_kept();
  EXPECT_TRUE(loader_loaded());
  EXPECT_EQ(m_mod->ref_count, m_refs + 1);

  // A short read gives back the new initrd's pages and keeps the first.
  g_files["/cut"] = mem_file{bytes(0x3000, 3), 0x3000, 0x1000};
  EXPECT_EQ(run({"initrd", "(kdisk)/cut"}), VESK_ERR_FILE_READ_ERROR);
  EXPECT_STREQ(vesk_errmsg, "Couldn't read file");
  first_initrd_kept();

  // Then a later linux works and drops everything of the earlier one.
  put_file("/vmlinuz2", make_kernel(kernel_header()));
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz2"}), VESK_ERR_NONE);
  ASSERT_EQ(run({"initrd", "(kdisk)/initrd"}), VESK_ERR_NONE);
  ASSERT_TRUE(boot());
  EXPECT_EQ(get32(emu::last_handover().zero_page, VESK_LINUX_RAMDISK_SIZE), 0x2000u);
}

// ---- the frame buffer probe ----

TEST_F(LinuxTest, FrameBufferProbe) {
  struct {
    const char *what;
    bool uga, display, bar64;
    const char *arg;
    uint8_t is_vga;
  } cases[] = {
      {"found", true, true, false, "quiet", 0x23},
      {"found in a 64-bit window", true, true, true, "quiet", 0x23},
      {"found, video=efifb", true, true, false, "video=efifb", 0x70},
      {"no display controller", true, false, false, "video=efifb", 0},
      {"no UGA Draw", false, true, false, "video=efifb", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    emu::options o = options();
    o.uga = c.uga;
    o.display = c.display;
    o.fb_bar64 = c.bar64;
    restart(o);
    put_file("/vmlinuz", make_kernel(kernel_header()));
    ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz", c.arg}), VESK_ERR_NONE) << vesk_errmsg;
    const std::string &out = harness::output();
    ASSERT_TRUE(boot());
    const bytes &zp = emu::last_handover().zero_page;
    EXPECT_EQ(zp[VESK_LINUX_ORIG_VIDEO_ISVGA], c.is_vga);
    if (c.uga) {
      EXPECT_EQ(emu::console_screen_mode(), 0);  // back in text mode
    }
    if (!c.is_vga) {
      for (size_t i = 0x12; i < 0x2e; i++)
        if (i != 0x20 && i != 0x21 && i != 0x22 && i != 0x23) {
          EXPECT_EQ(zp[i], 0) << i;
        }
      EXPECT_EQ(get16(zp, VESK_LINUX_VID_MODE), 0);
      if (c.uga) {
        EXPECT_NE(out.find("Can't find frame buffer address\n"), std::string::npos) << out;
      }
      continue;
    }
    EXPECT_NE(out.find("Video mode: 1024x768-32@60\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Display controller: 0:2.0\nDevice id: 11111234\n"), std::string::npos);
    EXPECT_NE(out.find("VMEM(1): 0x40000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Frame buffer base: 0x40020000\nVideo line length: 4096\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(get16(zp, VESK_LINUX_LFB_WIDTH), 1024);
    EXPECT_EQ(get16(zp, VESK_LINUX_LFB_HEIGHT), 768);
    EXPECT_EQ(get16(zp, VESK_LINUX_LFB_DEPTH), 32);
    EXPECT_EQ(get32(zp, VESK_LINUX_LFB_BASE), emu::frame_buffer_base());
    EXPECT_EQ(get32(zp, VESK_LINUX_LFB_SIZE), 48u);  // 768 lines of 4096 bytes, 64 KiB units
    EXPECT_EQ(get16(zp, VESK_LINUX_LFB_LINE_LENGTH), 4096);
    const bytes layout = {8, 16, 8, 8, 8, 0, 8, 24};
    EXPECT_EQ(bytes(zp.begin() + 0x26, zp.begin() + 0x2e), layout);
    EXPECT_EQ(get16(zp, VESK_LINUX_VID_MODE), 0x338);
    EXPECT_EQ(emu::frame_buffer_pixel(0, 767) & 0xffffff, 0x121314u);
  }
}

// ---- the e820 table's limit ----

// A map whose merged form has N regions: alternating free and reserved pages
// above the low memory and 1 MiB block the loader needs.
emu::options map_with_regions(unsigned n) {
  emu::options o;
  o.uga = o.display = true;
  o.memmap = {{VESK_EFI_CONVENTIONAL_MEMORY, 0x10000, 0x80},
              {VESK_EFI_CONVENTIONAL_MEMORY, 0x100000, 0x1000}};
  uint64_t at = 0x2000000;
  for (unsigned i = 2; i < n; i++, at += 0x1000)
    o.memmap.push_back(
        {i % 2 ? VESK_EFI_CONVENTIONAL_MEMORY : VESK_EFI_RESERVED_MEMORY_TYPE, at, 1});
  return o;
}

TEST_F(LinuxTest, E820TableHoldsExactly128Entries) {
  restart(map_with_regions(128));
  put_file("/vmlinuz", make_kernel(kernel_header()));
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz"}), VESK_ERR_NONE) << vesk_errmsg;
  ASSERT_TRUE(boot());
  EXPECT_EQ(emu::last_handover().e820.size(), 128u);
}

TEST_F(LinuxDeathTest, E820TableOverflowIsFatal) {
  restart(map_with_regions(129));
  put_file("/vmlinuz", make_kernel(kernel_header()));
  ASSERT_EQ(run({"linux", "(kdisk)/vmlinuz"}), VESK_ERR_NONE) << vesk_errmsg;
  HARNESS_EXPECT_FATAL(run({"boot"}), "Too many e820 memory map entries");
}

}  // namespace
