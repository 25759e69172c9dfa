// Module normal: the logical lines of text files, the menu model with its
// variables and the booting of entries through the fallback chain, and the
// colour and pager variables. Runs of whole configurations are in
// tests/script/.
#include <string.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/getline.h>
#include <vesk/loader.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using strings = std::vector<std::string>;

// Every logical line of TEXT.
strings lines_of(const std::string &text) {
  // Looked up by name because the function lives in a loaded module, not in the test binary. The
  // fixture's link_module call must have run first.
  auto getline = harness::module_fn<decltype(vesk_getline_bytes)>("vesk_getline_bytes");
  size_t pos = 0;
  auto next = [&](char *c) {
    // The end is judged by size, not by a NUL byte, so a NUL inside the text reaches the line
    // reader like any other character. Returning 0 means no more input, 1 means a character was
    // stored.
    if (pos == text.size()) return 0;
    *c = text[pos++];
    return 1;
  };
  strings out;
  // A null result ends the text. Each line is a heap block that belongs to the caller, and the
  // copy into the vector stops at the first NUL, which is why "ab\0cd" is seen as "ab".
  while (char *line = getline(next)) {
    out.push_back(line);
    vesk_free(line);
  }
  return out;
}

// Base fixture that balances the heap: a test must end with exactly as many allocated blocks as it
// began with, so a leaked line, entry or variable fails the test that caused it.
class NormalTest : public ::testing::Test {
 protected:
  // Runs before the first SetUp of a suite, so blocks taken by linking the module never enter the
  // per-test count. The derived menu fixtures inherit it.
  static void SetUpTestSuite() { harness::link_module("normal"); }
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    // Counted last, so that blocks taken or dropped by resetting the terminal and the errors do
    // not upset the balance.
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override { EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks); }
  size_t m_blocks = 0;
};

TEST_F(NormalTest, LogicalLines) {
  // A joining backslash turns into a blank and the newline goes: "a \", newline, "b" gives "a",
  // two blanks, "b". When that blank comes first, as with a lone backslash line, it is dropped as
  // a leading one. The NUL case passes its length, 9, because a plain C string would end at the
  // NUL.
  struct {
    const char *name;
    std::string text;
    strings want;
  } cases[] = {
      {"LF and CR LF read alike", "a b\r\nc\n", {"a b", "c"}},
      {"a tab becomes a space", "a\tb\n", {"a b"}},
      {"the last line needs no newline", "a\nb", {"a", "b"}},
      {"leading blanks and empty lines vanish, trailing ones stay", "\n  \n\t a  \n\n", {"a  "}},
      {"backslash-newline joins, the backslash overwritten", "echo a \\\nb\n", {"echo a  b"}},
      {"joined under CR LF as well", "echo a\\\r\nb\r\n", {"echo a b"}},
      {"a lone backslash line joins into nothing", "\\\nx\n", {"x"}},
      {"the last backslash before the newline counts", "a\\\\\nb\n", {"a\\ b"}},
      {"a backslash elsewhere stays", "a\\b\n", {"a\\b"}},
      {"only blanks: no line", " \n\t\r\n", {}},
      {"an empty text: no line", "", {}},
      {"a NUL ends the string of its line", std::string("ab\0cd\nef\n", 9), {"ab", "ef"}},
  };
  for (const auto &c : cases) EXPECT_EQ(lines_of(c.text), c.want) << c.name;

  // Lines far longer than the first buffer grow it.
  std::string big(5000, 'x');
  // The second copy has no newline, so a grown buffer is also tried at the end of the text.
  EXPECT_EQ(lines_of(big + "\n" + big), (strings{big, big}));
}

// A menu in the data slot of a context of the test's own.
class MenuTest : public NormalTest {
 protected:
  void SetUp() override {
    // The base goes first so its block count is taken before the context and the menu exist;
    // TearDown then has to release both.
    NormalTest::SetUp();
    ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
    // Zeroed memory is a valid empty menu here: size 0 and a null entry_list.
    m_menu = static_cast<vesk_menu *>(vesk_zalloc(sizeof(vesk_menu)));
    ASSERT_EQ(vesk_env_set_data_slot("menu", m_menu), VESK_ERR_NONE);
  }
  void TearDown() override {
    // The menu is freed through m_menu and its slot is cleared next, while the context still
    // stands. The base TearDown comes last because it compares the block counts.
    fn<decltype(vesk_menu_free)>("vesk_menu_free")(m_menu);
    vesk_env_unset_data_slot("menu");
    EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
    harness::clear_errors();
    NormalTest::TearDown();
  }
  template <typename F> static F *fn(const char *name) { return harness::module_fn<F>(name); }

  // Adds an entry to whatever menu is in the "menu" slot; no menu is passed. The pointers in argv
  // refer to the strings in args, which live until the call returns, and argv has no closing null,
  // so the count alone bounds it.
  vesk_err_t add(strings args, const char *source = "") {
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    return fn<decltype(vesk_menu_addentry)>("vesk_menu_addentry")(static_cast<int>(argv.size()),
                                                                 argv.data(), source);
  }
  strings titles() {
    strings t;
    for (vesk_menu_entry *e = m_menu->entry_list; e; e = e->next) t.push_back(e->title);
    return t;
  }
  vesk_menu *m_menu = nullptr;
};

TEST_F(MenuTest, EntriesKeepTitleClassesAndSource) {
  // Options may stand on either side of the title; the one word that is neither an option nor a
  // class value is the title.
  ASSERT_EQ(add({"--class", "linux", "Linux", "--class", "os"}, "linux /vmlinuz\ninitrd /i"),
            VESK_ERR_NONE);
  ASSERT_EQ(add({"Second"}), VESK_ERR_NONE);
  EXPECT_EQ(m_menu->size, 2);
  EXPECT_EQ(titles(), (strings{"Linux", "Second"}));
  vesk_menu_entry *e = m_menu->entry_list;
  EXPECT_STREQ(e->sourcecode, "linux /vmlinuz\ninitrd /i");
  // An empty first node, then the classes in the order given.
  strings classes;
  ASSERT_NE(e->classes, nullptr);
  EXPECT_EQ(e->classes->name, nullptr);
  for (vesk_menu_entry_class *c = e->classes->next; c; c = c->next) classes.push_back(c->name);
  EXPECT_EQ(classes, (strings{"linux", "os"}));

  auto get = fn<decltype(vesk_menu_get_entry)>("vesk_menu_get_entry");
  // A negative index gives the first entry, while an index past the end gives null. With two
  // entries, 2 is already past the end.
  EXPECT_EQ(get(m_menu, -3), m_menu->entry_list);
  EXPECT_EQ(get(m_menu, 1), m_menu->entry_list->next);
  EXPECT_EQ(get(m_menu, 2), nullptr);
}

TEST_F(MenuTest, BadEntriesLeaveTheMenuAsItWas) {
  // Taken with the empty menu in place, so each refused entry must free all it had built, such as
  // the title "A" when "--class" then lacks its value.
  size_t before = harness::heap_allocated_blocks();
  struct {
    strings args;
    const char *message;
  } cases[] = {
      {{"A", "--foo"}, "invalid argument for menuentry: --foo"},
      {{"A", "--class"}, "invalid argument for menuentry: --class"},
      {{"A", "B"}, "too many titles for menuentry: B"},
      {{"--class", "x"}, "menuentry is missing title"},
      {{}, "menuentry is missing title"},
  };
  for (const auto &c : cases) {
    harness::clear_errors();
    EXPECT_EQ(add(c.args, "echo"), VESK_ERR_MENU) << c.message;
    EXPECT_STREQ(vesk_errmsg, c.message);
    EXPECT_EQ(m_menu->size, 0);
    EXPECT_EQ(harness::heap_allocated_blocks(), before) << c.message;
  }
  // Clearing the slot does not free the menu: the fixture still holds m_menu. The slot is filled
  // again below so TearDown finds what SetUp left.
  vesk_env_unset_data_slot("menu");
  harness::clear_errors();
  EXPECT_EQ(add({"A"}), VESK_ERR_MENU);
  EXPECT_STREQ(vesk_errmsg, "no menu context");
  ASSERT_EQ(vesk_env_set_data_slot("menu", m_menu), VESK_ERR_NONE);
}

TEST_F(MenuTest, DefaultByNumberOrTitle) {
  for (const char *t : {"Debian", "Windows", "Rescue 2"}) ASSERT_EQ(add({t}), VESK_ERR_NONE);
  auto get_default = fn<decltype(vesk_menu_get_default)>("vesk_menu_get_default");
  EXPECT_EQ(get_default(m_menu), 0);  // unset
  // Numbers count from 0, so with three entries "3" is out of range and falls back to 0. Text is
  // compared with the titles, and case matters: "Windows" gives 1 but "windows" gives 0.
  struct {
    const char *value;
    int want;
  } cases[] = {
      {"1", 1}, {"0x2", 2}, {"3", 0}, {"-1", 0}, {"x", 0},
      {"Windows", 1}, {"Rescue 2", 2}, {"windows", 0}, {"", 0},
  };
  // Raised once, before the loop, so it has to outlast every lookup, including values such as "x"
  // that are not numbers.
  vesk_error(VESK_ERR_BAD_FS, "pending");
  for (const auto &c : cases) {
    ASSERT_EQ(vesk_env_set("default", c.value), VESK_ERR_NONE);
    EXPECT_EQ(get_default(m_menu), c.want) << c.value;
  }
  // Reading the number keeps an error that was pending.
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FS);
  EXPECT_STREQ(vesk_errmsg, "pending");
}

TEST_F(MenuTest, Timeout) {
  auto get = fn<decltype(vesk_menu_get_timeout)>("vesk_menu_get_timeout");
  auto set = fn<decltype(vesk_menu_set_timeout)>("vesk_menu_set_timeout");
  // With no variable set, -1 stands for no timeout.
  EXPECT_EQ(get(), -1);
  vesk_env_set("timeout", "5");
  EXPECT_EQ(get(), 5);
  set(0);
  // Zero is not written, so the variable keeps "5"; the 3 set next does replace it.
  EXPECT_STREQ(vesk_env_get("timeout"), "5");
  set(3);
  EXPECT_STREQ(vesk_env_get("timeout"), "3");
  vesk_error(VESK_ERR_BAD_FS, "pending");
  vesk_env_set("timeout", "abc");
  // Text that is not a number reads as -1 and also removes the variable, and the error pending
  // from before must come through unchanged.
  EXPECT_EQ(get(), -1);
  EXPECT_EQ(vesk_env_get("timeout"), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FS);
}

// Entries run through a parser of the test's own: "load" sets a loader whose
// boot is refused, "fail" fails, every line is logged.
strings ran;
// Kept at file level because test_parse_line is a plain function and cannot reach the fixture.
// MenuRunTest::SetUp fills both before an entry runs.
decltype(&vesk_loader_set) loader_set;  // of module boot
decltype(&vesk_loader_unset) loader_unset;
vesk_err_t refuse_boot() {
  ran.push_back("boot");
  return vesk_error(VESK_ERR_BAD_OS, "boot refused");
}
// Returns vesk_errno, not a status of its own, so an error already pending also counts as a
// failure of the line.
vesk_err_t test_parse_line(char *line, vesk_reader_getline_t) {
  ran.push_back(line);
  if (strcmp(line, "load") == 0) loader_set(refuse_boot, nullptr, 0);
  if (strcmp(line, "fail") == 0) vesk_error(VESK_ERR_BAD_FILENAME, "script failed");
  return vesk_errno;
}
vesk_parser test_parser = {nullptr, "test", nullptr, nullptr, test_parse_line};

strings reports;
void on_booting(vesk_menu_entry *e, void *) { reports.push_back("booting " + std::string(e->title)); }
void on_fallback(vesk_menu_entry *e, void *) { reports.push_back("fallback " + std::string(e->title)); }
// "-" marks a failure reported with no error pending, as when an entry runs cleanly but there is
// no system to boot.
void on_failure(void *) {
  reports.push_back(std::string("failure ") + (vesk_errno ? vesk_errmsg : "-"));
}
const vesk_menu_execute_callback callback = {on_booting, on_fallback, on_failure};

class MenuRunTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    // The test parser is put straight into cur_handler without being registered, so the old
    // pointer must be kept and written back in TearDown.
    m_saved = vesk_parser_class.cur_handler;
    vesk_parser_class.cur_handler = reinterpret_cast<vesk_handler *>(&test_parser);
    ran.clear();
    reports.clear();
    loader_set = fn<decltype(vesk_loader_set)>("vesk_loader_set");
    loader_unset = fn<decltype(vesk_loader_unset)>("vesk_loader_unset");
    // A loader left set would be booted by any script that succeeds, so every test starts without
    // one.
    loader_unset();
    // E0 and E3 load a system whose boot is refused, E1 fails in its script, and E2 succeeds
    // without loading anything.
    ASSERT_EQ(add({"E0"}, "e0\nload"), VESK_ERR_NONE);
    ASSERT_EQ(add({"E1"}, "e1\nfail"), VESK_ERR_NONE);
    ASSERT_EQ(add({"E2"}, "e2"), VESK_ERR_NONE);
    ASSERT_EQ(add({"E3"}, "e3\nload"), VESK_ERR_NONE);
  }
  void TearDown() override {
    loader_unset();
    vesk_parser_class.cur_handler = m_saved;
    MenuTest::TearDown();
  }
  void boot(int n, const char *fallback) {
    if (fallback) vesk_env_set("fallback", fallback);
    auto get = fn<decltype(vesk_menu_get_entry)>("vesk_menu_get_entry");
    fn<decltype(vesk_menu_execute_with_fallback)>("vesk_menu_execute_with_fallback")(
        m_menu, get(m_menu, n), &callback, nullptr);
  }
  vesk_handler *m_saved = nullptr;
};

TEST_F(MenuRunTest, EntryBootsWhatItLoadedAndNotAfterAFailure) {
  auto run = fn<decltype(vesk_menu_execute_entry)>("vesk_menu_execute_entry");
  // No "boot" in the script: it is run because a system was loaded.
  EXPECT_EQ(run(m_menu->entry_list), VESK_ERR_BAD_OS);
  // "boot" in this log comes from refuse_boot, so it shows that the loader was really called, and
  // after the script's last line.
  EXPECT_EQ(ran, (strings{"e0", "load", "boot"}));
  // The loader stays set, but a failing script does not boot it.
  harness::clear_errors();
  // Only the log is cleared. The loader from E0 is still set, so a boot after the failing script
  // would show up as a third item.
  ran.clear();
  EXPECT_EQ(run(m_menu->entry_list->next), VESK_ERR_BAD_FILENAME);
  EXPECT_EQ(ran, (strings{"e1", "fail"}));
  // The stored source survives its run.
  EXPECT_STREQ(m_menu->entry_list->sourcecode, "e0\nload");
}

TEST_F(MenuRunTest, FallbackChains) {
  struct {
    const char *fallback;
    int first;
    strings reports;
  } cases[] = {
      {nullptr, 1, {"booting E1", "failure script failed"}},
      // E2 succeeds, so the system E0 loaded is booted once more.
      {"1 2", 0, {"booting E0", "fallback E1", "fallback E2", "failure boot refused"}},
      {"0x3", 1, {"booting E1", "fallback E3", "failure boot refused"}},
      {"x", 1, {"booting E1", "failure script failed"}},
      // Numbers with no entry are passed over; the chain goes on.
      {"9 2", 1, {"booting E1", "fallback E2", "failure -"}},
  };
  for (const auto &c : cases) {
    harness::clear_errors();
    reports.clear();
    // Without this the last case would boot the system loaded by E3 in an earlier case, and report
    // "boot refused" where "-" is expected.
    loader_unset();
    // For "1 2" from E0: the boot of E0 is refused, E1 fails in its script, E2 runs cleanly and so
    // boots E0's loader, which is refused again. The failure callback comes once, after the chain
    // is spent.
    boot(c.first, c.fallback);
    EXPECT_EQ(reports, c.reports) << (c.fallback ? c.fallback : "(unset)");
    // The chain uses the variable up.
    EXPECT_EQ(vesk_env_get("fallback"), nullptr) << (c.fallback ? c.fallback : "(unset)");
  }
  // Each failed boot's error is printed before the next entry runs.
  EXPECT_NE(harness::output().find("error: boot refused\n"), std::string::npos);
}

TEST_F(NormalTest, ColourPairs) {
  auto parse = harness::module_fn<decltype(vesk_parse_color_name_pair)>(
      "vesk_parse_color_name_pair");
  // The background is in the high four bits, the foreground in the low four: red (4) on blue (1)
  // is 0x14. 0x55 is the value set before parsing, so seeing it again means nothing was written.
  // With both names wrong only the foreground is reported.
  struct {
    const char *text;
    uint8_t want;
    const char *warning;
  } cases[] = {
      {"red/blue", 0x14, nullptr},
      {"light-gray/black", 0x07, nullptr},
      {"white/light-magenta", 0xdf, nullptr},
      {"red", 0x55, "Warning: syntax error (missing slash) in `red'\n"},
      {"rot/blue", 0x55, "Warning: invalid foreground color `rot'\n"},
      {"rot/blau", 0x55, "Warning: invalid foreground color `rot'\n"},
      {"red/blau", 0x55, "Warning: invalid background color `blau'\n"},
      {"", 0x55, nullptr},
  };
  for (const auto &c : cases) {
    harness::clear_output();
    // A warning waits for a key, which would never come without this one. It also tells whether
    // the wait took place: none is left after a warning, one is left otherwise.
    harness::push_key(' ');
    uint8_t colour = 0x55;
    parse(&colour, c.text);
    EXPECT_EQ(colour, c.want) << c.text;
    if (c.warning) {
      EXPECT_EQ(harness::output(),
                std::string(c.warning) + "\nPress any key to continue...\n")
          << c.text;
      EXPECT_EQ(harness::pending_keys(), 0u) << c.text;
    } else {
      EXPECT_EQ(harness::output(), "") << c.text;
      EXPECT_EQ(harness::pending_keys(), 1u) << c.text;
      // Drops the unread key, or the next warning case would still find one pending.
      harness::use_capture_terminal();
    }
  }
}

// Whether printing a screenful stops at "--MORE--".
bool pages() {
  harness::use_capture_terminal();
  // Answers the "--MORE--" prompt, so the loop below can finish when the pager is on.
  harness::push_key(' ');
  for (int i = 0; i < 30; i++) vesk_printf("line\n");
  bool stopped = harness::output().find("--MORE--") != std::string::npos;
  // Discards the output, and the key if no prompt took it, before the next step.
  harness::use_capture_terminal();
  return stopped;
}

TEST_F(NormalTest, PagerFollowsItsValue) {
  // Only "1" turns the pager on. "yes" is stored as given but turns it off, and a repeated "1"
  // changes nothing. The last step leaves the pager off for later tests.
  struct {
    const char *value;
    bool on;
  } steps[] = {
      {"0", false}, {"1", true}, {"1", true}, {"yes", false}, {"1", true}, {"0", false},
  };
  for (const auto &s : steps) {
    ASSERT_EQ(vesk_env_set("pager", s.value), VESK_ERR_NONE);
    EXPECT_STREQ(vesk_env_get("pager"), s.value);
    EXPECT_EQ(pages(), s.on) << s.value;
  }
}

}  // namespace
