// search over memory disks named as the firmware driver names them: floppy
// drives left alone with --no-floppy, and a device that fails to read
// never ends the walk.
#include <vesk/command.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/err.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

// A 1 MiB FAT12 volume labelled LABEL, UUID 1234-5678, holding /marker.txt.
std::vector<uint8_t> fat_image(const std::string &label) {
  // Both scratch files share this base name: the image itself and the text file that mcopy puts on
  // the volume as /marker.txt.
  const std::string img = memdisk::temp_path("search") + ".img";
  std::string log;
  EXPECT_TRUE(memdisk::run("truncate -s 1M '" + img + "' && mkfs.vfat -i 12345678 -n " + label + " '" + img +
                               "' >/dev/null && echo x > '" + img + ".txt' && MTOOLS_SKIP_CHECK=1 "
                               "mcopy -i '" + img + "' '" + img + ".txt' ::/marker.txt",
                           &log))
      << log;
  // The volume is held in memory from here on, so both scratch files can go before the bytes are
  // returned.
  std::vector<uint8_t> bytes = harness::read_file(img);
  remove(img.c_str());
  remove((img + ".txt").c_str());
  return bytes;
}

// The suite builds one image and each test starts with four disks made from it, so a label, UUID
// or file search matches on all of them and only the device names tell the results apart.
class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A module that fails to load returns from here at once, leaving the shared image empty.
    for (const char *m : {"fshelp", "fat", "extcmd", "search"}) ASSERT_TRUE(memdisk::load_module(m));
    s_image = fat_image("SAME");
  }
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    for (const char *name : {"fd0", "hd0", "hd1", "cd0"}) m_driver.add_bytes(name, s_image, false);
    // Counted after the disks are added, so the check in TearDown compares against a driver that
    // is already set up.
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    // The variable set by --set and the cached disk data are dropped before the heap count is
    // compared, so that neither is taken for a leak.
    vesk_env_unset("found");
    harness::clear_errors();
    vesk_disk_cache_invalidate_all();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
  }

  // WORDS are the arguments without the command name. argv points into the strings of this
  // by-value copy, which live until the call returns; the closing null is not counted in argc.
  vesk_err_t search(std::vector<std::string> words) {
    harness::clear_output();
    vesk_command *cmd = vesk_command_find("search");
    EXPECT_NE(cmd, nullptr);
    if (!cmd) return VESK_ERR_UNKNOWN_COMMAND;
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return cmd->func(cmd, static_cast<int>(words.size()), argv.data());
  }


  static std::vector<uint8_t> s_image;
  memdisk::scoped_driver m_driver;
  size_t m_blocks = 0;
};

std::vector<uint8_t> SearchTest::s_image;

// The device walk still names floppy drives; they are just never read.
TEST_F(SearchTest, NoFloppyLeavesFloppyDrivesAlone) {
  // Without the option fd0 is listed too, which shows that its absence below comes from the option
  // and not from the image.
  EXPECT_EQ(search({"-l", "SAME"}), VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_EQ(harness::output(), " fd0 hd0 hd1 cd0");

  // The search above was free to read fd0, so the disks are made anew before reads are checked.
  // The two references are used after further add_bytes calls, so the driver must not move its
  // disks.
  m_driver.clear();
  memdisk::disk &fd0 = m_driver.add_bytes("fd0", s_image, false);
  memdisk::disk &fd1 = m_driver.add_bytes("fd1", s_image, false);
  for (const char *name : {"hd0", "cd0"}) m_driver.add_bytes(name, s_image, false);
  // The option is tried in its long and short form, and both before and after the search words.
  const std::vector<std::vector<std::string>> searches = {
      {"--no-floppy", "-f", "/marker.txt"}, {"-n", "-l", "SAME"}, {"-u", "1234-5678", "-n"}};
  for (const auto &words : searches) {
    SCOPED_TRACE(words[1]);
    EXPECT_EQ(search(words), VESK_ERR_NONE) << vesk_errmsg;
    EXPECT_EQ(harness::output(), " hd0 cd0");
  }
  EXPECT_EQ(search({"-n", "--set=found", "-l", "SAME"}), VESK_ERR_NONE);
  EXPECT_STREQ(vesk_env_get("found"), "hd0");
  // The output alone would not show a floppy drive that was read and then left out; the read
  // records cover all four searches.
  EXPECT_TRUE(fd0.reads.empty());
  EXPECT_TRUE(fd1.reads.empty());
}

TEST_F(SearchTest, FailingDevicesDoNotEndTheWalk) {
  m_driver.clear();
  // hd2 comes after a disk that fails on reading and one that fails on opening, so it is found
  // only if the walk gets past both. The searches must still return no error.
  m_driver.add_bytes("hd0", s_image, false).bad = {{0, 7}};  // its boot sector cannot be read
  m_driver.add_bytes("hd1", s_image, false).fail_open = true;
  m_driver.add_bytes("hd2", s_image, false);
  const std::vector<std::vector<std::string>> searches = {
      {"-l", "SAME"}, {"-u", "1234-5678"}, {"-f", "/marker.txt"}};
  for (const auto &words : searches) {
    SCOPED_TRACE(words[0]);
    EXPECT_EQ(search(words), VESK_ERR_NONE) << vesk_errmsg;
    EXPECT_EQ(harness::output(), " hd2");
  }
}

}  // namespace
