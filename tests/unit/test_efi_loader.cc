// The EFI image loaders on the simulated firmware: `chainloader' (device
// path of the file on the root device, load options, the return of the
// started image, what failures and replaced images give back) and
// `appleloader' (the model device paths tried in order). Also the
// simulator's LoadImage/StartImage/UnloadImage they rely on.
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <vesk/command.h>
#include <vesk/disk_cache.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/mm.h>

#include <fstream>
#include <string>
#include <vector>

#include "emu.h"
#include "harness.h"
#include "lib/pe.h"
#include "memdisk.h"
// Last: it declares a variable that hides the system table type name.
#include <vesk/efi/efi.h>

namespace {

vesk_efi_guid_t LOADED_IMAGE = VESK_EFI_LOADED_IMAGE_GUID;
const vesk_efi_guid_t DEVICE_PATH = VESK_EFI_DEVICE_PATH_GUID;

// A small PE32 EFI image: one code section of SIZE bytes.
std::vector<uint8_t> make_pe(uint32_t size = 0x1800, uint16_t machine = 0x14c) {
  vesk::util::pe_image_spec conf;
  conf.entry = 0x1000;
  vesk::util::pe_output_section text;
  text.name = ".text";
  text.virtual_address = 0x1000;
  text.virtual_size = size;
  text.data.assign(size, 0xc3);
  text.characteristics =
      vesk::util::pe::SCN_CNT_CODE | vesk::util::pe::SCN_MEM_EXECUTE | vesk::util::pe::SCN_MEM_READ;
  conf.sections.push_back(text);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(vesk::util::pe_write_image(conf, &out, &error)) << error;
  if (machine != 0x14c && out.size() > 0x86) {
    out[0x84] = static_cast<uint8_t>(machine);
    out[0x85] = static_cast<uint8_t>(machine >> 8);
  }
  return out;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An 8 MiB MBR disk whose partition 1 is FAT with FILES (name -> host path).
bool make_disk(const std::string &img, const char *label_id,
               const std::vector<std::pair<std::string, std::string>> &files, std::string *log) {
  std::string cmd = "rm -f '" + img + "' && truncate -s 8M '" + img +
                    "' && printf 'label: dos\\nlabel-id: " + label_id +
                    "\\n\\nstart=2048, size=14336, type=c\\n' | sfdisk -q '" + img +
                    "' && mkfs.vfat --offset 2048 '" + img + "' 7168 >/dev/null";
  for (auto &f : files) {
    for (size_t slash = f.first.find('/'); slash != std::string::npos;
         slash = f.first.find('/', slash + 1))
      cmd += " && MTOOLS_SKIP_CHECK=1 mmd -D s -i '" + img + "@@1M' ::/" + f.first.substr(0, slash);
    cmd += " && MTOOLS_SKIP_CHECK=1 mcopy -o -i '" + img + "@@1M' '" + f.second + "' ::/" + f.first;
  }
  return memdisk::run(cmd, log);
}

// The loader framework lives in module `boot': reached through its symbols.
template <typename T>
T boot_symbol(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<T>(p);
}
bool loader_is_loaded() { return *boot_symbol<int *>("vesk_loader_loaded") != 0; }
vesk_err_t loader_boot() { return boot_symbol<vesk_err_t (*)()>("vesk_loader_boot")(); }
void loader_unset() { boot_symbol<void (*)()>("vesk_loader_unset")(); }

// What the system holds, to show a command left nothing behind.
struct holdings {
  uint64_t live_pages, page_blocks, pool;
  size_t images, handles, heap_blocks;
  int chain_refs, apple_refs;
  bool operator==(const holdings &) const = default;
};

std::ostream &operator<<(std::ostream &o, const holdings &h) {
  return o << "{pages " << h.live_pages << " in " << h.page_blocks << ", pool " << h.pool
           << ", images " << h.images << ", handles " << h.handles << ", heap " << h.heap_blocks
           << ", refs " << h.chain_refs << "/" << h.apple_refs << "}";
}

holdings now() {
  vesk_disk_cache_invalidate_all();
  emu::counters c = emu::get_counters();
  return {c.live_pages,
          c.live_page_blocks,
          c.pool_live,
          emu::live_images(),
          emu::handles().size(),
          harness::heap_allocated_blocks(),
          vesk_dl_get("chain")->ref_count,
          vesk_dl_get("appleldr")->ref_count};
}

std::vector<emu::image_event> calls(const char *name) {
  std::vector<emu::image_event> out;
  for (auto &e : emu::image_log())
    if (e.call == name) out.push_back(e);
  return out;
}

class EfiLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char *m : {"fshelp", "fat", "pc", "boot", "chain", "appleldr"}) {
      if (!vesk_dl_get(m)) s_mine.insert(s_mine.begin(), m);
      s_loaded = memdisk::load_module(m) && s_loaded;
    }
    s_dir = memdisk::temp_path("efiloader");
    std::string log;
    s_tools = memdisk::run("mkdir -p '" + s_dir + "'", &log);
    s_pe = make_pe();
    write_file(s_dir + "/app.efi", s_pe);
    write_file(s_dir + "/small.efi", make_pe(0x200));
    write_file(s_dir + "/text.efi", std::vector<uint8_t>(3000, 'x'));
    write_file(s_dir + "/arm.efi", make_pe(0x200, 0x1c2));
    write_file(s_dir + "/empty.efi", {});
    std::vector<uint8_t> big = make_pe(0x40000);
    s_big_size = big.size();
    write_file(s_dir + "/big.efi", big);
    s_disk0 = s_dir + "/d0.img";
    s_disk1 = s_dir + "/d1.img";
    s_tools =
        s_tools &&
        make_disk(s_disk0, "0x11111111",
                  {{"shell.efi", s_dir + "/small.efi"},
                   {"text.efi", s_dir + "/text.efi"},
                   {"arm.efi", s_dir + "/arm.efi"},
                   {"empty.efi", s_dir + "/empty.efi"},
                   {"big.efi", s_dir + "/big.efi"}},
                  &log) &&
        make_disk(s_disk1, "0x22222222", {{"efi/boot/bootia32.efi", s_dir + "/app.efi"}}, &log);
    if (!s_tools) fprintf(stderr, "%s\n", log.c_str());
  }
  static void TearDownTestSuite() {
    // Newest first, so that no module outlives one it depends on.
    for (const std::string &m : s_mine) memdisk::unload_module(m);
    s_mine.clear();
    std::string log;
    memdisk::run("rm -rf '" + s_dir + "'", &log);
  }

  void SetUp() override {
    ASSERT_TRUE(s_loaded && s_tools);
    harness::use_capture_terminal();
    harness::clear_errors();
    start(emu::options());
  }
  void TearDown() override {
    stop();
    harness::clear_errors();
  }

  void start(emu::options o) {
    stop();
    o.disks.push_back({s_disk0, emu::disk_kind::HARD_DISK, emu::disk_mode::SNAPSHOT, {}});
    o.disks.push_back({s_disk1, emu::disk_kind::HARD_DISK, emu::disk_mode::SNAPSHOT, {}});
    std::string err;
    ASSERT_TRUE(emu::setup(o, &err)) << err;
    m_saved_drivers = vesk_disk_dev_list;
    vesk_disk_dev_list = nullptr;
    m_saved_table = vesk_efi_system_table;
    m_saved_image = vesk_efi_image_handle;
    vesk_efi_system_table = emu::system_table();
    vesk_efi_image_handle = emu::image_handle();
    vesk_efidisk_init();
    vesk_env_set("root", "hd0,1");
    m_up = true;
  }
  void stop() {
    if (!m_up) return;
    // Whatever is still held goes back to the firmware it came from.
    loader_unset();
    vesk_env_unset("root");
    vesk_efidisk_fini();
    vesk_disk_cache_invalidate_all();
    vesk_disk_dev_list = m_saved_drivers;
    vesk_efi_system_table = m_saved_table;
    vesk_efi_image_handle = m_saved_image;
    emu::teardown();
    m_up = false;
  }

  // Runs a command as the shell would; its result.
  vesk_err_t run(std::vector<std::string> words) {
    vesk_command *cmd = vesk_command_find(words[0].c_str());
    EXPECT_NE(cmd, nullptr) << words[0];
    if (!cmd) return VESK_ERR_UNKNOWN_COMMAND;
    std::vector<char *> argv;
    for (size_t i = 1; i < words.size(); i++) argv.push_back(words[i].data());
    argv.push_back(nullptr);
    return cmd->func(cmd, static_cast<int>(words.size() - 1), argv.data());
  }

  static std::string dp_of(unsigned disk, unsigned part) {
    return emu::image_path_text(static_cast<const vesk_efi_device_path_t *>(
        emu::protocol_of(emu::disk_handle(disk, part), DEVICE_PATH)));
  }

  static bool s_loaded, s_tools;
  static std::string s_dir, s_disk0, s_disk1;
  static std::vector<uint8_t> s_pe;
  static size_t s_big_size;
  static std::vector<std::string> s_mine;  // modules this suite loaded
  bool m_up = false;
  vesk_disk_dev *m_saved_drivers = nullptr;
  vesk_efi_system_table_t *m_saved_table = nullptr;
  vesk_efi_handle_t m_saved_image = nullptr;
};

bool EfiLoaderTest::s_loaded = true, EfiLoaderTest::s_tools;
std::string EfiLoaderTest::s_dir, EfiLoaderTest::s_disk0, EfiLoaderTest::s_disk1;
std::vector<uint8_t> EfiLoaderTest::s_pe;
size_t EfiLoaderTest::s_big_size;
std::vector<std::string> EfiLoaderTest::s_mine;

// The file comes from (hd1,1) but the path names the root device (hd0,1):
// its own nodes, then the directory and the name as two file-path nodes.
// Boot starts the image with the options and its device; when it returns,
// everything is given back and the system goes on.
TEST_F(EfiLoaderTest, ChainloadsFromFileAndReturns) {
  holdings before = now();
  ASSERT_EQ(run({"chainloader", "(hd1,1)/efi/boot/bootia32.efi", "a", "b"}), VESK_ERR_NONE)
      << vesk_errmsg;
  EXPECT_NE(harness::output().find("/EndEntire\nfile path: "), std::string::npos)
      << harness::output();
  EXPECT_NE(harness::output().find("/File(\\efi\\boot)/File(bootia32.efi)/EndEntire\n"),
            std::string::npos)
      << harness::output();

  auto loads = calls("LoadImage");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].status, VESK_EFI_SUCCESS);
  EXPECT_EQ(loads[0].device_path, dp_of(0, 1) + "/\\efi\\boot/bootia32.efi");
  EXPECT_TRUE(loads[0].parent_is_boot_image);
  EXPECT_FALSE(loads[0].boot_policy);
  EXPECT_TRUE(loads[0].has_source);
  EXPECT_EQ(loads[0].source_size, s_pe.size());

  holdings held = now();
  EXPECT_EQ(held.live_pages, before.live_pages + (s_pe.size() + 4095) / 4096);
  EXPECT_EQ(held.images, before.images + 1);
  EXPECT_EQ(held.chain_refs, before.chain_refs + 1);
  EXPECT_TRUE(loader_is_loaded());

  ASSERT_EQ(loader_boot(), VESK_ERR_NONE) << vesk_errmsg;
  auto starts = calls("StartImage");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].image, loads[0].image);
  EXPECT_EQ(starts[0].load_options, "a b");
  EXPECT_EQ(starts[0].load_options_size, 8u);
  EXPECT_EQ(starts[0].device, dp_of(0, 1));
  EXPECT_EQ(now(), before);
  EXPECT_TRUE(loader_is_loaded());

  // Nothing is left to start: a second boot says so and releases nothing.
  EXPECT_EQ(loader_boot(), VESK_ERR_NO_KERNEL);
  harness::clear_errors();
  EXPECT_EQ(now(), before);

  // The system goes on: disks still read, and a name directly under the
  // root gives an empty directory node; no arguments, no load options.
  emu::clear_image_log();
  harness::clear_output();
  ASSERT_EQ(run({"chainloader", "/shell.efi"}), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_NE(harness::output().find("/File()/File(shell.efi)/EndEntire\n"), std::string::npos)
      << harness::output();
  ASSERT_EQ(loader_boot(), VESK_ERR_NONE);
  starts = calls("StartImage");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(calls("LoadImage")[0].device_path, dp_of(0, 1) + "//shell.efi");
  EXPECT_FALSE(starts[0].has_load_options);
  EXPECT_EQ(now(), before);
}

// A failing image's exit data becomes the error message and goes back to
// the pool; a failure without exit data is no error.
TEST_F(EfiLoaderTest, StartedImageFailure) {
  struct {
    bool exit_data;
    vesk_err_t want;
    const char *message;
  } cases[] = {{true, VESK_ERR_BAD_OS, "no bootable device \xe2\x98\xba"},
               {false, VESK_ERR_NONE, ""}};
  for (auto &c : cases) {
    emu::options o;
    o.images.start_status = VESK_EFI_LOAD_ERROR;
    o.images.has_exit_data = c.exit_data;
    o.images.exit_data = "no bootable device \xe2\x98\xba";
    start(o);
    holdings before = now();
    ASSERT_EQ(run({"chainloader", "/shell.efi"}), VESK_ERR_NONE) << vesk_errmsg;
    EXPECT_EQ(loader_boot(), c.want);
    EXPECT_STREQ(c.want ? vesk_errmsg : "", c.message);
    harness::clear_errors();
    EXPECT_EQ(now(), before) << "exit data " << c.exit_data;
    EXPECT_TRUE(calls("UnloadImage").empty());  // a failed image is gone already
  }
}

// Every failure gives back what the attempt took and leaves the loader
// state as it was.
TEST_F(EfiLoaderTest, FailuresReleaseWhatTheyTook) {
  struct {
    const char *what;
    std::vector<std::string> args;
    vesk_err_t code;
    std::string message;  // empty: the file layer's own
    void (*configure)(emu::options &);
  } cases[] = {
      {"no file", {"chainloader"}, VESK_ERR_BAD_ARGUMENT, "no file specified", nullptr},
      {"missing", {"chainloader", "/none.efi"}, VESK_ERR_FILE_NOT_FOUND, "", nullptr},
      {"block list",
       {"chainloader", "(hd0,1)0+2"},
       VESK_ERR_BAD_FILENAME,
       "invalid EFI file path",
       nullptr},
      {"empty", {"chainloader", "/empty.efi"}, VESK_ERR_BAD_OS, "too small", nullptr},
      {"not PE", {"chainloader", "/text.efi", "x"}, VESK_ERR_BAD_OS, "cannot load image", nullptr},
      {"not i386", {"chainloader", "/arm.efi"}, VESK_ERR_BAD_OS, "cannot load image", nullptr},
      {"no resources",
       {"chainloader", "/shell.efi"},
       VESK_ERR_OUT_OF_MEMORY,
       "out of resources",
       [](emu::options &o) { o.images.load_status = VESK_EFI_OUT_OF_RESOURCES; }},
      {"no loaded image",
       {"chainloader", "/shell.efi", "x"},
       VESK_ERR_BAD_OS,
       "no loaded image available",
       [](emu::options &o) { o.images.no_loaded_image = true; }},
      {"no pages",
       {"chainloader", "/big.efi"},
       VESK_ERR_OUT_OF_MEMORY,
       "cannot allocate " + std::to_string((s_big_size + 4095) / 4096) + " pages",
       [](emu::options &o) {
         // Room for the firmware's own needs, not for the file.
         o.memmap = {{7, 0x100000, 48}};
       }},
      // The image's device is always `root', even when FILE names one.
      {"no root",
       {"chainloader", "(hd1,1)/efi/boot/bootia32.efi"},
       VESK_ERR_BAD_DEVICE,
       "no device is set",
       nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    emu::options o;
    if (c.configure) c.configure(o);
    start(o);
    if (std::string(c.what) == "no root") vesk_env_unset("root");
    holdings before = now();
    EXPECT_EQ(run(c.args), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(vesk_errmsg, c.message);
    }
    harness::clear_errors();
    EXPECT_EQ(now(), before);
    EXPECT_FALSE(loader_is_loaded());
  }
}

// A second image replaces the first only once it is ready: the first is
// unloaded exactly once, a failing third attempt keeps the second, and the
// framework's unload releases the second alone.
TEST_F(EfiLoaderTest, ReplacedImageIsReleasedOnce) {
  holdings before = now();
  ASSERT_EQ(run({"chainloader", "/shell.efi", "first"}), VESK_ERR_NONE) << vesk_errmsg;
  ASSERT_EQ(run({"chainloader", "(hd1,1)/efi/boot/bootia32.efi", "second"}), VESK_ERR_NONE)
      << vesk_errmsg;
  auto unloads = calls("UnloadImage");
  ASSERT_EQ(unloads.size(), 1u);
  EXPECT_EQ(unloads[0].image, 1u);
  EXPECT_EQ(unloads[0].status, VESK_EFI_SUCCESS);
  holdings second = now();
  EXPECT_EQ(second.images, before.images + 1);
  EXPECT_EQ(second.live_pages, before.live_pages + (s_pe.size() + 4095) / 4096);
  EXPECT_EQ(second.chain_refs, before.chain_refs + 1);

  EXPECT_EQ(run({"chainloader", "/none.efi"}), VESK_ERR_FILE_NOT_FOUND);
  harness::clear_errors();
  EXPECT_EQ(now(), second);
  ASSERT_TRUE(loader_is_loaded());

  // An appleloader attempt that finds no model keeps it too; one that
  // loads replaces it through the framework.
  EXPECT_EQ(run({"appleloader"}), VESK_ERR_BAD_OS);
  harness::clear_errors();
  EXPECT_EQ(now(), second);

  ASSERT_EQ(loader_boot(), VESK_ERR_NONE);
  auto starts = calls("StartImage");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].image, 2u);
  EXPECT_EQ(starts[0].load_options, "second");
  EXPECT_EQ(now(), before);
  // The firmware unloaded the image that returned: it is not unloaded again.
  EXPECT_EQ(calls("UnloadImage").size(), 1u);

  ASSERT_EQ(run({"chainloader", "/shell.efi"}), VESK_ERR_NONE);
  loader_unset();
  EXPECT_EQ(calls("UnloadImage").back().image, 3u);
  EXPECT_EQ(now(), before);
}

const char *const MODEL_PATHS[] = {
    "MemoryMapped(0xb,0xffe00000,0xfff9ffff)/FvFile(2B0585EB-D8B8-49A9-8B8C-E21B01AEF2B7)",
    "MemoryMapped(0xb,0xffe00000,0xfff7ffff)/FvFile(2B0585EB-D8B8-49A9-8B8C-E21B01AEF2B7)",
    "MemoryMapped(0xb,0xffe00000,0xfff8ffff)/FvFile(2B0585EB-D8B8-49A9-8B8C-E21B01AEF2B7)",
    "MemoryMapped(0xb,0xffc00000,0xfff8ffff)/FvFile(2B0585EB-D8B8-49A9-8B8C-E21B01AEF2B7)",
    "MemoryMapped(0xb,0xffcb4000,0xffffbfff)/FvFile(2B0585EB-D8B8-49A9-8B8C-E21B01AEF2B7)",
};
const char *const MODEL_NAMES[] = {"Core Duo/Solo", "Mac Pro", "MBP", "MBA", "MB NV"};

// Each model's path is tried in order until the firmware loads one; the
// earlier failures leave no trace.
TEST_F(EfiLoaderTest, AppleloaderTriesModelsInOrder) {
  for (unsigned model = 0; model < 5; model++) {
    SCOPED_TRACE(MODEL_NAMES[model]);
    emu::options o;
    o.images.firmware_images = {MODEL_PATHS[model]};
    start(o);
    harness::clear_output();
    holdings before = now();
    ASSERT_EQ(run({"appleloader", "a", "b"}), VESK_ERR_NONE) << vesk_errmsg;
    EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
    EXPECT_EQ(harness::output(), std::string("Model : ") + MODEL_NAMES[model] + "\n");
    auto loads = calls("LoadImage");
    ASSERT_EQ(loads.size(), model + 1);
    for (unsigned i = 0; i <= model; i++) {
      EXPECT_EQ(loads[i].device_path, MODEL_PATHS[i]);
      EXPECT_FALSE(loads[i].has_source);
      EXPECT_TRUE(loads[i].parent_is_boot_image);
      EXPECT_EQ(loads[i].status, i == model ? VESK_EFI_SUCCESS : VESK_EFI_NOT_FOUND);
    }
    EXPECT_EQ(now().apple_refs, before.apple_refs + 1);

    ASSERT_EQ(loader_boot(), VESK_ERR_NONE);
    auto starts = calls("StartImage");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].load_options, "a b");
    EXPECT_EQ(starts[0].load_options_size, 8u);
    EXPECT_EQ(now(), before);
    EXPECT_TRUE(calls("UnloadImage").empty());
  }
}

TEST_F(EfiLoaderTest, AppleloaderFailures) {
  struct {
    const char *what;
    void (*configure)(emu::options &);
    std::vector<std::string> args;
    vesk_err_t load, boot;
    const char *message;
  } cases[] = {
      {"no model", nullptr, {"appleloader"}, VESK_ERR_BAD_OS, VESK_ERR_NONE, "can't find model"},
      {"no loaded image",
       [](emu::options &o) {
         o.images.firmware_images = {MODEL_PATHS[2]};
         o.images.no_loaded_image = true;
       },
       {"appleloader", "x"},
       VESK_ERR_BAD_OS,
       VESK_ERR_NONE,
       "no loaded image available"},
      // A failing start still unloads, and is no error; no arguments leave
      // LoadOptions alone.
      {"start fails",
       [](emu::options &o) {
         o.images.firmware_images = {MODEL_PATHS[4]};
         o.images.start_status = VESK_EFI_LOAD_ERROR;
       },
       {"appleloader"},
       VESK_ERR_NONE,
       VESK_ERR_NONE,
       nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    emu::options o;
    if (c.configure) c.configure(o);
    start(o);
    holdings before = now();
    EXPECT_EQ(run(c.args), c.load);
    if (c.message) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    }
    harness::clear_errors();
    if (c.load == VESK_ERR_NONE) {
      EXPECT_EQ(loader_boot(), c.boot);
      ASSERT_EQ(calls("StartImage").size(), 1u);
      EXPECT_FALSE(calls("StartImage")[0].has_load_options);
      EXPECT_TRUE(calls("UnloadImage").empty());
    } else {
      EXPECT_FALSE(loader_is_loaded());
    }
    EXPECT_EQ(now(), before);
  }
}

// The simulator's side: what LoadImage accepts, the Loaded Image it gives
// (openable, its device found from the path), and the log file.
TEST_F(EfiLoaderTest, SimulatorImageServices) {
  std::string log_path = s_dir + "/images.log";
  unlink(log_path.c_str());
  emu::options o;
  o.images.log_path = log_path;
  start(o);
  vesk_efi_boot_services *bs = emu::system_table()->boot_services;

  // The partition's path plus a file node.
  auto *part = static_cast<const uint8_t *>(emu::protocol_of(emu::disk_handle(1, 1), DEVICE_PATH));
  ASSERT_NE(part, nullptr);
  std::vector<uint8_t> path;
  for (const uint8_t *p = part; !(p[0] == 0x7f && p[1] == 0xff); p += p[2] | (p[3] << 8))
    path.insert(path.end(), p, p + (p[2] | (p[3] << 8)));
  const uint8_t file_node[] = {4, 4, 10, 0, 'a', 0, '.', 0, 0, 0};
  const uint8_t end[] = {0x7f, 0xff, 4, 0};
  path.insert(path.end(), file_node, file_node + sizeof file_node);
  path.insert(path.end(), end, end + sizeof end);
  auto *dp = reinterpret_cast<vesk_efi_device_path_t *>(path.data());

  std::vector<uint8_t> pe = s_pe;
  vesk_efi_handle_t h = nullptr;
  ASSERT_EQ(bs->load_image(0, emu::image_handle(), dp, pe.data(), pe.size(), &h), VESK_EFI_SUCCESS);
  void *iface = nullptr;
  ASSERT_EQ(bs->open_protocol(h, &LOADED_IMAGE, &iface, emu::image_handle(), nullptr,
                              VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            VESK_EFI_SUCCESS);
  auto *li = static_cast<vesk_efi_loaded_image *>(iface);
  EXPECT_EQ(li->device_handle, emu::disk_handle(1, 1));
  EXPECT_EQ(li->parent_handle, emu::image_handle());
  EXPECT_EQ(emu::image_path_text(li->file_path), "a.");
  EXPECT_EQ(memcmp(li->image_base, pe.data(), 0x80), 0);  // headers laid out at the base
  uint32_t size_of_image = pe[0x98 + 56] | (pe[0x98 + 57] << 8) | (pe[0x98 + 58] << 16);
  EXPECT_EQ(li->image_size, (size_of_image + 4095u) / 4096 * 4096);

  // Not an image, not for this machine, nothing to load from.
  std::vector<uint8_t> text(100, 'x');
  std::vector<uint8_t> arm = make_pe(0x200, 0x1c2);
  vesk_efi_handle_t none = nullptr;
  EXPECT_EQ(bs->load_image(0, emu::image_handle(), dp, text.data(), text.size(), &none),
            VESK_EFI_LOAD_ERROR);
  EXPECT_EQ(bs->load_image(0, emu::image_handle(), dp, arm.data(), arm.size(), &none),
            VESK_EFI_UNSUPPORTED);
  EXPECT_EQ(bs->load_image(0, emu::image_handle(), dp, nullptr, 0, &none), VESK_EFI_NOT_FOUND);
  EXPECT_EQ(bs->load_image(0, nullptr, dp, pe.data(), pe.size(), &none),
            VESK_EFI_INVALID_PARAMETER);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(emu::live_images(), 1u);

  EXPECT_EQ(bs->unload_image(h), VESK_EFI_SUCCESS);
  EXPECT_EQ(emu::live_images(), 0u);
  EXPECT_EQ(bs->unload_image(h), VESK_EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->start_image(h, nullptr, nullptr), VESK_EFI_INVALID_PARAMETER);

  std::ifstream f(log_path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "LoadImage status=0x0 image=1 parent=boot policy=0 path=\"" + dp_of(1, 1) +
                          "/a.\" source=" + std::to_string(pe.size()) +
                          " size=" + std::to_string(size_of_image));
  EXPECT_EQ(lines[1].rfind("LoadImage status=0x80000001 image=0 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[5], "UnloadImage status=0x0 image=1");
  EXPECT_EQ(lines[7].rfind("StartImage status=0x80000002 image=0", 0), 0u) << lines[7];
}

}  // namespace
