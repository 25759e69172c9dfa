// The firmware simulator: memory map and page allocation, the handle
// database, disks with their partition children, console, options.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emu.h"
#include "hooks.h"

namespace {

// The protocol GUIDs are left non-const because the boot services take plain vesk_efi_guid_t
// pointers; the tests share them and must not write to them.
vesk_efi_guid_t BLOCK_IO = VESK_EFI_BLOCK_IO_GUID;
vesk_efi_guid_t DISK_IO = VESK_EFI_DISK_IO_GUID;
vesk_efi_guid_t DEVICE_PATH = VESK_EFI_DEVICE_PATH_GUID;
vesk_efi_guid_t LOADED_IMAGE = VESK_EFI_LOADED_IMAGE_GUID;

// Looks the table up on each call, since a test may run setup several times and a pointer kept
// from an earlier machine could be stale.
vesk_efi_boot_services *bs() { return emu::system_table()->boot_services; }

// Sets nothing but the path, so kind, mode and bad sectors keep the option defaults.
// MbrPartitionsNestedAndFlat writes through such a disk and expects the file to stay unchanged, so
// it depends on the default mode.
emu::disk_spec hd(const std::string &path) {
  emu::disk_spec d;
  d.path = path;
  return d;
}

// Scratch files for one test, removed afterwards.
class EmuTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early. The simulator goes down before the images and PE
  // files it was set up with are unlinked.
  void TearDown() override {
    emu::teardown();
    for (const std::string &f : m_files) unlink(f.c_str());
  }
  // mkstemp picks and creates a unique name, and the rename then adds the suffix. The path is
  // recorded after the rename, because TearDown has to unlink the final name.
  std::string temp(const char *suffix) {
    char name[] = "/tmp/vesk-emu-test-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    std::string path = std::string(name) + suffix;
    rename(name, path.c_str());
    m_files.push_back(path);
    return path;
  }
  // A disk image of `mib` MiB partitioned by running `cmd` with IMG set.
  std::string make_disk(unsigned mib, const std::string &cmd) {
    std::string img = temp(".img");
    // IMG is assigned in a command of its own, so that the shell already knows it when it expands
    // $IMG in cmd. The redirection binds to the last command of a pipeline: in "printf ... |
    // sfdisk $IMG" it silences sfdisk while printf still feeds the pipe.
    std::string sh = "truncate -s " + std::to_string(mib) + "M " + img + " && IMG=" + img + "; " +
                     cmd + " >/dev/null 2>&1";
    // The status is that of the last command in cmd. EXPECT is used because the fatal ASSERT
    // macros can't be used in a function that returns a value.
    EXPECT_EQ(system(sh.c_str()), 0) << sh;
    return img;
  }
  // Some tests call this again without a teardown in between, so setup has to replace the running
  // machine. Handles and tables fetched before such a call belong to the old one.
  void start(const emu::options &o) {
    std::string err;
    ASSERT_TRUE(emu::setup(o, &err)) << err;
  }
  // Asks twice, as the firmware interface requires: a size of 0 fails but reports the bytes
  // needed, and the second call fills a buffer of that size. The buffer comes from the C++ heap,
  // not from the firmware's pages or pool, whose use the tests count.
  std::vector<emu::mem_range> get_map(uint32_t *key, uint32_t *stride) {
    vesk_efi_uintn_t size = 0, k = 0, ds = 0;
    uint32_t ver;
    EXPECT_EQ(bs()->get_memory_map(&size, nullptr, &k, &ds, &ver), VESK_EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(bs()->get_memory_map(
                  &size, reinterpret_cast<vesk_efi_memory_descriptor *>(buf.data()), &k, &ds, &ver),
              VESK_EFI_SUCCESS);
    std::vector<emu::mem_range> out;
    // Steps by the stride the firmware reports, not by sizeof: with a stride of 56 the entries lie
    // at 0, 56, 112 and so on. memcpy takes the known fields from the front of each entry and
    // needs no alignment of the byte buffer.
    for (size_t o = 0; o + ds <= size; o += ds) {
      vesk_efi_memory_descriptor d;
      memcpy(&d, &buf[o], sizeof d);
      out.push_back({d.type, d.physical_start, d.num_pages});
    }
    if (key) *key = k;
    if (stride) *stride = ds;
    return out;
  }
  std::vector<std::string> m_files;
};

// Death tests run first (GoogleTest orders *DeathTest suites before others).
// Their children start afresh ("threadsafe" style re-runs the binary), so
// that no terminal or heap state of earlier tests reaches the kernel.
class EmuDeathTest : public EmuTest {
 protected:
  void SetUp() override {
    // The flag is global to GoogleTest, so its old value is kept for TearDown to put back.
    m_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override {
    GTEST_FLAG_SET(death_test_style, m_style);
    // The override hides the base version, so it must call it, or the simulator would stay up and
    // the scratch files would stay behind.
    EmuTest::TearDown();
  }
  std::string m_style;
};

// ---- memory ----

TEST_F(EmuTest, MemoryMapUsesConfiguredStrideAndIsOrdered) {
  emu::options o;
  // Larger than the 40 bytes of the standard descriptor, so code that steps by the size of the
  // structure would read the wrong fields.
  o.descriptor_size = 56;
  start(o);
  // Eight bytes can't hold a single descriptor. The call must fail, yet still report the stride
  // and the full size, which is compared below with the map that get_map reads. The null version
  // pointer must be accepted.
  vesk_efi_uintn_t size = 8, key, ds;
  vesk_efi_memory_descriptor one;
  ASSERT_EQ(bs()->get_memory_map(&size, &one, &key, &ds, nullptr), VESK_EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ds, 56u);
  EXPECT_EQ(size % 56, 0u);
  uint32_t stride;
  auto map = get_map(nullptr, &stride);
  ASSERT_EQ(stride, 56u);
  ASSERT_EQ(map.size() * 56, size);
  uint64_t free_pages = 0;
  for (size_t i = 0; i < map.size(); i++) {
    if (i) {
      // The end of a range is start + pages * 4096, exclusive. Gaps between ranges are allowed,
      // overlaps and disorder are not.
      EXPECT_GE(map[i].start, map[i - 1].start + map[i - 1].pages * 4096);
    }
    if (map[i].type == VESK_EFI_CONVENTIONAL_MEMORY) {
      free_pages += map[i].pages;
      // Free memory must end below 4 GiB, so that its addresses fit in 32 bits.
      EXPECT_LT(map[i].start + map[i].pages * 4096, 1ull << 32);
    }
  }
  EXPECT_GT(free_pages, 0x10000u);  // hundreds of MiB described
}

TEST_F(EmuTest, ExactAddressAllocationHonoursConventionalRanges) {
  emu::options o;
  // The three ranges touch: 0x100 pages from 0x100000 end at 0x200000, where the reserved range
  // starts, and its 0x10 pages end at 0x210000. The refusals below rely on these borders.
  o.memmap = {{VESK_EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100},
              {VESK_EFI_RESERVED_MEMORY_TYPE, 0x200000, 0x10},
              {VESK_EFI_CONVENTIONAL_MEMORY, 0x210000, 0x100}};
  start(o);
  vesk_efi_physical_address_t a = 0x140000;
  ASSERT_EQ(bs()->allocate_pages(VESK_EFI_ALLOCATE_ADDRESS, VESK_EFI_LOADER_DATA, 4, &a),
            VESK_EFI_SUCCESS);
  EXPECT_EQ(a, 0x140000u);
  memset(reinterpret_cast<void *>(0x140000), 0xc3, 4 * 4096);  // real memory (and executable)
  // 0xc3 is the x86 near return, so calling the first byte of the block comes straight back. On
  // memory that isn't executable the call would fault.
  reinterpret_cast<void (*)()>(0x140000)();

  struct {
    uint64_t addr;
    unsigned pages;
  } refused[] = {
      {0x142000, 1},  // overlaps the block just taken
      {0x200000, 1},  // reserved
      {0x1ff000, 2},  // runs from free memory into the reserved range
      {0x400000, 1},  // outside the map
      {0x100800, 1},  // not page aligned
  };
  for (auto &r : refused) {
    // The address is an in/out argument, so a copy is passed and the table entry stays intact for
    // the message.
    vesk_efi_physical_address_t x = r.addr;
    EXPECT_NE(bs()->allocate_pages(VESK_EFI_ALLOCATE_ADDRESS, VESK_EFI_LOADER_DATA, r.pages, &x),
              VESK_EFI_SUCCESS)
        << std::hex << r.addr;
  }
  // The limit is inclusive: two pages at 0x1fe000 end with byte 0x1fffff, exactly the limit. They
  // are also the last two pages of the first range.
  vesk_efi_physical_address_t max = 0x1fffff;
  ASSERT_EQ(bs()->allocate_pages(VESK_EFI_ALLOCATE_MAX_ADDRESS, VESK_EFI_LOADER_DATA, 2, &max),
            VESK_EFI_SUCCESS);
  EXPECT_EQ(max, 0x1fe000u);  // highest fit below the limit
  vesk_efi_physical_address_t any = 0;
  ASSERT_EQ(bs()->allocate_pages(VESK_EFI_ALLOCATE_ANY_PAGES, VESK_EFI_BOOT_SERVICES_DATA, 1, &any),
            VESK_EFI_SUCCESS);
  // The first range still has 256 - 4 - 2 = 250 free pages, so this requires an unconstrained
  // request to be served from the upper range.
  EXPECT_GE(any, 0x210000u);

  auto live = emu::live_allocations();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(emu::get_counters().live_page_blocks, 3u);
  // 4 + 2 + 1 pages from the three successful calls; the refused ones must leave no trace in the
  // counters.
  EXPECT_EQ(emu::get_counters().live_pages, 7u);
  // The block must show up in the map as an entry of its own, with its exact start, type and
  // length. The other loader data block, at 0x1fe000, doesn't adjoin it, so the two can't be
  // merged.
  bool seen = false;
  for (auto &m : emu::memory_map())
    if (m.start == 0x140000) seen = m.type == VESK_EFI_LOADER_DATA && m.pages == 4;
  EXPECT_TRUE(seen);

  // This address is conventional memory, but no block starts there, so the call must report it as
  // not found and change nothing.
  EXPECT_EQ(bs()->free_pages(0x150000, 1), VESK_EFI_NOT_FOUND);  // never allocated
  EXPECT_EQ(bs()->free_pages(0x140000, 4), VESK_EFI_SUCCESS);
  EXPECT_EQ(bs()->free_pages(max, 2), VESK_EFI_SUCCESS);
  EXPECT_EQ(bs()->free_pages(any, 1), VESK_EFI_SUCCESS);
  EXPECT_TRUE(emu::live_allocations().empty());
  // Freed memory is free again and merged: the whole first block is back.
  a = 0x100000;
  EXPECT_EQ(bs()->allocate_pages(VESK_EFI_ALLOCATE_ADDRESS, VESK_EFI_LOADER_DATA, 0x100, &a),
            VESK_EFI_SUCCESS);
}

TEST_F(EmuTest, MapMayDescribeMoreThanIsBacked) {
  emu::options o;
  o.memmap = {{VESK_EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100},
              {VESK_EFI_CONVENTIONAL_MEMORY, 0x40000000, 0x40000}};  // 1 GiB
  start(o);
  vesk_efi_physical_address_t a = 0;
  // 0x20000 pages can't fit in the first range of 0x100, so the block has to come from the 1 GiB
  // range.
  ASSERT_EQ(bs()->allocate_pages(VESK_EFI_ALLOCATE_ANY_PAGES, VESK_EFI_LOADER_DATA, 0x20000, &a),
            VESK_EFI_SUCCESS);  // 512 MiB, mapped lazily
  // 0x20000 * 4096 - 1 = 0x1fffffff is the last byte of the block, so the write proves that it is
  // usable to its end. volatile keeps the store from being optimised away.
  static_cast<volatile uint8_t *>(reinterpret_cast<void *>(a))[0x1fffffff] = 1;
  EXPECT_EQ(bs()->free_pages(a, 0x20000), VESK_EFI_SUCCESS);
}

TEST_F(EmuTest, MapKeyChangesAndStaleKeyIsRefused) {
  start(emu::options());
  uint32_t k1;
  get_map(&k1, nullptr);
  vesk_efi_physical_address_t a = 0;
  ASSERT_EQ(bs()->allocate_pages(VESK_EFI_ALLOCATE_ANY_PAGES, VESK_EFI_LOADER_DATA, 1, &a),
            VESK_EFI_SUCCESS);
  uint32_t k2;
  get_map(&k2, nullptr);
  // Both allocating and freeing must change the key, even though the free returns the memory to
  // where it was before k1 went stale.
  EXPECT_NE(k1, k2);
  ASSERT_EQ(bs()->free_pages(a, 1), VESK_EFI_SUCCESS);
  uint32_t k3;
  get_map(&k3, nullptr);
  EXPECT_NE(k2, k3);
  // The refusals come before the one success, because that ends boot services. The null handle is
  // paired with the current key, so that the handle alone can cause the refusal. None of the three
  // may invalidate k3, which is used right after them.
  EXPECT_NE(bs()->exit_boot_services(emu::image_handle(), k1), VESK_EFI_SUCCESS);
  EXPECT_NE(bs()->exit_boot_services(emu::image_handle(), k2), VESK_EFI_SUCCESS);
  EXPECT_NE(bs()->exit_boot_services(nullptr, k3), VESK_EFI_SUCCESS);
  EXPECT_FALSE(emu::get_counters().boot_services_exited);
  EXPECT_EQ(bs()->exit_boot_services(emu::image_handle(), k3), VESK_EFI_SUCCESS);
  EXPECT_TRUE(emu::get_counters().boot_services_exited);
}

TEST_F(EmuTest, PoolBlocksAreCounted) {
  start(emu::options());
  void *p;
  ASSERT_EQ(bs()->allocate_pool(VESK_EFI_LOADER_DATA, 100, &p), VESK_EFI_SUCCESS);
  EXPECT_EQ(emu::get_counters().pool_live, 1u);
  EXPECT_EQ(bs()->free_pool(p), VESK_EFI_SUCCESS);
  // A second free of the same block must be refused without being counted; otherwise pool_live
  // would drop below zero.
  EXPECT_EQ(bs()->free_pool(p), VESK_EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu::get_counters().pool_live, 0u);
}

// ---- handles ----

TEST_F(EmuTest, LocateHandleReportsTheSizeItNeeds) {
  std::string img = make_disk(8, "printf 'label: dos\\n,1M\\n,1M\\n,1M\\n' | sfdisk $IMG");
  emu::options o;
  for (int i = 0; i < 3; i++) o.disks.push_back(hd(img));
  start(o);
  // Room for 8 handles where 12 are due, so the first call fails and leaves in size the byte count
  // that the second call passes on unchanged.
  vesk_efi_handle_t buf[8];
  vesk_efi_uintn_t size = sizeof buf;
  ASSERT_EQ(bs()->locate_handle(VESK_EFI_BY_PROTOCOL, &BLOCK_IO, nullptr, &size, buf),
            VESK_EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12 * sizeof(vesk_efi_handle_t));  // 3 disks with 3 partitions each
  std::vector<vesk_efi_handle_t> all(size / sizeof(vesk_efi_handle_t));
  ASSERT_EQ(bs()->locate_handle(VESK_EFI_BY_PROTOCOL, &BLOCK_IO, nullptr, &size, all.data()),
            VESK_EFI_SUCCESS);
  for (auto h : all) EXPECT_NE(emu::protocol_of(h, DISK_IO), nullptr);

  // A size query with a null buffer must work for all handles too. The total also covers handles
  // without Block I/O, such as the console and the image.
  size = 0;
  ASSERT_EQ(bs()->locate_handle(VESK_EFI_ALL_HANDLES, nullptr, nullptr, &size, nullptr),
            VESK_EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size / sizeof(vesk_efi_handle_t), emu::handles().size());
  vesk_efi_guid_t unknown = {1, 2, 3, {4}};
  size = sizeof buf;
  EXPECT_EQ(bs()->locate_handle(VESK_EFI_BY_PROTOCOL, &unknown, nullptr, &size, buf),
            VESK_EFI_NOT_FOUND);
  void *iface;
  EXPECT_EQ(bs()->locate_protocol(&unknown, nullptr, &iface), VESK_EFI_NOT_FOUND);

  // Sampled before three opens of which one succeeds: the unsupported protocol and the bogus
  // handle must not be counted, hence opens + 1 at the end.
  uint64_t opens = emu::get_counters().protocol_opens;
  EXPECT_EQ(bs()->open_protocol(all[0], &DISK_IO, &iface, emu::image_handle(), nullptr,
                                VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            VESK_EFI_SUCCESS);
  EXPECT_EQ(iface, emu::protocol_of(all[0], DISK_IO));
  EXPECT_EQ(bs()->open_protocol(all[0], &LOADED_IMAGE, &iface, emu::image_handle(), nullptr,
                                VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            VESK_EFI_UNSUPPORTED);
  // iface still held the Disk I/O pointer from the open before, so this shows that a failed open
  // clears it.
  EXPECT_EQ(iface, nullptr);
  // The address of a local variable is not in the handle database, so it must be refused as a
  // handle.
  int bogus;
  EXPECT_EQ(bs()->open_protocol(&bogus, &DISK_IO, &iface, emu::image_handle(), nullptr,
                                VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            VESK_EFI_INVALID_PARAMETER);
  EXPECT_EQ(emu::get_counters().protocol_opens, opens + 1);
}

// ---- disks and partitions ----

const char *MBR_LAYOUT =
    "printf 'label: dos\\nlabel-id: 0x12345678\\n"
    "start=2048,size=2048,type=83\\nstart=4096,size=8192,type=5\\n"
    "start=5120,size=1024,type=83\\nstart=7168,size=1024,type=83\\n' | sfdisk $IMG";

// Formats the device path installed on the handle as text. Tests call it on handles they expect to
// exist.
std::string path_of(vesk_efi_handle_t h) {
  return emu::device_path_text(
      static_cast<vesk_efi_device_path_t *>(emu::protocol_of(h, DEVICE_PATH)));
}

TEST_F(EmuTest, MbrPartitionsNestedAndFlat) {
  std::string img = make_disk(8, MBR_LAYOUT);
  // Both passes use the same image and fetch all handles again after start. Just the parent of the
  // logical partitions differs; their numbers, starts and sizes stay the same.
  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested ? "nested" : "flat");
    emu::options o;
    o.nested_partitions = nested;
    o.disks.push_back(hd(img));
    start(o);
    std::string disk = path_of(emu::disk_handle(0));
    EXPECT_EQ(disk, "PciRoot(0x0)/Pci(0x1f,0x2)/Sata(0x0,0xffff,0x0)");
    // The text shows sectors in hexadecimal: start 4096 is 0x1000 and size 8192 is 0x2000. The
    // logical partitions' starts, 5120 = 0x1400 and 7168 = 0x1c00, count from the start of the
    // disk even when they are nested.
    std::string ext = disk + "/HD(2,MBR,0x12345678,0x1000,0x2000)";
    EXPECT_EQ(path_of(emu::disk_handle(0, 1)), disk + "/HD(1,MBR,0x12345678,0x800,0x800)");
    EXPECT_EQ(path_of(emu::disk_handle(0, 2)), ext);
    std::string parent = nested ? ext : disk;
    EXPECT_EQ(path_of(emu::disk_handle(0, 5)), parent + "/HD(5,MBR,0x12345678,0x1400,0x400)");
    EXPECT_EQ(path_of(emu::disk_handle(0, 6)), parent + "/HD(6,MBR,0x12345678,0x1c00,0x400)");
    // Logical partitions are numbered from 5, so 3 and 4 stay empty when the disk has just two
    // primary entries.
    EXPECT_EQ(emu::disk_handle(0, 3), nullptr);
    EXPECT_EQ(emu::disk_handle(0, 7), nullptr);

    // Device path nodes follow one another, each with its length in bytes 2 and 3, low byte first.
    // The loop skips the hardware and messaging nodes and stops at the first media node, type 4.
    auto *node = static_cast<uint8_t *>(emu::protocol_of(emu::disk_handle(0, 5), DEVICE_PATH));
    while (node[0] != 4) node += node[2] | (node[3] << 8);
    // 42 bytes is the length of a hard drive node, so the step lands on the node of partition 5.
    // Without nesting the loop has already stopped there.
    if (nested) node += 42;  // the extended partition's node comes first
    vesk_efi_hard_drive_device_path hd;
    memcpy(&hd, node, sizeof hd);
    EXPECT_EQ(hd.header.subtype, 1);
    // In a hard drive node, map type 1 means MBR and signature type 1 a 32-bit disk signature. The
    // GPT test expects 2 for both.
    EXPECT_EQ(hd.partmap_type, 1);
    EXPECT_EQ(hd.signature_type, 1);
    EXPECT_EQ(hd.partition_start, 0x1400u);

    // A partition handle is a window onto the disk.
    auto *part =
        static_cast<vesk_efi_block_io *>(emu::protocol_of(emu::disk_handle(0, 5), BLOCK_IO));
    auto *whole = static_cast<vesk_efi_block_io *>(emu::protocol_of(emu::disk_handle(0), BLOCK_IO));
    EXPECT_EQ(part->media->logical_partition, 1);
    EXPECT_EQ(whole->media->logical_partition, 0);
    // last_block is inclusive: 0x400 sectors give 0x3ff.
    EXPECT_EQ(part->media->last_block, 0x3ffu);
    uint8_t a[512], b[512];
    memset(a, 1, sizeof a);
    // Block 3 of the partition is sector 0x1400 + 3 of the disk, and the next read fetches it from
    // there through the whole disk's handle.
    ASSERT_EQ(part->write_blocks(part, part->media->media_id, 3, 512, a), VESK_EFI_SUCCESS);
    ASSERT_EQ(whole->read_blocks(whole, 1, 0x1400 + 3, 512, b), VESK_EFI_SUCCESS);
    EXPECT_EQ(memcmp(a, b, 512), 0);
    // Block 0x400 is the first one past the partition. The disk goes on there, but the partition's
    // handle must not reach it.
    EXPECT_EQ(part->read_blocks(part, 1, 0x400, 512, b), VESK_EFI_INVALID_PARAMETER);
    auto *dio = static_cast<vesk_efi_disk_io *>(emu::protocol_of(emu::disk_handle(0, 5), DISK_IO));
    // Two bytes starting at the partition's last byte cross its end by one, so the whole read is
    // refused.
    EXPECT_EQ(dio->read(dio, 1, 0x400 * 512 - 1, 2, b), VESK_EFI_INVALID_PARAMETER);
    // Disk I/O takes byte offsets from the partition's start. This one begins 100 bytes into block
    // 3, which was filled with ones above.
    EXPECT_EQ(dio->read(dio, 1, 3 * 512 + 100, 4, b), VESK_EFI_SUCCESS);
    EXPECT_EQ(b[0], 1);
  }
  // Snapshot writes never reach the file.
  std::string check =
      "cmp -s -n 512 -i " + std::to_string((0x1400 + 3) * 512) + ":0 " + img + " /dev/zero";
  // cmp exits with 0 if the sector written in both passes is still all zero in the file, as
  // truncate created it.
  EXPECT_EQ(system(check.c_str()), 0);
}

TEST_F(EmuTest, GptPartitionsCarryTheirGuid) {
  std::string img = make_disk(
      4, "sgdisk -o -n 1:2048:4095 -u 1:11111111-2222-3333-4444-555555555555 -n 2:4096:6143 $IMG");
  emu::options o;
  o.disks.push_back(hd(img));
  start(o);
  std::string disk = path_of(emu::disk_handle(0));
  // Partition 1 has a fixed GUID so that its text can be compared. Partition 2 got none from the
  // command, so the test checks its node's fields instead.
  EXPECT_EQ(path_of(emu::disk_handle(0, 1)),
            disk + "/HD(1,GPT,11111111-2222-3333-4444-555555555555,0x800,0x800)");
  ASSERT_NE(emu::disk_handle(0, 2), nullptr);
  EXPECT_EQ(emu::disk_handle(0, 3), nullptr);
  auto *node = static_cast<uint8_t *>(emu::protocol_of(emu::disk_handle(0, 2), DEVICE_PATH));
  while (node[0] != 4) node += node[2] | (node[3] << 8);
  vesk_efi_hard_drive_device_path hd;
  memcpy(&hd, node, sizeof hd);
  EXPECT_EQ(hd.partmap_type, 2);
  EXPECT_EQ(hd.signature_type, 2);
  EXPECT_EQ(hd.partition_start, 4096u);
  // sgdisk takes an inclusive last sector: 4096 to 6143 is 2048 sectors.
  EXPECT_EQ(hd.partition_size, 2048u);
}

TEST_F(EmuTest, GptWithoutEntriesHasNoPartitions) {
  std::string img = make_disk(4, "sgdisk -o $IMG");
  FILE *f = fopen(img.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  const uint8_t zero[4] = {};
  // The GPT header sits in sector 1, hence the 512. With a count of zero there are no entries to
  // scan, while the disk's own handle must still appear.
  fseek(f, 512 + 80, SEEK_SET);  // the header's entry count
  fwrite(zero, 1, 4, f);
  fclose(f);
  emu::options o;
  o.disks.push_back(hd(img));
  start(o);
  EXPECT_NE(emu::disk_handle(0), nullptr);
  EXPECT_EQ(emu::disk_handle(0, 1), nullptr);
}

TEST_F(EmuTest, LoopingExtendedChainEnds) {
  // The second EBR links to itself: the scan must stop, not loop.
  std::string img = make_disk(8, MBR_LAYOUT);
  FILE *f = fopen(img.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  uint8_t link[16];
  // The first EBR is the first sector of the extended partition, at 4096. Partition tables start
  // at byte 446 with 16-byte entries, so 462 is the second entry, which links to the next EBR.
  fseek(f, 4096 * 512 + 462, SEEK_SET);
  ASSERT_EQ(fread(link, 1, 16, f), 16u);
  // Bytes 8 to 11 of an entry hold its start, low byte first. In a link this counts from the start
  // of the extended partition, so the second EBR lies at 4096 + rel.
  uint32_t rel = link[8] | (link[9] << 8) | (link[10] << 16) | (link[11] << 24);
  fseek(f, (4096 + rel) * 512 + 462, SEEK_SET);
  // The same link stored in the second EBR leads to 4096 + rel again, which is that EBR itself.
  fwrite(link, 1, 16, f);
  fclose(f);
  emu::options o;
  o.disks.push_back(hd(img));
  start(o);
  EXPECT_NE(emu::disk_handle(0, 5), nullptr);
  EXPECT_NE(emu::disk_handle(0, 6), nullptr);
  // Partition 6 comes from the second EBR; coming back to it must not yield the same partition
  // again under number 7.
  EXPECT_EQ(emu::disk_handle(0, 7), nullptr);
}

TEST_F(EmuTest, CdromHas2048ByteReadOnlyBlocks) {
  std::string iso = make_disk(1, "true");
  emu::options o;
  o.disks.push_back(hd(iso));
  o.disks[0].kind = emu::disk_kind::CDROM;
  o.disks[0].mode = emu::disk_mode::READ_WRITE;  // CD-ROMs stay read-only anyway
  start(o);
  auto *bio = static_cast<vesk_efi_block_io *>(emu::protocol_of(emu::disk_handle(0), BLOCK_IO));
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(bio->media->block_size, 2048u);
  // 1 MiB / 2048 = 512 blocks, numbered 0 to 511.
  EXPECT_EQ(bio->media->last_block, 511u);
  EXPECT_EQ(bio->media->read_only, 1);
  EXPECT_EQ(bio->media->removable_media, 1);
  std::vector<uint8_t> buf(2048);
  // 512 bytes is not a multiple of the 2048-byte block, so the length is refused before any
  // question of position.
  EXPECT_EQ(bio->read_blocks(bio, 1, 0, 512, buf.data()), VESK_EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(bio->read_blocks(bio, 1, 511, 2048, buf.data()), VESK_EFI_SUCCESS);
  EXPECT_EQ(bio->write_blocks(bio, 1, 0, 2048, buf.data()), VESK_EFI_WRITE_PROTECTED);
  EXPECT_EQ(emu::handles().size(), 3u);  // console, cdrom, image: no partitions
}

TEST_F(EmuTest, BadSectorsFailReadsThatTouchThem) {
  std::string img = make_disk(1, "true");
  emu::options o;
  o.disks.push_back(hd(img));
  // Both ends are inclusive: sectors 10, 11 and 12 are bad.
  o.disks[0].bad = {{10, 12}};
  start(o);
  auto *bio = static_cast<vesk_efi_block_io *>(emu::protocol_of(emu::disk_handle(0), BLOCK_IO));
  auto *dio = static_cast<vesk_efi_disk_io *>(emu::protocol_of(emu::disk_handle(0), DISK_IO));
  std::vector<uint8_t> buf(8 * 512);
  // The cases probe the borders of 10 to 12: sectors 8-11 overlap it, 12 is its last, 13 is the
  // first good one after it, and 3-10 just reach its first.
  struct {
    uint64_t lba;
    unsigned count;
    bool ok;
  } cases[] = {{0, 8, true}, {8, 4, false}, {12, 1, false}, {13, 8, true}, {3, 8, false}};
  uint64_t reads = emu::disk_reads(0);
  for (auto &c : cases) {
    EXPECT_EQ(bio->read_blocks(bio, 1, c.lba, c.count * 512, buf.data()) == VESK_EFI_SUCCESS, c.ok)
        << c.lba;
  }
  // A single byte inside bad sector 11 is enough to fail, while the next read covers sector 9
  // alone and stops right before the bad range.
  EXPECT_EQ(dio->read(dio, 1, 11 * 512 + 3, 1, buf.data()), VESK_EFI_DEVICE_ERROR);
  EXPECT_EQ(dio->read(dio, 1, 9 * 512, 512, buf.data()), VESK_EFI_SUCCESS);
  // Five block reads and two Disk I/O reads; failed ones count as well.
  EXPECT_EQ(emu::disk_reads(0), reads + 7);
  EXPECT_EQ(bio->write_blocks(bio, 1, 11, 512, buf.data()), VESK_EFI_SUCCESS);  // writes work
}

// ---- loaded image ----

// A PE32 file with one section "mods" at virtual address 0x2000.
std::vector<uint8_t> tiny_pe() {
  // The file keeps the section at 0x400 but asks for it at 0x2000, so a plain copy of the file
  // would not pass for a loaded image.
  std::vector<uint8_t> f(0x600, 0);
  // The DOS header's field at 0x3c gives the offset of the PE signature.
  f[0] = 'M', f[1] = 'Z', f[0x3c] = 0x80;
  memcpy(&f[0x80], "PE\0\0", 4);
  f[0x84] = 0x4c, f[0x85] = 0x01, f[0x86] = 1;  // i386, one section
  f[0x94] = 224;                                // optional header size
  // 0x80 plus the 4-byte signature and the 20-byte file header. The section table follows the
  // 224-byte optional header, at 0x178.
  size_t opt = 0x98;
  f[opt] = 0x0b, f[opt + 1] = 0x01;
  // Fields are little-endian, so one byte is enough: SizeOfImage starts at offset 56, and 0x30 in
  // its second byte makes 0x3000. The fields below are set in the same way.
  f[opt + 57] = 0x30;  // SizeOfImage 0x3000
  f[opt + 61] = 0x02;  // SizeOfHeaders 0x200
  size_t sec = opt + 224;
  memcpy(&f[sec], "mods", 4);
  f[sec + 9] = 0x02;   // VirtualSize 0x200
  f[sec + 13] = 0x20;  // VirtualAddress 0x2000
  f[sec + 17] = 0x02;  // SizeOfRawData 0x200
  f[sec + 21] = 0x04;  // PointerToRawData 0x400
  memcpy(&f[0x400], "mimg", 4);
  return f;
}

TEST_F(EmuTest, LoadedImageHoldsHeadersAndSectionsAndBootDevice) {
  std::string pe = temp(".efi");
  std::vector<uint8_t> bytes = tiny_pe();
  FILE *f = fopen(pe.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  std::string img = make_disk(8, MBR_LAYOUT);
  emu::options o;
  o.image_path = pe;
  o.disks.push_back(hd(img));
  o.boot = {true, 0, 1, "/EFI/BOOT/BOOTIA32.EFI"};
  start(o);
  vesk_efi_loaded_image *li;
  ASSERT_EQ(
      bs()->handle_protocol(emu::image_handle(), &LOADED_IMAGE, reinterpret_cast<void **>(&li)),
      VESK_EFI_SUCCESS);
  auto *base = static_cast<uint8_t *>(li->image_base);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 4096, 0u);
  EXPECT_EQ(memcmp(base + 0x80, "PE\0\0", 4), 0);
  EXPECT_EQ(memcmp(base + 0x2000, "mimg", 4), 0);
  // The boot option names disk 0, partition 1, so the image must claim to come from that
  // partition's handle.
  EXPECT_EQ(li->device_handle, emu::disk_handle(0, 1));
  // The boot path is given with slashes and must appear in the file path with the backslashes that
  // EFI uses.
  EXPECT_EQ(emu::device_path_text(li->file_path), "\\EFI\\BOOT\\BOOTIA32.EFI");
  EXPECT_EQ(li->system_table, emu::system_table());
  bool listed = false;
  for (auto &m : emu::memory_map())
    listed |= m.type == VESK_EFI_LOADER_CODE && m.start == reinterpret_cast<uintptr_t>(base);
  EXPECT_TRUE(listed);
  EXPECT_TRUE(emu::live_allocations().empty());  // the firmware's, not the kernel's

  // Breaks the PE signature in the file and runs setup again with the same options: the image must
  // be read afresh and refused, with a message that names the format.
  bytes[0x80] = 'X';
  f = fopen(pe.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  std::string err;
  EXPECT_FALSE(emu::setup(o, &err));
  EXPECT_NE(err.find("PE"), std::string::npos);
}

// ---- console ----

TEST_F(EmuTest, OutputStringTracksTheCursorAndWritesUtf8) {
  emu::options o;
  o.capture_output = true;
  start(o);
  auto *out = emu::system_table()->con_out;
  // Covers one-, two- and four-byte UTF-8: 0xd83d 0xde00 is a surrogate pair for U+1F600 and must
  // come out as a single character.
  vesk_efi_char16_t s[] = {'a', 0xe9, 0xd83d, 0xde00, '\r', '\n', 'b', 0};
  ASSERT_EQ(out->output_string(out, s), VESK_EFI_SUCCESS);
  EXPECT_EQ(emu::console_output(), "a\xc3\xa9\xf0\x9f\x98\x80\r\nb");
  EXPECT_EQ(out->mode->cursor_column, 1);
  EXPECT_EQ(out->mode->cursor_row, 1);
  // 80 characters and a terminator. From column 1, 79 of them fill columns 1 to 79 and the last
  // goes to column 0 of the next row, which leaves the cursor at column 1.
  std::vector<vesk_efi_char16_t> line(81, 'x');
  line[80] = 0;
  out->output_string(out, line.data());
  EXPECT_EQ(out->mode->cursor_column, 1);  // wrapped after column 79
  EXPECT_EQ(out->mode->cursor_row, 2);
  EXPECT_EQ(out->set_cursor_position(out, 80, 0), VESK_EFI_UNSUPPORTED);
  EXPECT_EQ(out->set_cursor_position(out, 79, 24), VESK_EFI_SUCCESS);
  EXPECT_EQ(out->mode->cursor_row, 24);
  vesk_efi_uintn_t c, r;
  EXPECT_EQ(out->query_mode(out, 0, &c, &r), VESK_EFI_SUCCESS);
  // Checks 80 columns and 25 rows in one comparison: 80 * 100 + 25.
  EXPECT_EQ(c * 100 + r, 8025u);
  vesk_efi_char16_t pair[] = {0xd83d, 0xde00, 0}, bmp[] = {0x2500, 0};
  // A surrogate pair is reported as not displayable even though output_string accepts it; a
  // box-drawing character in the basic plane passes.
  EXPECT_NE(out->test_string(out, pair), VESK_EFI_SUCCESS);
  EXPECT_EQ(out->test_string(out, bmp), VESK_EFI_SUCCESS);
}

TEST_F(EmuTest, KeysBecomeFirmwareKeystrokes) {
  emu::options o;
  o.has_keys = true;
  // The backslashes are doubled so that emu::unescape, not the C++ compiler, turns them into
  // bytes. The closing lone escape must become the Escape key although no further byte comes to
  // settle it.
  o.keys = emu::unescape("\\e[Ax\\e[3~\\e[6~\\eOP\\e[14~\\e[1;5D\\e[99~\\e[2~\\e[17~\\x7f\\b\\n\\e");
  start(o);
  auto *in = emu::system_table()->con_in;
  // Starts at a value the call can't return for one event, so the 0 below must have been written
  // by it.
  vesk_efi_uintn_t index = 7;
  vesk_efi_event_t ev = in->wait_for_key;
  ASSERT_EQ(bs()->wait_for_event(1, &ev, &index), VESK_EFI_SUCCESS);  // keys are waiting
  EXPECT_EQ(index, 0u);
  std::vector<std::pair<int, int>> got;
  vesk_efi_input_key k;
  // read_key_stroke must report an empty queue instead of blocking, which ends the loop. Waiting
  // for another event here would end the process once the scripted keys are used up.
  while (in->read_key_stroke(in, &k) == VESK_EFI_SUCCESS)
    got.push_back({k.scan_code, k.unicode_char});
  // Up, x, Delete, Page Down, F1, F4, ctrl-Left (modifier ignored), an
  // unknown key (dropped whole), Insert, F6, DEL as the firmware's serial
  // terminal reads it (Delete), backspace, Enter, Escape.
  std::vector<std::pair<int, int>> want = {{1, 0},    {0, 'x'},  {8, 0},    {0x0a, 0}, {0x0b, 0},
                                           {0x0e, 0}, {0x04, 0}, {0x07, 0}, {0x10, 0}, {8, 0},
                                           {0, 8},    {0, 13},   {0x17, 0}};
  EXPECT_EQ(got, want);
}

TEST_F(EmuTest, ConsoleControlMayBeAbsent) {
  vesk_efi_guid_t cc = VESK_EFI_CONSOLE_CONTROL_GUID;
  for (bool present : {true, false}) {
    emu::options o;
    o.console_control = present;
    // Ties two independent options together, so that two passes cover both states of each.
    o.query_mode_fails = !present;
    start(o);
    void *iface = nullptr;
    EXPECT_EQ(bs()->locate_protocol(&cc, nullptr, &iface) == VESK_EFI_SUCCESS, present);
    auto *out = emu::system_table()->con_out;
    vesk_efi_uintn_t c, r;
    EXPECT_EQ(out->query_mode(out, 0, &c, &r) == VESK_EFI_SUCCESS, present);
  }
}

// ---- runtime, exit ----

TEST_F(EmuTest, GetTimeFixedAndFailing) {
  emu::options o;
  o.time = emu::time_source::FIXED;
  o.fixed_time.year = 2030;
  o.fixed_time.minute = 59;
  start(o);
  vesk_efi_time t;
  ASSERT_EQ(emu::system_table()->runtime_services->get_time(&t, nullptr), VESK_EFI_SUCCESS);
  EXPECT_EQ(t.year, 2030);
  EXPECT_EQ(t.minute, 59);
  // The rest of t comes from a successful reading, so the month is what set_time must object to.
  t.month = 13;
  EXPECT_EQ(emu::system_table()->runtime_services->set_time(&t), VESK_EFI_INVALID_PARAMETER);
  // Deterministic: every reading advances virtual time by 1 ms, so a clock
  // made from GetTime alone moves; SetTime restarts it from the new value.
  o.deterministic = true;
  start(o);
  vesk_efi_runtime_services *rt = emu::system_table()->runtime_services;
  // One second before midnight on the last day of February in a year that isn't a leap year. The
  // 1000 readings of 1 ms below add that second, so the clock must carry through every field up to
  // the month and show 2031-03-01 00:00:00.
  vesk_efi_time set = {2031, 2, 28, 23, 59, 59, 0, 0, 0, 0, 0};
  ASSERT_EQ(rt->set_time(&set), VESK_EFI_SUCCESS);
  for (int i = 0; i < 1000; i++) rt->get_time(&t, nullptr);
  EXPECT_EQ(t.year * 10000 + t.month * 100 + t.day, 20310301);
  EXPECT_EQ(t.hour * 10000 + t.minute * 100 + t.second, 0);
  o.deterministic = false;
  o.get_time_fails = true;
  start(o);
  EXPECT_NE(emu::system_table()->runtime_services->get_time(&t, nullptr), VESK_EFI_SUCCESS);
}

TEST_F(EmuDeathTest, ExitAndResetEndTheProcess) {
  // Runs in the death test's child, where the simulated exit ends the process. A successful status
  // must give exit code 0, an error 1.
  auto run_exit = [](vesk_efi_status_t status) {
    emu::setup(emu::options(), nullptr);
    bs()->exit(emu::image_handle(), status, 0, nullptr);
  };
  EXPECT_EXIT(run_exit(VESK_EFI_SUCCESS), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_exit(VESK_EFI_LOAD_ERROR), ::testing::ExitedWithCode(1), "");
  // A shutdown ends with code 0 even though reset_system is given status 5.
  EXPECT_EXIT(
      {
        emu::setup(emu::options(), nullptr);
        emu::system_table()->runtime_services->reset_system(VESK_EFI_RESET_SHUTDOWN, 5, 0, nullptr);
      },
      ::testing::ExitedWithCode(0), "");
  // Waiting for a key when the scripted keys are used up ends the run.
  EXPECT_EXIT(
      {
        emu::options o;
        o.has_keys = true;
        o.keys = "a";
        emu::setup(o, nullptr);
        auto *in = emu::system_table()->con_in;
        vesk_efi_input_key k;
        vesk_efi_uintn_t index;
        vesk_efi_event_t ev = in->wait_for_key;
        if (bs()->wait_for_event(1, &ev, &index) != VESK_EFI_SUCCESS) _exit(5);
        if (in->read_key_stroke(in, &k) != VESK_EFI_SUCCESS || k.unicode_char != 'a') _exit(6);
        bs()->wait_for_event(1, &ev, &index);
        _exit(7);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- machine seam ----

TEST_F(EmuTest, DeterministicTimerAndCounters) {
  emu::options o;
  o.deterministic = true;
  // Takes the time-stamp counter bit out of cpuid, which is checked below, while vesk_emu_rdtsc
  // keeps returning virtual time.
  o.no_tsc = true;
  start(o);
  // The kernel's timer wait: gate off, program channel 2 (mode 0), gate on,
  // poll bit 5 of port 0x61.
  vesk_emu_port_out(0x61, 1, vesk_emu_port_in(0x61, 1) & ~3u);
  // 0xb0 selects channel 2, low byte then high byte, mode 0. The two writes of 0xff that follow
  // make the count 0xffff.
  vesk_emu_port_out(0x43, 1, 0xb0);
  vesk_emu_port_out(0x42, 1, 0xff);
  vesk_emu_port_out(0x42, 1, 0xff);
  uint64_t t0 = vesk_emu_rdtsc();
  EXPECT_EQ(vesk_emu_port_in(0x61, 1) & 0x20, 0u);  // not counting before the gate opens
  vesk_emu_port_out(0x61, 1, (vesk_emu_port_in(0x61, 1) & ~2u) | 1);
  // The limit turns an output bit that never rises into a failure instead of a hang. Fewer than 10
  // polls for 54.9 ms means that each must advance virtual time by more than 5 ms on average.
  int polls = 0;
  while (!(vesk_emu_port_in(0x61, 1) & 0x20) && polls < 1000000) polls++;
  uint64_t t1 = vesk_emu_rdtsc();
  EXPECT_LT(polls, 10);
  // 0xffff ticks of 1193182 Hz is 54.9 ms of virtual time (1 GHz counter).
  EXPECT_NEAR(static_cast<double>(t1 - t0), 54925000.0, 100000.0);
  uint32_t a, b, c, d;
  vesk_emu_cpuid(1, &a, &b, &c, &d);
  // Bit 4 of EDX in leaf 1 announces the time-stamp counter.
  EXPECT_EQ(d & 0x10, 0u);
  EXPECT_EQ(vesk_emu_cpuid_supported(), 1);
  // Bit 31 enables a configuration access; the remaining zeros select bus 0, device 0, function 0,
  // register 0.
  vesk_emu_port_out(0xcf8, 4, 0x80000000u);
  EXPECT_EQ(vesk_emu_port_in(0xcfc, 4), 0xffffffffu);  // no PCI device answers
  emu::system_table()->boot_services->stall(2000000);  // no real sleep
  // stall takes microseconds: 2000000 of them are 2 s, or 2000000000 ticks of the 1 GHz virtual
  // counter.
  EXPECT_GE(vesk_emu_rdtsc() - t1, 2000000000ull);
}

// The whole kernel on the simulated firmware, in a child process (the
// kernel's start-up takes over the heap and the terminals).
TEST_F(EmuDeathTest, CommandRunsOnceStartUpIsDone) {
  std::string img = make_disk(8, MBR_LAYOUT);
  // The body ends in _exit, so TearDown never runs in the child and the child has to remove its
  // scratch files itself. Exit code 3 tells a failed setup apart from the kernel's own status.
  auto run_with = [&](const char *command) {
    emu::options o;
    o.disks.push_back(hd(img));
    o.boot = {true, 0, 0, "/EFI/BOOT/BOOTIA32.EFI"};
    o.deterministic = true;
    o.capture_output = true;
    o.has_command = true;
    o.command = command;
    std::string err;
    if (!emu::setup(o, &err)) _exit(3);
    for (const std::string &f : m_files) unlink(f.c_str());  // the open disk stays readable
    int status = emu::run();
    // EXPECT_EXIT matches its pattern against the child's stderr, so the screen mode and the
    // captured console text are copied there.
    fprintf(stderr, "[screen %d]\n", emu::console_screen_mode());
    fputs(emu::console_output().c_str(), stderr);
    _exit(status);
  };
  // The prefix must follow from the boot option: disk 0 without a partition gives (hd0), and the
  // directory of the boot file gives /EFI/BOOT.
  EXPECT_EXIT(run_with("set"), ::testing::ExitedWithCode(0),
              "\\[screen 0\\].*prefix=\\(hd0\\)/EFI/BOOT");
  EXPECT_EXIT(run_with("insmod no_such_module"), ::testing::ExitedWithCode(1), "error: ");
}

// ---- options ----

TEST(EmuOptions, CommandLine) {
  const char *argv[] = {
      "vesk-emu",        "--disk",  "a.img",   "--cdrom",        "b.iso",          "--snapshot",
      "--bad-sectors",   "0:5-7,9", "--boot",  "0,2:/efi/x.efi", "--desc-size",    "64",
      "--deterministic", "-c",      "echo hi", "--keys",         "a\\tb\\x41\\101"};
  emu::options o;
  bool help;
  std::string err;
  ASSERT_TRUE(emu::parse_args(VESK_ARRAY_SIZE(argv), const_cast<char **>(argv), &o, &help, &err))
      << err;
  ASSERT_EQ(o.disks.size(), 2u);
  EXPECT_EQ(o.disks[0].mode, emu::disk_mode::SNAPSHOT);
  EXPECT_EQ(o.disks[1].kind, emu::disk_kind::CDROM);
  // "5-7,9" gives two ranges; the single sector 9 becomes a range of its own.
  ASSERT_EQ(o.disks[0].bad.size(), 2u);
  EXPECT_EQ(o.disks[0].bad[0].last, 7u);
  EXPECT_EQ(o.disks[0].bad[1].first, 9u);
  EXPECT_TRUE(o.boot.set);
  EXPECT_EQ(o.boot.partition, 2u);
  EXPECT_EQ(o.boot.path, "/efi/x.efi");
  EXPECT_EQ(o.descriptor_size, 64u);
  EXPECT_TRUE(o.deterministic);
  EXPECT_EQ(o.command, "echo hi");
  // The hexadecimal \x41 and the octal \101 both stand for A.
  EXPECT_EQ(o.keys, "a\tbAA");

  const char *bad[][3] = {{"vesk-emu", "--bad-sectors", "0:1-2"},  // no disk 0
                          {"vesk-emu", "--desc-size", "36"},
                          {"vesk-emu", "--boot", "x"},
                          {"vesk-emu", "--frobnicate", ""}};
  for (auto &b : bad) {
    emu::options x;
    // An empty third string marks a case without a value, which is passed with an argument count
    // of 2. Fresh options in each round keep one failure from affecting the next.
    EXPECT_FALSE(emu::parse_args(b[2][0] ? 3 : 2, const_cast<char **>(b), &x, &help, &err)) << b[1];
  }
  EXPECT_NE(emu::usage("vesk-emu").find("--memmap"), std::string::npos);
}

TEST(EmuOptions, MemoryMapScript) {
  std::vector<emu::mem_range> m;
  std::string err;
  // Covers a type by name and by number, decimal and hexadecimal numbers, comments on their own
  // line and after an entry, and a blank line.
  ASSERT_TRUE(
      emu::parse_memmap("# test\nconventional 0x100000 256\n0 0x200000 0x10 # rom\n\n", &m, &err))
      << err;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type, 7u);
  EXPECT_EQ(m[0].pages, 256u);
  EXPECT_EQ(m[1].start, 0x200000u);
  // The page count is missing here; the next script has all three fields but an unknown type name.
  EXPECT_FALSE(emu::parse_memmap("conventional 0x100000\n", &m, &err));
  EXPECT_FALSE(emu::parse_memmap("bogus 0 1\n", &m, &err));
  emu::options o;
  // The first range runs to 0x200000, so the second starts inside it. The map is set directly
  // without parse_memmap, so setup itself has to refuse the overlap.
  o.memmap = {{7, 0x100000, 0x100}, {7, 0x180000, 0x10}};  // overlapping
  EXPECT_FALSE(emu::setup(o, &err));
}

}  // namespace
