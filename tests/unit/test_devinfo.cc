// The device lines of module normal (vesk_normal_print_device_info), for
// the cases the filesystem tests cannot reach: a disk that cannot be
// opened, one without a filesystem, one with only a partition table.
#include <string.h>
#include <vesk/normal.h>

#include "harness.h"
#include "memdisk.h"

namespace {

TEST(DeviceInfo, LinesWithoutAFilesystem) {
  harness::use_capture_terminal();
  harness::clear_errors();
  ASSERT_TRUE(memdisk::load_module("normal"));
  ASSERT_TRUE(memdisk::load_module("pc"));
  auto info = harness::module_fn<decltype(vesk_normal_print_device_info)>(
      "vesk_normal_print_device_info");
  memdisk::scoped_driver driver;
  driver.add("plain0", 64).fail_open = false;
  driver.add("broken0", 64).fail_open = true;
  // A PC table with one partition (sectors 8 to 39) holding no filesystem.
  std::vector<uint8_t> mbr(64 * 512, 0);
  const uint8_t entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 8, 0, 0, 0, 32, 0, 0, 0};
  memcpy(&mbr[446], entry, sizeof entry);
  mbr[510] = 0x55;
  mbr[511] = 0xaa;
  driver.add_bytes("table0", mbr);

  struct {
    const char *name, *line;
  } cases[] = {
      {"broken0", "Device broken0: Filesystem cannot be accessed\n"},
      {"plain0", "Device plain0: Unknown filesystem\n"},
      {"table0", "Device table0: Partition table\n"},
      // The capture terminal has a cursor, so the tab becomes spaces.
      {"table0,1", "        Partition table0,1: Unknown filesystem\n"},
      {"table0,2", "        Partition table0,2: Filesystem cannot be accessed\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    harness::clear_output();
    info(c.name);
    EXPECT_EQ(harness::output(), c.line);
    harness::clear_errors();
  }
}

}  // namespace
