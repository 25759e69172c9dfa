// EFI disk driver: classification of the firmware's handles into fd/hd/cd
// and their order, opening by name, reads, and the translations between
// disks and firmware handles. Real handle sets come from the simulator
// (flat partition children, and logical partitions nested under their
// extended partition as OVMF does); odd ones from a few handles made here.
#include <string.h>
#include <unistd.h>
#include <vesk/disk_cache.h>
#include <vesk/efi/efi.h>
#include <vesk/mm.h>
#include <vesk/partition.h>

#include <memory>
#include <string>
#include <vector>

#include "emu.h"
#include "harness.h"
#include "memdisk.h"

namespace {

std::vector<std::string> disk_names() {
  std::vector<std::string> names;
  vesk_disk_dev_iterate([&](const char *n) {
    names.push_back(n);
    return 0;
  });
  return names;
}

std::string name_of(vesk_efi_handle_t handle) {
  char *n = vesk_efidisk_get_device_name(handle);
  std::string s = n ? n : "<none>";
  vesk_free(n);
  return s;
}

// Saves the firmware pointers and the disk driver list, and puts them back.
class firmware_scope {
 public:
  firmware_scope() : m_table(vesk_efi_system_table), m_image(vesk_efi_image_handle) {
    m_drivers = vesk_disk_dev_list;
    vesk_disk_dev_list = nullptr;
  }
  ~firmware_scope() {
    vesk_efidisk_fini();
    vesk_disk_cache_invalidate_all();
    vesk_disk_dev_list = m_drivers;
    vesk_efi_system_table = m_table;
    vesk_efi_image_handle = m_image;
  }

 private:
  vesk_efi_system_table_t *m_table;
  vesk_efi_handle_t m_image;
  vesk_disk_dev *m_drivers;
};

class EfidiskEmuTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    s_loaded = memdisk::load_module("gpt") && memdisk::load_module("pc");
    std::string log;
    s_mbr = memdisk::temp_path("efidisk-mbr") + ".img";
    s_gpt = memdisk::temp_path("efidisk-gpt") + ".img";
    s_cd = memdisk::temp_path("efidisk-cd") + ".iso";
    // The MBR disk is one sector longer than whole cache units.
    s_tools = memdisk::run("truncate -s 8M '" + s_mbr +
                               "' && printf 'label: dos\\n\\n"
                               "x1 : start=2048, size=2048, type=c\\n"
                               "x2 : start=4096, size=8192, type=5\\n"
                               "x3 : start=12288, size=2048, type=83\\n"
                               "x5 : start=6144, size=1024, type=83\\n"
                               "x6 : start=10240, size=1024, type=83\\n' | sfdisk -q '" +
                               s_mbr + "' && truncate -s +512 '" + s_mbr + "'",
                           &log) &&
              memdisk::run("truncate -s 8M '" + s_gpt + "' && sgdisk -o -n 1:2048:4095 -n " +
                               "2:4096:8191 '" + s_gpt + "' >/dev/null",
                           &log) &&
              memdisk::run("truncate -s 1M '" + s_cd + "'", &log);
    if (!s_tools) fprintf(stderr, "%s\n", log.c_str());
  }
  static void TearDownTestSuite() {
    memdisk::unload_module("pc");
    memdisk::unload_module("gpt");
    unlink(s_mbr.c_str());
    unlink(s_gpt.c_str());
    unlink(s_cd.c_str());
  }

  void SetUp() override {
    ASSERT_TRUE(s_loaded && s_tools);
    harness::clear_errors();
    emu::options o;
    o.nested_partitions = GetParam();
    o.disks.push_back({s_mbr, emu::disk_kind::HARD_DISK, emu::disk_mode::SNAPSHOT, {}});
    o.disks.push_back({s_cd, emu::disk_kind::CDROM, emu::disk_mode::READ_ONLY, {}});
    o.disks.push_back({s_gpt, emu::disk_kind::HARD_DISK, emu::disk_mode::SNAPSHOT, {{40, 40}}});
    std::string err;
    ASSERT_TRUE(emu::setup(o, &err)) << err;
    m_fw = std::make_unique<firmware_scope>();
    vesk_efi_system_table = emu::system_table();
    vesk_efi_image_handle = emu::image_handle();
    vesk_efidisk_init();
  }
  void TearDown() override {
    m_fw.reset();
    emu::teardown();
    harness::clear_errors();
  }

  static bool s_loaded, s_tools;
  static std::string s_mbr, s_gpt, s_cd;
  memdisk::scoped_clock m_clock;
  std::unique_ptr<firmware_scope> m_fw;
};

bool EfidiskEmuTest::s_loaded, EfidiskEmuTest::s_tools;
std::string EfidiskEmuTest::s_mbr, EfidiskEmuTest::s_gpt, EfidiskEmuTest::s_cd;

// Each physical disk is listed once, whole, and keeps its number whether
// the firmware nests logical partitions or not; no partition is a disk.
TEST_P(EfidiskEmuTest, OneDiskPerPhysicalDevice) {
  EXPECT_EQ(disk_names(), (std::vector<std::string>{"hd0", "hd1", "cd0"}));

  struct {
    const char *name;
    unsigned emu_disk;
    int has_partitions;
    uint64_t total_sectors;
  } cases[] = {
      {"hd0", 0, 1, 16385},
      {"hd1", 2, 1, 16384},
      {"cd0", 1, 0, 512 * 4},  // (LastBlock + 1) x 2048 / 512
  };
  for (auto &c : cases) {
    vesk_disk *d = vesk_disk_open(c.name);
    ASSERT_NE(d, nullptr) << c.name << ": " << vesk_errmsg;
    EXPECT_EQ(d->has_partitions, c.has_partitions) << c.name;
    EXPECT_EQ(d->total_sectors, c.total_sectors) << c.name;
    EXPECT_EQ(d->id, (c.name[0] == 'h' ? 0x68u : 0x63u) + 256u * (c.name[2] - '0'));
    EXPECT_EQ(vesk_efidisk_get_device_handle(d), emu::disk_handle(c.emu_disk)) << c.name;
    vesk_disk_close(d);
  }
}

TEST_P(EfidiskEmuTest, DeviceNamesOfFirmwareHandles) {
  struct {
    unsigned disk, partition;
    const char *name;
  } cases[] = {
      {0, 0, "hd0"},   {0, 1, "hd0,1"}, {0, 3, "hd0,3"}, {0, 5, "hd0,5"},
      {0, 6, "hd0,6"}, {2, 0, "hd1"},   {2, 2, "hd1,2"}, {1, 0, "cd0"},
  };
  for (auto &c : cases) {
    vesk_efi_handle_t h = emu::disk_handle(c.disk, c.partition);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(name_of(h), c.name);

    // And back: the partition opened by that name gives the same handle.
    vesk_disk *d = vesk_disk_open(c.name);
    ASSERT_NE(d, nullptr) << c.name << ": " << vesk_errmsg;
    EXPECT_EQ(vesk_efidisk_get_device_handle(d), h) << c.name;
    vesk_disk_close(d);
  }
  // The extended partition's own handle names nothing of the PC map.
  EXPECT_EQ(name_of(emu::disk_handle(0, 2)), "<none>");
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);

  // An error pending from earlier work neither stops the lookup nor is lost.
  vesk_error(VESK_ERR_BAD_ARGUMENT, "earlier");
  EXPECT_EQ(name_of(emu::disk_handle(0, 5)), "hd0,5");
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "earlier");
  harness::clear_errors();
}

TEST_P(EfidiskEmuTest, ReadsThroughDiskIo) {
  vesk_disk *d = vesk_disk_open("hd0,5");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  uint8_t ebr[512];
  vesk_disk *whole = vesk_disk_open("hd0");
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(vesk_disk_read(whole, 4096, 0, 512, ebr), VESK_ERR_NONE);
  EXPECT_EQ(ebr[510], 0x55);
  EXPECT_EQ(ebr[511], 0xaa);

  // The last sector: its unit runs past the end, so exactly it is read.
  uint8_t last[512];
  ASSERT_EQ(vesk_disk_read(whole, 16384, 0, 512, last), VESK_ERR_NONE) << vesk_errmsg;
  vesk_disk_close(whole);
  vesk_disk_close(d);

  // A bad sector in a unit: the good neighbours still read, the bad one
  // fails with the driver's error.
  vesk_disk *g = vesk_disk_open("hd1");
  ASSERT_NE(g, nullptr);
  uint8_t b[512];
  EXPECT_EQ(vesk_disk_read(g, 41, 0, 512, b), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_EQ(vesk_disk_read(g, 40, 0, 512, b), VESK_ERR_READ_ERROR);
  EXPECT_STREQ(vesk_errmsg, "efidisk read error");
  harness::clear_errors();
  vesk_disk_close(g);
}

INSTANTIATE_TEST_SUITE_P(Nesting, EfidiskEmuTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Nested" : "Flat";
                         });

// A handful of firmware handles made here, for shapes the simulator does
// not build: floppies, odd last nodes, broken paths.
struct fake_handle {
  std::vector<uint8_t> path;
  vesk_efi_block_io_media media = {};
  vesk_efi_block_io bio = {};
  vesk_efi_disk_io dio = {};
};

std::vector<fake_handle *> fake_handles;

bool same_guid(const vesk_efi_guid_t *a, const vesk_efi_guid_t &b) {
  return memcmp(a, &b, sizeof b) == 0;
}

const vesk_efi_guid_t BLOCK_IO = VESK_EFI_BLOCK_IO_GUID;
const vesk_efi_guid_t DISK_IO = VESK_EFI_DISK_IO_GUID;
const vesk_efi_guid_t DEVICE_PATH = VESK_EFI_DEVICE_PATH_GUID;

vesk_efi_status_t fake_locate_handle(vesk_efi_locate_search_type, vesk_efi_guid_t *protocol, void *,
                                     vesk_efi_uintn_t *size, vesk_efi_handle_t *buffer) {
  if (!same_guid(protocol, DISK_IO)) return VESK_EFI_NOT_FOUND;
  vesk_efi_uintn_t need = static_cast<vesk_efi_uintn_t>(fake_handles.size() * sizeof(void *));
  if (need == 0) return VESK_EFI_NOT_FOUND;
  if (*size < need) {
    *size = need;
    return VESK_EFI_BUFFER_TOO_SMALL;
  }
  *size = need;
  for (size_t i = 0; i < fake_handles.size(); i++) buffer[i] = fake_handles[i];
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t fake_open_protocol(vesk_efi_handle_t handle, vesk_efi_guid_t *protocol,
                                     void **interface, vesk_efi_handle_t, vesk_efi_handle_t,
                                     uint32_t) {
  auto *h = static_cast<fake_handle *>(handle);
  if (same_guid(protocol, DEVICE_PATH))
    *interface = h->path.data();
  else if (same_guid(protocol, BLOCK_IO))
    *interface = &h->bio;
  else if (same_guid(protocol, DISK_IO))
    *interface = &h->dio;
  else
    return VESK_EFI_UNSUPPORTED;
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t fake_read(vesk_efi_disk_io *, uint32_t, vesk_efi_uint64_t offset,
                            vesk_efi_uintn_t size, void *buf) {
  memset(buf, static_cast<int>(offset / 512), size);
  return VESK_EFI_SUCCESS;
}

std::vector<uint8_t> node(uint8_t type, uint8_t subtype, std::vector<uint8_t> data) {
  std::vector<uint8_t> n = {type, subtype, static_cast<uint8_t>(4 + data.size()), 0};
  n.insert(n.end(), data.begin(), data.end());
  return n;
}

std::vector<uint8_t> path(std::vector<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> p;
  for (auto &n : nodes) p.insert(p.end(), n.begin(), n.end());
  auto end = node(0x7f, 0xff, {});
  p.insert(p.end(), end.begin(), end.end());
  return p;
}

const std::vector<uint8_t> PCI = node(1, 1, {0, 0x1f});

class EfidiskFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::clear_errors();
    m_fw = std::make_unique<firmware_scope>();
    memset(&m_bs, 0, sizeof m_bs);
    memset(&m_st, 0, sizeof m_st);
    m_bs.locate_handle = fake_locate_handle;
    m_bs.open_protocol = fake_open_protocol;
    m_st.boot_services = &m_bs;
    vesk_efi_system_table = &m_st;
    vesk_efi_image_handle = &m_st;
    fake_handles.clear();
  }
  void TearDown() override {
    m_fw.reset();
    fake_handles.clear();
    harness::clear_errors();
  }

  fake_handle &add(std::vector<uint8_t> p, uint32_t block_size = 512, uint64_t last = 99,
                   bool logical = false, bool read_only = false) {
    auto &h = m_handles.emplace_back(std::make_unique<fake_handle>());
    h->path = std::move(p);
    h->media.block_size = block_size;
    h->media.last_block = last;
    h->media.logical_partition = logical;
    h->media.read_only = read_only;
    h->media.media_present = 1;
    h->bio.media = &h->media;
    h->dio.read = fake_read;
    fake_handles.push_back(h.get());
    return *h;
  }

  vesk_efi_handle_t handle_of(const char *name) {
    vesk_disk *d = vesk_disk_open(name);
    if (!d) return nullptr;
    vesk_efi_handle_t h = vesk_efidisk_get_device_handle(d);
    vesk_disk_close(d);
    return h;
  }

  memdisk::scoped_clock m_clock;
  std::unique_ptr<firmware_scope> m_fw;
  vesk_efi_boot_services m_bs;
  vesk_efi_system_table_t m_st;
  std::vector<std::unique_ptr<fake_handle>> m_handles;
};

TEST_F(EfidiskFakeTest, KindsFromMediaAndNodes) {
  // A removable device reporting LogicalPartition, with no partition node
  // to explain it: a floppy.
  fake_handle &floppy = add(path({PCI, node(3, 5, {1, 0})}), 512, 2879, true);
  // Read-only with big blocks and no partition children: a CD-ROM.
  fake_handle &cd = add(path({PCI, node(3, 1, {1, 0, 0, 0})}), 2048, 999, false, true);
  // Read-only with 512-byte blocks is still a hard disk.
  fake_handle &ro = add(path({PCI, node(3, 1, {2, 0, 0, 0})}), 512, 99, false, true);
  // A CD-ROM boot image node names its parent a CD-ROM, whatever its media.
  fake_handle &cd2 = add(path({PCI, node(3, 1, {3, 0, 0, 0})}));
  add(path({PCI, node(3, 1, {3, 0, 0, 0}), node(4, 2, std::vector<uint8_t>(20))}));
  vesk_efidisk_init();

  EXPECT_EQ(disk_names(), (std::vector<std::string>{"fd0", "hd0", "cd0", "cd1"}));
  EXPECT_EQ(handle_of("fd0"), &floppy);
  EXPECT_EQ(handle_of("hd0"), &ro);
  EXPECT_EQ(handle_of("cd0"), &cd);
  EXPECT_EQ(handle_of("cd1"), &cd2);

  vesk_disk *d = vesk_disk_open("cd0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->total_sectors, 1000u * 4);
  EXPECT_EQ(d->has_partitions, 0);
  uint8_t b[512];
  ASSERT_EQ(vesk_disk_read(d, 11, 0, 512, b), VESK_ERR_NONE);
  EXPECT_EQ(b[0], 8);  // the unit from sector 8: Disk I/O offsets count 512-byte sectors
  vesk_disk_close(d);
  EXPECT_EQ(vesk_disk_open("fd0,1"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "no partition on this disk");
}

// Sorted by the last node (higher type first, then subtype, length, bytes),
// then by the whole path; the firmware's handle order does not matter.
TEST_F(EfidiskFakeTest, Ordering) {
  fake_handle &sata1 = add(path({PCI, node(3, 0x12, {1, 0, 0, 0})}));
  fake_handle &hw = add(path({PCI, node(1, 0x12, {0, 0, 0, 0})}));
  fake_handle &sata0 = add(path({PCI, node(3, 0x12, {0, 0, 0, 0})}));
  fake_handle &usb = add(path({PCI, node(3, 5, {0, 0})}));
  fake_handle &other_bus = add(path({node(1, 1, {0, 0x1e}), node(3, 0x12, {0, 0, 0, 0})}));
  vesk_efidisk_init();

  std::vector<vesk_efi_handle_t> order;
  for (const std::string &n : disk_names()) order.push_back(handle_of(n.c_str()));
  // Same last node as sata0 but an earlier bus: the whole path decides.
  EXPECT_EQ(order, (std::vector<vesk_efi_handle_t>{&usb, &other_bus, &sata0, &sata1, &hw}));
}

TEST_F(EfidiskFakeTest, OpenNames) {
  add(path({PCI, node(3, 0x12, {0, 0, 0, 0})}));
  add(path({PCI, node(3, 0x12, {1, 0, 0, 0})}));
  vesk_efidisk_init();

  struct {
    const char *name;
    const char *error;  // null: opens
  } cases[] = {
      {"hd0", nullptr},
      {"hd1", nullptr},
      {"hd0junk", nullptr},
      {"hd7", "no such device"},
      {"fd0", "no such device"},
      {"xd0", "not a efidisk"},
      {"hdx", "not a efidisk"},
      {"hd", "not a efidisk"},
      {"h", "not a efidisk"},
      {"hd2147483648", "not a efidisk"},
      {"hd99999999999", "not a efidisk"},
  };
  for (auto &c : cases) {
    vesk_disk *dev_disk = static_cast<vesk_disk *>(vesk_malloc(sizeof(vesk_disk)));
    memset(dev_disk, 0, sizeof *dev_disk);
    vesk_disk_dev *efidisk = vesk_disk_dev_list;
    ASSERT_NE(efidisk, nullptr);
    vesk_err_t err = efidisk->open(c.name, dev_disk);
    if (c.error) {
      EXPECT_EQ(err, VESK_ERR_UNKNOWN_DEVICE) << c.name;
      EXPECT_STREQ(vesk_errmsg, c.error) << c.name;
    } else {
      EXPECT_EQ(err, VESK_ERR_NONE) << c.name << ": " << vesk_errmsg;
      EXPECT_EQ(dev_disk->has_partitions, 1);
    }
    vesk_free(dev_disk);
    harness::clear_errors();
  }
  vesk_disk *d = vesk_disk_open("hd0junk");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, 0x68u);
  vesk_disk_close(d);
}

// Paths the driver cannot step through end where they break; a block size
// of 0 gives an empty disk. Nothing hangs or crashes.
TEST_F(EfidiskFakeTest, BrokenPathsAndMedia) {
  std::vector<uint8_t> zero_first = path({PCI});
  zero_first[2] = 0;  // first node claims length 0
  add(zero_first);
  std::vector<uint8_t> zero_second = path({PCI, node(3, 0x12, {0, 0, 0, 0})});
  zero_second[PCI.size() + 2] = 0;
  fake_handle &cut = add(zero_second);
  fake_handle &empty = add(path({PCI, node(3, 0x12, {5, 0, 0, 0})}), 0);
  add(path({}));  // only the end node: no last node, not a disk
  vesk_efidisk_init();

  EXPECT_EQ(disk_names(), (std::vector<std::string>{"hd0", "hd1"}));
  EXPECT_EQ(handle_of("hd0"), &empty);
  EXPECT_EQ(handle_of("hd1"), &cut);
  EXPECT_EQ(name_of(&cut), "hd1");

  vesk_disk *d = vesk_disk_open("hd0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->total_sectors, 0u);
  uint8_t b;
  EXPECT_EQ(vesk_disk_read(d, 0, 0, 1, &b), VESK_ERR_OUT_OF_RANGE);
  EXPECT_STREQ(vesk_errmsg, "out of disk");
  vesk_disk_close(d);
}

TEST_F(EfidiskFakeTest, NoHandles) {
  vesk_efidisk_init();
  EXPECT_TRUE(disk_names().empty());
  EXPECT_EQ(vesk_disk_open("hd0"), nullptr);
  EXPECT_STREQ(vesk_errmsg, "no such disk");
}

}  // namespace
