// Start-up: `prefix` and `root` from the loaded image, the write hook of
// `root`, the embedded module area, the clock and its calibration, and the
// whole start-up sequence under the simulated firmware.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vesk/env.h>
#include <vesk/kernel.h>
#include <vesk/mm.h>

#include <string>
#include <vector>

#include "efi_world.h"
#include "harness.h"
#include "memdisk.h"

namespace {

// A scratch file removed with the object.
class temp_file {
 public:
  explicit temp_file(const char *suffix) {
    char name[] = "/tmp/vesk-main-test-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    m_path = std::string(name) + suffix;
    rename(name, m_path.c_str());
  }
  ~temp_file() { unlink(m_path.c_str()); }
  const std::string &path() const { return m_path; }

 private:
  std::string m_path;
};

// A 4 MiB disk with one MBR partition.
void make_disk(const std::string &path) {
  std::string sh = "truncate -s 4M " + path + " && printf 'label: dos\\n,2M\\n' | sfdisk " + path +
                   " >/dev/null 2>&1";
  ASSERT_EQ(system(sh.c_str()), 0) << sh;
}

emu::disk_spec hard_disk(const std::string &path) {
  emu::disk_spec d;
  d.path = path;
  return d;
}

// Variables made in a context of their own vanish with it.
class env_scope {
 public:
  env_scope() { EXPECT_EQ(vesk_env_context_open(0), VESK_ERR_NONE); }
  ~env_scope() { vesk_env_context_close(); }
};

std::string env(const char *name) {
  const char *v = vesk_env_get(name);
  return v ? v : "<unset>";
}

// ---- prefix and root ----

TEST(MainRoot, WriteHookStripsOneOuterPairOfParentheses) {
  env_scope scope;
  vesk_init_root();
  EXPECT_EQ(env("root"), "");  // exists from the start, empty without `prefix`
  struct {
    const char *set, *stored;
  } cases[] = {
      {"(cd)", "cd"},     {"(", "("},       {"()", ""}, {"cd)", "cd)"},   {"(hd0,1)", "hd0,1"},
      {"hd0,1", "hd0,1"}, {"((x))", "(x)"}, {"", ""},   {"(hd0", "(hd0"},
  };
  size_t blocks = harness::heap_allocated_blocks();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(vesk_env_set("root", c.set), VESK_ERR_NONE);
    EXPECT_EQ(env("root"), c.stored);
  }
  vesk_env_set("root", "");
  EXPECT_EQ(harness::heap_allocated_blocks(), blocks);
}

TEST(MainRoot, RootFollowsThePrefixDevice) {
  env_scope scope;
  vesk_env_set("prefix", "(hd1,3)/boot/vesk");
  vesk_init_root();
  EXPECT_EQ(env("root"), "hd1,3");
}

class MainPrefixTest : public ::testing::Test {
 protected:
  // Partitions are named through the partition map, as in the image.
  static void SetUpTestSuite() { s_pc = memdisk::load_module("pc"); }
  static void TearDownTestSuite() { memdisk::unload_module("pc"); }
  void SetUp() override { ASSERT_TRUE(s_pc); }
  void TearDown() override {
    vesk_efidisk_fini();
    harness::clear_errors();
  }
  // Boots from partition 1 of a fresh disk with PATH as the image's file path.
  void boot_from(const char *path, bool set = true) {
    make_disk(m_disk.path());
    emu::options o;
    o.disks.push_back(hard_disk(m_disk.path()));
    o.boot.set = set;
    o.boot.disk = 0;
    o.boot.partition = 1;
    o.boot.path = path;
    m_world = std::make_unique<efi_world>(o);
    ASSERT_TRUE(m_world->ok());
    vesk_efidisk_init();
  }

  static bool s_pc;
  temp_file m_disk{".img"};
  std::unique_ptr<efi_world> m_world;
  env_scope m_env;
};
bool MainPrefixTest::s_pc;

TEST_F(MainPrefixTest, DirectoryOfTheImage) {
  struct {
    const char *path, *prefix;
  } cases[] = {
      {"/efi/boot/boot.efi", "(hd0,1)/efi/boot"},
      {"\\EFI\\BOOT\\BOOTIA32.EFI", "(hd0,1)/EFI/BOOT"},
      {"boot.efi", "(hd0,1)boot.efi"},  // no "/": the path stays whole
      {"/vesk.efi", "(hd0,1)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    vesk_env_unset("prefix");
    vesk_efidisk_fini();
    m_world.reset();
    boot_from(c.path);
    vesk_machine_set_prefix();
    EXPECT_EQ(env("prefix"), c.prefix);
  }
  vesk_init_root();
  EXPECT_EQ(env("root"), "hd0,1");
}

TEST_F(MainPrefixTest, NoFilePathLeavesPrefixUnset) {
  boot_from("/efi/boot/boot.efi", false);
  vesk_machine_set_prefix();
  EXPECT_EQ(env("prefix"), "<unset>");
  vesk_init_root();
  EXPECT_EQ(env("root"), "");
}

// ---- the module area ----

void put16(std::vector<uint8_t> &f, size_t off, uint16_t v) { memcpy(&f[off], &v, 2); }
void put32(std::vector<uint8_t> &f, size_t off, uint32_t v) { memcpy(&f[off], &v, 4); }

struct object {
  uint8_t type;
  uint32_t size;  // as the header says
  std::vector<uint8_t> data;
};

// The "mimg" area holding OBJECTS (MAGIC replaces "mimg" when given).
std::vector<uint8_t> module_area(const std::vector<object> &objects, const char *magic = "mimg") {
  std::vector<uint8_t> a(12, 0);
  memcpy(&a[0], magic, 4);
  put32(a, 4, 12);
  for (const object &o : objects) {
    size_t at = a.size();
    a.resize(at + 12);
    a[at] = o.type;
    put32(a, at + 8, o.size);
    a.insert(a.end(), o.data.begin(), o.data.end());
  }
  put32(a, 8, uint32_t(a.size()));
  return a;
}

// A PE32 image with one section NAME at 0x1000 holding DATA.
std::vector<uint8_t> pe_image(const char *name, const std::vector<uint8_t> &data) {
  uint32_t raw = uint32_t((data.size() + 0x1ff) & ~0x1ffu);
  std::vector<uint8_t> f(0x200 + raw, 0);
  f[0] = 'M';
  f[1] = 'Z';
  put32(f, 0x3c, 0x80);
  memcpy(&f[0x80], "PE\0\0", 4);
  put16(f, 0x84, 0x14c);  // i386
  put16(f, 0x86, 1);      // one section
  put16(f, 0x94, 224);    // optional header size
  size_t opt = 0x98;
  put16(f, opt, 0x10b);
  put32(f, opt + 56, 0x1000 + ((raw + 0xfff) & ~0xfffu));  // SizeOfImage
  put32(f, opt + 60, 0x200);                               // SizeOfHeaders
  size_t sec = opt + 224;
  strncpy(reinterpret_cast<char *>(&f[sec]), name, 8);
  put32(f, sec + 8, uint32_t(data.size()));
  put32(f, sec + 12, 0x1000);
  put32(f, sec + 16, raw);
  put32(f, sec + 20, 0x200);
  memcpy(&f[0x200], data.data(), data.size());
  return f;
}

class MainModulesTest : public ::testing::Test {
 protected:
  void boot_image(const std::vector<uint8_t> &image) {
    m_world.reset();
    FILE *f = fopen(m_image.path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
    emu::options o;
    o.image_path = m_image.path();
    o.capture_output = true;
    m_world = std::make_unique<efi_world>(o);
    ASSERT_TRUE(m_world->ok());
  }
  // Object sizes seen by the iterator, in order (headers may be misaligned).
  std::vector<uint32_t> visit(int stop_at = -1) {
    std::vector<uint32_t> seen;
    vesk_module_iterate([&](vesk_module_header *h) {
      vesk_module_header copy;
      memcpy(&copy, h, sizeof copy);
      seen.push_back(copy.size);
      return int(seen.size()) == stop_at;
    });
    return seen;
  }

  temp_file m_image{".efi"};
  std::unique_ptr<efi_world> m_world;
};

TEST_F(MainModulesTest, IteratesObjectsInOrder) {
  boot_image(pe_image(
      "mods",
      module_area({{1, 16, {1, 2, 3, 4}}, {1, 20, std::vector<uint8_t>(8, 7)}, {1, 12, {}}})));
  vesk_addr_t area = vesk_get_modules_area();
  ASSERT_NE(area, 0u);
  auto *image = vesk_efi_get_loaded_image(vesk_efi_image_handle);
  EXPECT_EQ(area, reinterpret_cast<vesk_addr_t>(image->image_base) + 0x1000);

  EXPECT_EQ(visit(), (std::vector<uint32_t>{16, 20, 12}));
  EXPECT_EQ(visit(2), (std::vector<uint32_t>{16, 20}));  // a non-zero hook stops the walk

  // The object's bytes follow its header.
  std::vector<uint8_t> first;
  vesk_module_iterate([&](vesk_module_header *h) {
    auto *p = reinterpret_cast<uint8_t *>(h + 1);
    first.assign(p, p + h->size - 12);
    return 1;
  });
  EXPECT_EQ(first, (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Object sizes and the first offset need not be multiples of 4: headers
// then lie at odd addresses, and are read by copy (the UBSan build checks).
TEST_F(MainModulesTest, MisalignedHeaders) {
  std::vector<uint8_t> area =
      module_area({{1, 13, {1}}, {1, 15, {2, 2, 2}}, {1, 12, {}}});
  area.insert(area.begin() + 12, 0x55);  // the first object one byte later
  put32(area, 4, 13);
  put32(area, 8, uint32_t(area.size()));
  boot_image(pe_image("mods", area));
  EXPECT_EQ(visit(), (std::vector<uint32_t>{13, 15, 12}));
  vesk_load_modules();  // objects of type 1 are not linked
}

TEST_F(MainModulesTest, DamagedSizesEndTheWalk) {
  // Size 0 would never advance; a size past the area would leave it.
  boot_image(pe_image("mods", module_area({{1, 16, {0, 0, 0, 0}}, {1, 0, {}}, {1, 12, {}}})));
  EXPECT_EQ(visit(), (std::vector<uint32_t>{16}));
  boot_image(pe_image("mods", module_area({{1, 12, {}}, {1, 400, {}}})));
  EXPECT_EQ(visit(), (std::vector<uint32_t>{12}));
}

TEST_F(MainModulesTest, NoAreaMeansNoObjects) {
  struct {
    const char *section, *magic;
  } cases[] = {
      {"mods", "mimX"},
      {"modsx", "mimg"},
      {".mods", "mimg"},
      {".data", "mimg"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.section);
    boot_image(pe_image(c.section, module_area({{1, 12, {}}}, c.magic)));
    EXPECT_EQ(vesk_get_modules_area(), 0u);
    EXPECT_TRUE(visit().empty());
  }
  // The simulator's image without sections.
  m_world.reset();
  m_world = std::make_unique<efi_world>();
  EXPECT_EQ(vesk_get_modules_area(), 0u);
}

using MainModulesDeathTest = MainModulesTest;

TEST_F(MainModulesDeathTest, AnObjectThatDoesNotLinkIsFatal) {
  boot_image(pe_image(
      "mods", module_area({{1, 16, {9, 9, 9, 9}}, {0, 28, std::vector<uint8_t>(16, 0x5a)}})));
  // Objects of other types are skipped; the ELF one fails with the loader's message.
  HARNESS_EXPECT_FATAL(vesk_load_modules(), "ELF header smaller than expected");
}

// ---- the clock ----

class MainClockTest : public ::testing::Test {
 protected:
  void TearDown() override { vesk_install_get_time_ms(nullptr); }
};

uint64_t g_fake_now;
uint64_t g_fake_step;
unsigned g_fake_reads;
uint64_t fake_clock() {
  g_fake_reads++;
  uint64_t now = g_fake_now;
  g_fake_now += g_fake_step;
  return now;
}

TEST_F(MainClockTest, Millisleep) {
  vesk_install_get_time_ms(fake_clock);
  struct {
    uint64_t start, step;
    uint32_t ms;
    unsigned reads;
  } cases[] = {
      {100, 0, 0, 2},  // returns at the second reading
      {100, 1, 5, 6},
      {0xfffffffeull, 1, 3, 4},  // across 2^32
      // The whole 64-bit difference counts, not its low half.
      {5, 1ull << 32, 1, 2},
  };
  for (const auto &c : cases) {
    g_fake_now = c.start;
    g_fake_step = c.step;
    g_fake_reads = 0;
    vesk_millisleep(c.ms);
    EXPECT_EQ(g_fake_reads, c.reads) << c.start << " +" << c.step << " " << c.ms;
  }
}

TEST_F(MainClockTest, NoSourceReadsZero) {
  vesk_install_get_time_ms(nullptr);
  EXPECT_EQ(vesk_get_time_ms(), 0u);
}

// Reads the clock until it moves (or gives up); true when it moved.
bool clock_moves() {
  uint64_t first = vesk_get_time_ms();
  for (int i = 0; i < 100000; i++)
    if (vesk_get_time_ms() != first) return true;
  return false;
}

// GetTime stopped at 59:59.999 past the hour.
vesk_efi_status_t stopped_get_time(vesk_efi_time *time, vesk_efi_time_capabilities *) {
  *time = {2024, 1, 1, 9, 59, 59, 0, 999000000, 0, 0, 0};
  return VESK_EFI_SUCCESS;
}

TEST_F(MainClockTest, SourceFollowsTheProcessor) {
  struct {
    bool no_cpuid, no_tsc;
    bool tsc;  // the counter is the source
  } cases[] = {
      {false, false, true},
      {false, true, false},
      {true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tsc ? "tsc" : c.no_cpuid ? "no cpuid" : "no tsc");
    emu::options o;
    o.deterministic = true;  // a virtual 1 GHz counter
    o.no_cpuid = c.no_cpuid;
    o.no_tsc = c.no_tsc;
    efi_world world(o);
    world.st()->runtime_services->get_time = stopped_get_time;
    vesk_tsc_init();
    if (c.tsc) {
      EXPECT_TRUE(clock_moves());
      uint64_t before = vesk_get_time_ms();
      vesk_millisleep(3);
      EXPECT_GE(vesk_get_time_ms() - before, 3u);
    } else {
      // The RTC at 59:59.999: 4294964406 ticks of 0x123456 per second,
      // after whatever whole hours the clock has carried over.
      EXPECT_EQ(vesk_get_time_ms() % 3600000, 3599998u);
      EXPECT_FALSE(clock_moves());
    }
    vesk_install_get_time_ms(nullptr);
  }
}

TEST_F(MainClockTest, CalibratedRate) {
  emu::options o;
  o.deterministic = true;
  efi_world world(o);
  vesk_tsc_init();
  // 100 ms of virtual time in 10 us steps per counter read.
  uint64_t start = vesk_get_time_ms();
  for (int i = 0; i < 10000; i++) vesk_get_time_ms();
  uint64_t elapsed = vesk_get_time_ms() - start;
  EXPECT_GE(elapsed, 98u);
  EXPECT_LE(elapsed, 102u);
}

// ---- the whole sequence ----

// Runs the system under the simulator and shows on stderr what the console
// printed, for the death-test matcher. The child is a fresh process (the
// "threadsafe" style) so that nothing earlier tests registered is there.
vesk_efi_status_t failing_get_mode(vesk_efi_console_control_protocol *, vesk_efi_screen_mode *,
                                   vesk_efi_boolean_t *, vesk_efi_boolean_t *) {
  return VESK_EFI_DEVICE_ERROR;
}

void run_and_show(emu::options o, const std::vector<std::string> &scratch,
                  bool text_mode_fails = false) {
  o.capture_output = true;
  o.deterministic = true;
  std::string err;
  bool ok = emu::setup(o, &err);
  for (const std::string &f : scratch) unlink(f.c_str());
  if (!ok) {
    fprintf(stderr, "setup: %s\n", err.c_str());
    _exit(3);
  }
  if (text_mode_fails) {
    vesk_efi_guid_t guid = VESK_EFI_CONSOLE_CONTROL_GUID;
    for (vesk_efi_handle_t h : emu::handles())
      if (auto *cc = static_cast<vesk_efi_console_control_protocol *>(emu::protocol_of(h, guid)))
        cc->get_mode = failing_get_mode;
  }
  emu::run();
  fprintf(stderr, "%s", emu::console_output().c_str());
  _exit(0);
}

// A boot image of the build's kernel image and MODULES; false without the tools.
bool make_image(const std::string &path, const std::string &modules) {
  std::string dir = harness::build_dir();
  std::string sh = dir + "/bin/vesk-mkimage -o " + path + " -d " + dir + "/i386-efi " + modules +
                   " >/dev/null 2>&1";
  return system(sh.c_str()) == 0;
}

class MainSequenceDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, m_style); }
  std::string m_style;
};

TEST_F(MainSequenceDeathTest, RescueModeWithPrefixFromTheBootDisk) {
  // The image carries the PC partition map, which names the boot partition.
  ASSERT_EQ(access((harness::build_dir() + "/bin/vesk-mkimage").c_str(), X_OK), 0)
      << "vesk-mkimage not built (make tools)";
  temp_file image(".efi");
  ASSERT_TRUE(make_image(image.path(), "pc"));
  temp_file disk(".img");
  make_disk(disk.path());
  emu::options o;
  o.image_path = image.path();
  o.disks.push_back(hard_disk(disk.path()));
  o.boot.set = true;
  o.boot.partition = 1;
  o.boot.path = "/efi/boot/boot.efi";
  o.has_command = true;
  o.command = "set";
  EXPECT_EXIT(run_and_show(o, {disk.path(), image.path()}), ::testing::ExitedWithCode(0),
              "Welcome to VESK!\r?\n\r?\n(.|\n)*Entering rescue mode...(.|\n)*"
              "prefix=\\(hd0,1\\)/efi/boot\r?\n(.|\n)*root=hd0,1\r?\n");
}

TEST_F(MainSequenceDeathTest, WithoutABootDevice) {
  emu::options o;
  o.has_command = true;
  o.command = "set";
  EXPECT_EXIT(run_and_show(o, {}), ::testing::ExitedWithCode(0),
              "Entering rescue mode...(.|\n)*\"prefix\" is not set(.|\n)*root=\r?\n");
}

// Without text mode the console stays registered: start-up goes on and the
// shell still takes commands.
TEST_F(MainSequenceDeathTest, TextModeFailureDoesNotStopStartUp) {
  emu::options o;
  o.has_command = true;
  o.command = "set";
  EXPECT_EXIT(run_and_show(o, {}, true), ::testing::ExitedWithCode(0),
              "Welcome to VESK!(.|\n)*Entering rescue mode...(.|\n)*root=\r?\n");
}

}  // namespace
