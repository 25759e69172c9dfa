// Module normal's line editor, called directly: the modes the reader does
// not use (basic keys only, a masking echo character, initial text), what
// Escape leaves alone, and resizing the history. The reader's use of it is
// tested on the simulator's screen in tests/emu/test_cmdline.py.
#include <vesk/normal.h>

#include <string>

#include "harness.h"

namespace {

class CmdlineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness::link_module("normal"); }
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    reset_history();
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    reset_history();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
  }
  static void reset_history() {
    auto set = harness::module_fn<decltype(vesk_set_history)>("vesk_set_history");
    set(0);
    set(50);
  }
  // KEYS typed into the editor, which starts with INITIAL; the result and
  // the line (or "<escape>").
  static std::string edit(const std::string &keys, const char *initial = "", int echo = 0,
                          int readline = 1, unsigned max_len = 64) {
    auto get = harness::module_fn<decltype(vesk_cmdline_get)>("vesk_cmdline_get");
    std::string buf(initial);
    buf.resize(max_len, '\0');
    harness::push_keys(keys);
    int r = get("> ", buf.data(), max_len, echo, readline);
    EXPECT_EQ(harness::pending_keys(), 0u) << keys;
    return r ? std::string(buf.c_str()) : "<escape>";
  }
  size_t m_blocks = 0;
};

TEST_F(CmdlineTest, BasicKeysOnlyWithoutReadline) {
  // Ctrl-a, the arrows' codes, TAB, Ctrl-k: nothing; Backspace and Ctrl-d work.
  EXPECT_EQ(edit("ab\x01X\x02\x09\x0bY\n", "", 0, 0), "abXY");
  EXPECT_EQ(edit("abc\x08\n", "", 0, 0), "ab");
  EXPECT_EQ(edit("abc\x1b", "", 0, 0), "<escape>");
}

TEST_F(CmdlineTest, EchoCharacterMasksAndKeepsLeadingBlanks) {
  harness::clear_output();
  EXPECT_EQ(edit("  pw\r", "", '*'), "  pw");
  EXPECT_NE(harness::output().find("> ****"), std::string::npos) << harness::output();
  EXPECT_EQ(harness::output().find("pw"), std::string::npos);
  EXPECT_EQ(edit("  pw\r"), "pw");
}

TEST_F(CmdlineTest, InitialTextAndItsLimit) {
  EXPECT_EQ(edit("d\n", "abc"), "abcd");
  EXPECT_EQ(edit("\x01X\n", "abc"), "Xabc");
  // The line holds MAX_LEN - 1 characters, keys and initial text alike.
  EXPECT_EQ(edit("12345\n", "ab", 0, 1, 6), "ab123");
  EXPECT_EQ(edit("x\n", "abcdefgh", 0, 1, 6), "abcde");
}

TEST_F(CmdlineTest, EscapeLeavesTheBufferAsItWas) {
  auto get = harness::module_fn<decltype(vesk_cmdline_get)>("vesk_cmdline_get");
  char buf[16] = "kept";
  harness::push_keys("\x01\x04new\x1b");
  EXPECT_EQ(get("> ", buf, sizeof buf, 0, 1), 0);
  EXPECT_STREQ(buf, "kept");
}

TEST_F(CmdlineTest, ShrinkingTheHistoryKeepsTheNewestLines) {
  for (const char *l : {"a", "b", "c", "d", "e"}) EXPECT_EQ(edit(std::string(l) + "\n"), l);
  // Lines now: "" (being edited next), e, d, c, b, a; three are kept.
  harness::module_fn<decltype(vesk_set_history)>("vesk_set_history")(3);
  EXPECT_EQ(edit("\x10\n"), "e");
  // After that line: "", e, e (the oldest, d, dropped for the new one).
  EXPECT_EQ(edit("\x10\x10\x10\n"), "e");
  harness::module_fn<decltype(vesk_set_history)>("vesk_set_history")(1);
  // One line, the one being edited: Up cannot move, and the line becomes
  // that history line again, the typed "x" lost.
  EXPECT_EQ(edit("x\x10\n"), "");
  harness::module_fn<decltype(vesk_set_history)>("vesk_set_history")(0);
  EXPECT_EQ(edit("y\x10\x0e\n"), "y");  // no history at all
}

}  // namespace
