// Module bls: the entry file format (every key, comments, damage), the
// commands an entry becomes and that they read back exactly through the
// configuration language, the version order (checked against
// `systemd-analyze compare-versions', which gave these results), the glob
// of loader.conf and the menu order. The command on real disks is
// tests/emu/test_bls.py and tests/script/cases/bls.txt.
#include <string.h>
#include <vesk/bls.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/parser.h>
#include <vesk/term.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using strings = std::vector<std::string>;

// Pointers into the loaded module, typed from the header's own declarations so that a changed
// signature stops the build. They are null until SetUpTestSuite has linked the module and looked
// each one up.
struct bls_api {
  decltype(&vesk_bls_entry_parse) parse;
  decltype(&vesk_bls_entry_free) free;
  decltype(&vesk_bls_entry_compare) compare;
  decltype(&vesk_bls_version_compare) version_compare;
  decltype(&vesk_bls_glob_match) glob;
  decltype(&vesk_bls_each_line) each_line;
};
bls_api bls;

// What the commands of an entry are called with.
strings called;
// Joins the command's name and its arguments with `|', so that a blank inside one argument can be
// told from the gap between two: a kernel path with a blank and the option ro give
// "linux|(hd0,1)/my kernel|ro". argv[0] is the first argument here, not the command's name.
// Returning no error lets the script go on to its next line.
vesk_err_t record(vesk_command *cmd, int argc, char **argv) {
  std::string line = cmd->name;
  for (int i = 0; i < argc; i++) line += std::string("|") + argv[i];
  called.push_back(line);
  return VESK_ERR_NONE;
}

// The modules are linked once for the suite; each test then has its own entries and its own heap
// balance. Entries made through the fixture's parse belong to the fixture, so a test must not free
// them itself.
class BlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    harness::use_capture_terminal();
    harness::link_module("bls");
    // Needed by run() below, which looks up vesk_sh_parser, the handler that executes the scripts.
    harness::link_module("sh");
    // The type and the quoted name are given separately in each of these lookups, so a renamed
    // function has to be changed in both places.
    bls.parse = harness::module_fn<decltype(vesk_bls_entry_parse)>("vesk_bls_entry_parse");
    bls.free = harness::module_fn<decltype(vesk_bls_entry_free)>("vesk_bls_entry_free");
    bls.compare = harness::module_fn<decltype(vesk_bls_entry_compare)>("vesk_bls_entry_compare");
    bls.version_compare =
        harness::module_fn<decltype(vesk_bls_version_compare)>("vesk_bls_version_compare");
    bls.glob = harness::module_fn<decltype(vesk_bls_glob_match)>("vesk_bls_glob_match");
    bls.each_line = harness::module_fn<decltype(vesk_bls_each_line)>("vesk_bls_each_line");
  }
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    // Counted last, so that whatever the two resets above allocate or free is part of the baseline
    // and not taken for a leak of the test.
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    // The entries have to go before the blocks are counted. What is left over then is a leak,
    // including one from a text that parse refused, since no entry exists there for the test to
    // free.
    for (vesk_bls_entry *e : m_entries) bls.free(e);
    m_entries.clear();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    harness::clear_errors();
  }

  // The entry of file NAME holding TEXT on hd0,1, kept until the test ends.
  vesk_bls_entry *parse(const std::string &name, const std::string &text,
                        const char *device = "hd0,1") {
    // The length passed on leaves this byte out. It is not zero, so a parser that counted on
    // finding a terminator already in place would take it for text. The buffer ends with this call
    // while tests read the entry's strings later, so those strings cannot point into it.
    std::string buf = text + '\xff';  // the byte parse may write over
    vesk_bls_entry *e =
        bls.parse(device, name.c_str(), buf.data(), static_cast<vesk_size_t>(text.size()));
    // A refused text gives null, which is returned to the test but not kept.
    if (e) m_entries.push_back(e);
    return e;
  }

  // Runs SCRIPT through the configuration language with `linux', `initrd'
  // and `chainloader' recording their arguments.
  strings run(const char *script) {
    // The current parser is global state shared with other tests, so it is put back at the end.
    // The checks in between are EXPECT_, which carry on after a failure, so the clean-up is still
    // reached.
    vesk_handler *saved = vesk_parser_class.cur_handler;
    auto *sh = static_cast<vesk_handler *>(vesk_dl_resolve_symbol("vesk_sh_parser"));
    EXPECT_EQ(vesk_handler_set_current(&vesk_parser_class, sh), VESK_ERR_NONE);
    // Kept because unregistering needs each command's pointer. A recorder left registered would
    // still answer to `linux' in later tests.
    std::vector<vesk_command *> cmds;
    for (const char *n : {"linux", "initrd", "chainloader"})
      cmds.push_back(vesk_register_command_prio(n, record, nullptr, nullptr, 10));
    // The log is one global for all runs. Clearing it here makes the returned copy hold the calls
    // of this script alone.
    called.clear();
    // The parser is given writable text. Working on a copy leaves the entry's own script intact,
    // which ScriptsReadBackExactly prints when a comparison fails.
    std::string copy = script;
    // The variables it sets (`?') go with the context.
    EXPECT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
    EXPECT_EQ(vesk_parser_execute(copy.data()), VESK_ERR_NONE) << harness::output();
    EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
    for (vesk_command *c : cmds) vesk_unregister_command(c);
    vesk_parser_class.cur_handler = saved;
    return called;
  }

  size_t m_blocks = 0;
  std::vector<vesk_bls_entry *> m_entries;
};

// ---- the lines of a file ----

TEST_F(BlsTest, LinesAreKeyAndValueWithCommentsAndBlanksLeftOut) {
  // Each line covers one rule: blanks and CR around a value are dropped but those inside it stay
  // ("a  b"), `#' starts a comment only as the first character after any blanks, and a key alone
  // gives an empty value.
  std::string text =
      "# a comment\n"
      "\n"
      "   \t \n"
      "title   Debian GNU/Linux  \r\n"
      "\toptions\t a  b \n"
      "  # indented comment\n"
      "linux\n"
      "version 1#not a comment\n"
      "last line without newline";
  strings seen;
  // Room for a terminator after the last line, whose value runs right up to the length passed.
  std::string buf = text + '\0';
  bls.each_line(buf.data(), static_cast<vesk_size_t>(text.size()),
                [&](const char *k, const char *v) {
                  seen.push_back(std::string(k) + "=" + v);
                  // Zero keeps the walk going; all five lines are expected.
                  return 0;
                });
  EXPECT_EQ(seen, (strings{"title=Debian GNU/Linux", "options=a  b", "linux=",
                           "version=1#not a comment", "last=line without newline"}));
}

// ---- what an entry becomes ----

TEST_F(BlsTest, EveryKeyOfAnEntry) {
  vesk_bls_entry *e = parse("0123-6.1.0-10-686.conf",
                            "title      Debian GNU/Linux 12 (bookworm)\n"
                            "version    6.1.0-10-686\n"
                            "machine-id 0123\n"
                            "sort-key   debian\n"
                            "options    root=/dev/sda1 ro\n"
                            "linux      /0123/6.1.0-10-686/linux\n"
                            "initrd     /0123/6.1.0-10-686/ucode.img\n"
                            "options    quiet\n"
                            "initrd     /0123/6.1.0-10-686/initrd.img\n"
                            "devicetree /dtb/board.dtb\n"
                            "devicetree-overlay /dtb/a.dtbo /dtb/b.dtbo\n"
                            "architecture x64\n"
                            "frobnicate yes\n");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->title, "Debian GNU/Linux 12 (bookworm) (6.1.0-10-686)");
  // The two options lines are joined in file order, and so are the two initrd lines, although they
  // alternate in the file. The order of the initrds matters: the microcode image has to stay ahead
  // of the main one. The devicetree keys add nothing to the script.
  EXPECT_STREQ(e->script,
               "linux (hd0,1)/0123/6.1.0-10-686/linux root=/dev/sda1 ro quiet\n"
               "initrd (hd0,1)/0123/6.1.0-10-686/ucode.img (hd0,1)/0123/6.1.0-10-686/initrd.img\n");
  EXPECT_STREQ(e->sort_key, "debian");
  EXPECT_STREQ(e->machine_id, "0123");
  EXPECT_STREQ(e->version, "6.1.0-10-686");
  EXPECT_STREQ(e->id, "0123-6.1.0-10-686");
  EXPECT_STREQ(e->device, "hd0,1");
  // -1 stands for a file name without a boot counter; 0 would mean that no tries are left.
  EXPECT_EQ(e->tries_left, -1);
  // Keys that are not used, such as frobnicate, are passed over without a message.
  EXPECT_EQ(harness::output(), "");
}

// The version is added to a title unless it already stands there as a whole: "1" inside "12" does
// not count, so "(1)" is appended, while "(6.5.6-300.fc39)" does. In the control character case
// the tab becomes a blank, and ESC and DEL become `?', so a title cannot send sequences to the
// terminal.
TEST_F(BlsTest, TitlesAndScripts) {
  struct {
    const char *what, *name, *text, *title, *script;
  } cases[] = {
      {"no title: the name", "arch.conf", "linux /vmlinuz-linux\n", "arch",
       "linux (hd0,1)/vmlinuz-linux\n"},
      {"no title, a version", "arch.conf", "version 6.5\nlinux vmlinuz\n", "arch (6.5)",
       "linux (hd0,1)/vmlinuz\n"},
      {"the title names the version already", "f.conf",
       "title Fedora Linux (6.5.6-300.fc39) 39\nversion 6.5.6-300.fc39\nlinux /k\n",
       "Fedora Linux (6.5.6-300.fc39) 39", "linux (hd0,1)/k\n"},
      {"a version only as part of a longer one", "f.conf",
       "title Debian GNU/Linux 12 (bookworm)\nversion 1\nlinux /k\n",
       "Debian GNU/Linux 12 (bookworm) (1)", "linux (hd0,1)/k\n"},
      {"a later line overrides an earlier one", "a.conf",
       "title One\ntitle Two\nlinux /one\nlinux /two\n", "Two", "linux (hd0,1)/two\n"},
      {"a key without a value says nothing", "a.conf", "title\ntitle A\ntitle   \nlinux /k\n",
       "A", "linux (hd0,1)/k\n"},
      {"an EFI program with its options", "win.conf",
       "title Windows\nefi /EFI/Microsoft/Boot/bootmgfw.efi\noptions /s\ninitrd /ignored\n",
       "Windows", "chainloader (hd0,1)/EFI/Microsoft/Boot/bootmgfw.efi /s\n"},
      {"linux wins over efi", "both.conf", "efi /x.efi\nlinux /k\n", "both",
       "linux (hd0,1)/k\n"},
      {"IA32 in any case", "a.conf", "architecture IA32\nlinux /k\n", "a", "linux (hd0,1)/k\n"},
      {"control characters in the title", "a.conf", "title a\tb\x1b[2Jc\x7f\nlinux /k\n",
       "a b?[2Jc?", "linux (hd0,1)/k\n"},
      {"no newline at the end", "a.conf", "title T\nlinux /k", "T", "linux (hd0,1)/k\n"},
      {"CR LF lines", "a.conf", "title T\r\nlinux /k\r\noptions a\r\n", "T",
       "linux (hd0,1)/k a\n"},
      // Paths are from the root of the entry's own filesystem.
      {"a device in a path stays a path", "evil.conf", "linux (hd1,1)/vmlinuz\ninitrd ../../x\n",
       "evil", "linux (hd0,1)/(hd1,1)/vmlinuz\ninitrd (hd0,1)/../../x\n"},
  };
  for (const auto &c : cases) {
    // Emptied for each case, so that the check for silence below speaks of this entry alone.
    harness::clear_output();
    vesk_bls_entry *e = parse(c.name, c.text);
    ASSERT_NE(e, nullptr) << c.what << ": " << harness::output();
    EXPECT_STREQ(e->title, c.title) << c.what;
    EXPECT_STREQ(e->script, c.script) << c.what;
    EXPECT_EQ(harness::output(), "") << c.what;
  }
}

// What the configuration language reads back from the script is exactly
// the file's words: quotes, variables, keywords and blanks in paths.
TEST_F(BlsTest, ScriptsReadBackExactly) {
  // The first word has no option before it to be joined to, so in "@ x" the `@' gets a leading
  // blank of its own and arrives as " @". Options made of blanks alone add no argument, not even
  // an empty one.
  struct {
    const char *options;
    strings args;  // what linux receives after the kernel's path
  } cases[] = {
      {"root=UUID=12-ab ro quiet", {"root=UUID=12-ab", "ro", "quiet"}},
      {"acpi_osi=\"!Windows 2012\"  x", {"acpi_osi=\"!Windows 2012\"", "x"}},
      {"$tuned_params ${x} a'b \"c", {"$tuned_params", "${x}", "a'b", "\"c"}},
      {"a;b {c} d\\e #f", {"a;b", "{c}", "d\\e", "#f"}},
      // Keywords cannot stand alone: joined to the word before by a blank,
      // the command line they make is the same.
      {"quiet fi then", {"quiet fi then"}},
      {"@ x", {" @", "x"}},
      {"  \t ", {}},
  };
  for (const auto &c : cases) {
    // Every case also carries a blank in the kernel path and a blank and a quote in the initrd
    // paths, so quoting is tested in paths as well as in options.
    std::string text = std::string("linux /my kernel\ninitrd /a b\ninitrd /c'\noptions ") +
                       c.options + "\n";
    vesk_bls_entry *e = parse("a.conf", text);
    ASSERT_NE(e, nullptr) << c.options;
    std::string want = "linux|(hd0,1)/my kernel";
    for (const std::string &a : c.args) want += "|" + a;
    // One initrd call with two arguments is expected for the two initrd lines.
    EXPECT_EQ(run(e->script), (strings{want, "initrd|(hd0,1)/a b|(hd0,1)/c'"}))
        << c.options << "\n" << e->script;
  }
}

TEST_F(BlsTest, EntriesLeftOut) {
  struct {
    // The note is the complete output, so an empty one demands silence.
    const char *what, *text, *note;
  } cases[] = {
      {"no linux", "title T\noptions a\n",
       "bls: (hd0,1)/loader/entries/x.conf: no `linux' or `efi' line, left out\n"},
      {"an empty file", "", "bls: (hd0,1)/loader/entries/x.conf: no `linux' or `efi' line, left out\n"},
      {"only comments", "# linux /k\n\n",
       "bls: (hd0,1)/loader/entries/x.conf: no `linux' or `efi' line, left out\n"},
      {"another architecture, silently", "linux /k\narchitecture aa64\n", ""},
  };
  for (const auto &c : cases) {
    harness::clear_output();
    EXPECT_EQ(parse("x.conf", c.text), nullptr) << c.what;
    EXPECT_EQ(harness::output(), c.note) << c.what;
  }
  // Words the configuration language could not read back: an option, a
  // path, or keywords joined into one word.
  std::string fis;
  // 400 times " fi" is 1200 bytes. Keywords are joined to the word before them, so with the
  // leading "a" they make a single word of 1201 bytes, past the limit of 1024, though each is
  // short in the file.
  for (int i = 0; i < 400; i++) fis += " fi";
  // The device prefix counts towards the limit: a path of `/' and 1020 letters is 1021 bytes in
  // the file, but 1028 with "(hd0,1)" in front.
  const std::string long_ones[] = {
      "linux /k\noptions " + std::string(1025, 'x') + "\n",
      "linux /" + std::string(1020, 'k') + "\n",
      "linux /k\ninitrd /" + std::string(1020, 'i') + "\n",
      "linux /k\noptions a" + fis + "\n",
  };
  for (const std::string &text : long_ones) {
    harness::clear_output();
    EXPECT_EQ(parse("x.conf", text), nullptr) << text.substr(0, 40);
    EXPECT_EQ(harness::output(),
              "bls: (hd0,1)/loader/entries/x.conf: a path or option longer than 1024 bytes, "
              "left out\n");
  }
  // Exactly 1024 bytes is still accepted, and running the script shows that the word arrives
  // whole.
  vesk_bls_entry *longest = parse("x.conf", "linux /k\noptions " + std::string(1024, 'x') + "\n");
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(run(longest->script), (strings{"linux|(hd0,1)/k|" + std::string(1024, 'x')}));

  harness::clear_output();
  // The explicit length carries the text past the NUL: 9 bytes for the first line, the NUL and the
  // x make 11. Without it the string would end at the NUL and be a good entry.
  EXPECT_EQ(parse("x.conf", std::string("linux /k\n\0x\n", 11)), nullptr);
  EXPECT_EQ(harness::output(),
            "bls: (hd0,1)/loader/entries/x.conf: holds a NUL byte (not a text file), left out\n");
  // Leaving a file out is reported as a message only; no error stays set for the caller.
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
}

// A counter is `+LEFT' or `+LEFT-DONE' right before the extension, and is cut from the id only
// when well formed: "a+1-" stays whole. Of two, the last counts, so "x+1+2" has id "x+1" and 2
// tries left. A missing number reads as -1, and a huge one is held at 1000000000.
TEST_F(BlsTest, BootCountersInNames) {
  struct {
    const char *name, *id;
    int left, done;
  } cases[] = {
      {"a-6.1+3.conf", "a-6.1", 3, -1},     {"a-6.1+0-5.conf", "a-6.1", 0, 5},
      {"a+1-0.CONF", "a", 1, 0},            {"a+b.conf", "a+b", -1, -1},
      {"a+1-.conf", "a+1-", -1, -1},        {"a+-1.conf", "a+-1", -1, -1},
      {"a+.conf", "a+", -1, -1},            {"x+1+2.conf", "x+1", 2, -1},
      {"+9999999999999.conf", "", 1000000000, -1},
  };
  for (const auto &c : cases) {
    vesk_bls_entry *e = parse(c.name, "linux /k\n");
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_STREQ(e->id, c.id) << c.name;
    EXPECT_EQ(e->tries_left, c.left) << c.name;
    EXPECT_EQ(e->tries_done, c.done) << c.name;
  }
}

// ---- orders ----

TEST_F(BlsTest, VersionOrderOfTheUapiFormat) {
  // Digit runs compare as numbers of any length, without leading zeros: "1.00" equals "1.0", and
  // the last pair differs only in a digit beyond what 64 bits can hold. `~' sorts before even the
  // end of the string, but only once it is reached: in "6.1.0-10~rc1" against "6.1.0-9", 10 over 9
  // has already decided.
  struct {
    const char *a, *b;
    int order;
  } cases[] = {
      {"6.1.0-10", "6.1.0-9", 1},
      {"6.1.0-10~rc1", "6.1.0-10", -1},
      {"6.1.0-10~rc1", "6.1.0-9", 1},
      {"1.0", "1.0.0", -1},
      {"1.00", "1.0", 0},
      {"01", "1", 0},
      {"1.0a", "1.0", 1},
      {"1.0a", "1.0.1", 1},
      {"1a", "1.a", 1},
      {"1^1", "1", 1},
      {"1^1", "1.1", -1},
      {"1-1", "1.1", -1},
      {"1_0", "1.0", 1},
      {"~1", "0", -1},
      {"", "~1", 1},
      {"", "0", -1},
      {"", "", 0},
      {"A", "a", -1},
      {"abc", "abd", -1},
      {"abc", "ab", 1},
      {"5.18.0-1.fc36.x86_64", "5.9.0-1.fc36.x86_64", 1},
      {"2.0", "2.0~", 1},
      {"122.1", "123~rc1-1", -1},
      {"1.1", "1a", -1},
      {"1~~", "1~", 1},
      {"123", "abc", 1},
      {"x1.2", "x1-2", 1},
      {"1...2", "1.2", -1},
      {"1++2", "12", -1},
      {"99999999999999999999999", "99999999999999999999998", 1},
  };
  for (const auto &c : cases) {
    // Only the sign of the result carries meaning, so its size is dropped before comparing.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(bls.version_compare(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the opposite answer, which sorting relies on.
    EXPECT_EQ(sign(bls.version_compare(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST_F(BlsTest, GlobOfLoaderConf) {
  // The pattern has to cover the whole name, so "*.conf" refuses "a.confx". Letters match in
  // either case, in bracket ranges too. A bracket that is not closed stands for itself, and a
  // backslash takes away the meaning of a star.
  struct {
    const char *pattern, *name;
    bool match;
  } cases[] = {
      {"arch.conf", "arch.conf", true},   {"ARCH.conf", "arch.CONF", true},
      {"arch-*", "arch-lts.conf", true},  {"*lts*", "arch-lts.conf", true},
      {"*", "", true},                    {"", "", true},
      {"", "a", false},                   {"a?c", "abc", true},
      {"a?c", "ac", false},               {"[a-c]x", "Bx", true},
      {"[!a-c]x", "dx", true},            {"[!a-c]x", "bx", false},
      {"[]]", "]", true},                 {"[a", "[a", true},
      {"\\*", "*", true},                 {"\\*", "a", false},
      {"*.conf", "a.confx", false},       {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      // Many stars against a long name end at once.
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(bls.glob(c.pattern, c.name) != 0, c.match) << c.pattern << " ~ " << c.name;
}

TEST_F(BlsTest, MenuOrder) {
  // In the order the menu shows them.
  struct {
    // The table is both the input and the expected result, so a new file must be inserted at its
    // proper place. Machine-id is compared before version: version 6.5 of machine 1 precedes
    // version 9 of machine 2. Without a sort-key the version line is not consulted: linux-6.10
    // with version 1 precedes linux-6.9 with version 9.
    const char *name, *text;
  } files[] = {
      {"z-fedora.conf", "sort-key fedora\nmachine-id 1\nversion 6.5\nlinux /k\n"},
      {"y-fedora.conf", "sort-key fedora\nmachine-id 1\nversion 6.4\nlinux /k\n"},
      {"x-fedora.conf", "sort-key fedora\nmachine-id 1\nlinux /k\n"},  // no version: oldest
      {"b-fedora.conf", "sort-key fedora\nmachine-id 2\nversion 9\nlinux /k\n"},
      {"a-fedora.conf", "sort-key fedora\nmachine-id 2\nversion 9\nlinux /k\n"},  // by name
      {"q-other.conf", "sort-key other\nversion 1\nlinux /k\n"},
      {"linux-6.10.conf", "version 1\nlinux /k\n"},  // no sort-key: by name, newest first
      {"linux-6.9.conf", "version 9\nlinux /k\n"},
      {"linux-6.9~rc1.conf", "linux /k\n"},
      {"linux-6.1.conf", "linux /k\n"},
      {"a+0-3.conf", "sort-key aaa\nlinux /k\n"},  // out of tries: last of all
      {"b+0.conf", "linux /k\n"},
  };
  std::vector<vesk_bls_entry *> entries;
  for (const auto &f : files) entries.push_back(parse(f.name, f.text));
  // Checked before sorting, because the comparison would be handed null pointers otherwise.
  for (vesk_bls_entry *e : entries) ASSERT_NE(e, nullptr);
  std::vector<vesk_bls_entry *> sorted = entries;
  // Starts from the opposite order. A stable sort keeps equal elements where they are, so a
  // comparison that wrongly calls two entries equal leaves them reversed and the test fails.
  std::reverse(sorted.begin(), sorted.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](vesk_bls_entry *a, vesk_bls_entry *b) {
    return bls.compare(a, b) < 0;
  });
  strings got, want;
  // The file name is compared, not the id, as it still holds the boot counter.
  for (vesk_bls_entry *e : sorted) got.push_back(e->file);
  for (const auto &f : files) want.push_back(f.name);
  EXPECT_EQ(got, want);
  // An entry has to equal itself, or the comparison would not be a valid order for the standard
  // sort.
  for (size_t i = 0; i < entries.size(); i++) EXPECT_EQ(bls.compare(entries[i], entries[i]), 0);
}

}  // namespace
