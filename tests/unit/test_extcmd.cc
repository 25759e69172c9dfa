// Extended commands: option parsing through the dispatcher, --help and
// --usage texts, and the errors of each kind of bad option.
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/extcmd.h>
#include <vesk/mm.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Ends at the row with a null doc, which is what record_run looks for. The 'h' row takes -h away
// from the built-in help, so here -h reaches the command and the help text lists --help without a
// letter.
const vesk_arg_option ls_options[] = {
    {"long", 'l', 0, "show a long list with more detailed information", nullptr, 0},
    {"human-readable", 'h', 0, "print sizes in a human readable format", nullptr, 0},
    {"all", 'a', 0, "list all files", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// Type 2 makes the parser demand an integer: "0x20" and "010" pass, while "x", "10x" and an empty
// value are refused. The command still receives the text as typed, not a number.
const vesk_arg_option hexdump_options[] = {
    {"skip", 's', 0, "skip offset bytes from the beginning of file.", nullptr, 2},
    {"length", 'n', 0, "read only length bytes", nullptr, 2},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// Rows for the odd layouts: an optional value, no long name, a key of 0x300 that is not a letter,
// and a name too long for the help column. None uses 'h' or 'u', so both built-in letters stay
// available.
const vesk_arg_option search_options[] = {
    {"file", 'f', 0, "search devices by a file", nullptr, 0},
    {"set", 's', VESK_ARG_OPTION_OPTIONAL, "set a variable\nto the first device found", "VAR", 1},
    {nullptr, 'x', 0, "a letter alone", nullptr, 1},
    {"quiet", 0x300, 0, "no letter", nullptr, 0},
    {"averyveryverylongname", 'v', 0, "crowded", nullptr, 0},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

// What the last run of a test command saw.
struct run_record {
  // Stays 0 when the dispatcher answers or refuses a call by itself, which is how the tests tell
  // that the command body was not entered.
  int runs = 0;
  // Held as copies, because the strings in run() are gone once it returns.
  std::vector<std::string> args;
  std::map<int, std::string> set;  // key -> value, "<none>" for no value
};
// The callback has no parameter for test data, so its findings go through this global. It
// accumulates, so it has to be reset before a run whose contents are compared.
run_record seen;

vesk_err_t record_run(vesk_extcmd *ext, int argc, char **args) {
  seen.runs++;
  for (int i = 0; i < argc; i++) seen.args.push_back(args[i]);
  // The array must be null-terminated as well as counted, so the element just after the last
  // argument is read on purpose.
  EXPECT_EQ(args[argc], nullptr);
  // Row i of the options belongs to entry i of the state. The doc ends the walk rather than the
  // long name, since the 'x' row of search_options has no long name and would cut it short.
  for (int i = 0; ext->options[i].doc; i++)
    if (ext->state[i].set)
      seen.set[ext->options[i].shortarg] = ext->state[i].arg ? ext->state[i].arg : "<none>";
  return VESK_ERR_NONE;
}

// Every test gets three freshly registered commands, and the heap count around registration and
// removal shows whether the pair is balanced.
class ExtcmdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { harness::link_module("extcmd"); }

  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    // Taken before registering, so blocks that unregistering does not give back show up in
    // TearDown.
    m_blocks = harness::heap_allocated_blocks();
    auto reg = harness::module_fn<decltype(vesk_register_extcmd)>("vesk_register_extcmd");
    // The command name and the usage line differ on purpose: help prints "Usage: ls", which comes
    // from the summary text and not from "xls".
    m_ls = reg("xls", record_run, VESK_COMMAND_FLAG_BOTH, "ls [-l|-h|-a] [FILE]",
               "List devices and files.", ls_options);
    m_hexdump =
        reg("xhexdump", record_run, VESK_COMMAND_FLAG_BOTH, "hexdump [OPTIONS] FILE_OR_DEVICE",
            "Dump the contents of a file or memory.", hexdump_options);
    m_search = reg("xsearch", record_run, VESK_COMMAND_FLAG_CMDLINE, "search [OPTIONS] NAME",
                   "Search devices.", search_options);
    ASSERT_TRUE(m_ls && m_hexdump && m_search);
    seen = run_record();
  }
  void TearDown() override {
    auto unreg = harness::module_fn<decltype(vesk_unregister_extcmd)>("vesk_unregister_extcmd");
    unreg(m_ls);
    unreg(m_hexdump);
    unreg(m_search);
    harness::clear_errors();
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
  }

  // Runs the command as the shell would; checks that nothing leaks.
  vesk_err_t run(vesk_extcmd *ext, const std::vector<std::string> &argv) {
    // The argv parameter is const while the command function takes writable char pointers, so the
    // strings are copied first and must outlive the call.
    std::vector<std::string> copies = argv;
    std::vector<char *> ptrs;
    for (auto &s : copies) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
    // Measured around the call alone, so a block kept by the dispatcher shows up for failing runs
    // and help requests too.
    const size_t before = harness::heap_allocated_blocks();
    // The count leaves out the closing null, and argv has no command name in front: its first item
    // is already an argument.
    vesk_err_t err = ext->cmd->func(ext->cmd, static_cast<int>(argv.size()), ptrs.data());
    EXPECT_EQ(harness::heap_allocated_blocks(), before);
    return err;
  }

  vesk_extcmd *m_ls = nullptr;
  vesk_extcmd *m_hexdump = nullptr;
  vesk_extcmd *m_search = nullptr;
  size_t m_blocks = 0;
};

TEST_F(ExtcmdTest, RegistersAtPriorityOneWithTheDispatcher) {
  // A later registration under the same name, to show that being newer is not enough to win the
  // lookup.
  vesk_command *plain = vesk_register_command("xls", nullptr, "plain", nullptr);
  EXPECT_EQ(vesk_command_find("xls"), m_ls->cmd);  // priority 1 stays in front
  vesk_unregister_command(plain);
  // SetUp never passes the EXTCMD flag; registration adds it to the flags given.
  EXPECT_EQ(m_ls->cmd->flags, uint32_t{VESK_COMMAND_FLAG_BOTH | VESK_COMMAND_FLAG_EXTCMD});
  EXPECT_EQ(m_search->cmd->flags, uint32_t{VESK_COMMAND_FLAG_CMDLINE | VESK_COMMAND_FLAG_EXTCMD});
  // The dispatcher is called with the plain command, so this link is its way back to the option
  // table.
  EXPECT_EQ(m_ls->cmd->data, m_ls);
  EXPECT_EQ(m_ls->cmd->func, harness::module_fn<decltype(vesk_extcmd_dispatcher)>("vesk_extcmd_dispatcher"));
  EXPECT_EQ(m_ls->data, nullptr);
}

// Keys in the expected sets are the short keys even when the long form was typed. In "-fs v" the
// letter f is inside the group and gets no value, while s is last and takes "v".
TEST_F(ExtcmdTest, ParsesOptionsAndPlainArguments) {
  using strings = std::vector<std::string>;
  using sets = std::map<int, std::string>;
  struct {
    const char *name;
    // Index into cmds below, so the order there must match.
    int which;  // 0 ls, 1 hexdump, 2 search
    strings argv;
    strings plain;
    sets set;
  } cases[] = {
      {"grouped flags", 0, {"-la", "/"}, {"/"}, {{'l', "<none>"}, {'a', "<none>"}}},
      {"long flags",
       0,
       {"--long", "a", "--all", "b"},
       {"a", "b"},
       {{'l', "<none>"}, {'a', "<none>"}}},
      {"own -h", 0, {"-h"}, {}, {{'h', "<none>"}}},
      {"short values",
       1,
       {"-s", "10", "-n", "0x20", "file"},
       {"file"},
       {{'s', "10"}, {'n', "0x20"}}},
      {"long values", 1, {"--skip=010", "--length=7", "f"}, {"f"}, {{'s', "010"}, {'n', "7"}}},
      {"value in a group", 1, {"-n", "1", "-s", "2"}, {}, {{'n', "1"}, {'s', "2"}}},
      {"end of options", 0, {"--", "-x", "--long"}, {"-x", "--long"}, {}},
      {"a lone dash", 0, {"-"}, {"-"}, {}},
      {"optional value absent", 2, {"--set"}, {}, {{'s', "<none>"}}},
      {"optional before option", 2, {"-s", "-f"}, {}, {{'s', "<none>"}, {'f', "<none>"}}},
      {"optional short value", 2, {"-s", "root", "x"}, {"x"}, {{'s', "root"}}},
      {"optional takes a dash", 2, {"-s", "-", "y"}, {"y"}, {{'s', "-"}}},
      {"optional long value", 2, {"--set=root", "n"}, {"n"}, {{'s', "root"}}},
      {"group ends in value", 2, {"-fs", "v"}, {}, {{'f', "<none>"}, {'s', "v"}}},
      {"letter-less row", 2, {"--quiet"}, {}, {{0x300, "<none>"}}},
  };
  vesk_extcmd *cmds[] = {m_ls, m_hexdump, m_search};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    seen = run_record();
    EXPECT_EQ(run(cmds[c.which], c.argv), VESK_ERR_NONE) << vesk_errmsg;
    EXPECT_EQ(seen.runs, 1);
    EXPECT_EQ(seen.args, c.plain);
    EXPECT_EQ(seen.set, c.set);
    // The state exists only during the command's run, so a command has to copy what it wants to
    // keep.
    EXPECT_EQ(cmds[c.which]->state, nullptr);
  }
}

// A missing value is reported by long name (`skip') even for -s, and as `-x' for the row without
// one. "--bogus=3" is reported up to the equals sign. "--length=" counts as a value that is no
// integer, not as a missing one.
TEST_F(ExtcmdTest, RejectsBadOptions) {
  struct {
    int which;
    std::vector<std::string> argv;
    const char *msg;
  } cases[] = {
      {0, {"-x"}, "Unknown argument `-x'\n"},
      {0, {"-lz", "/"}, "Unknown argument `-z'\n"},
      {0, {"--bogus=3"}, "Unknown argument `--bogus'\n"},
      {0,
       {"--all=1"},
       "A value was assigned to the argument `--all' while it doesn't require an argument\n"},
      {1, {"-s", "x", "file"}, "The argument `-s' requires an integer."},
      {1, {"--skip=x", "file"}, "The argument `--skip' requires an integer."},
      {1, {"-s", "10x"}, "The argument `-s' requires an integer."},
      {1, {"--length="}, "The argument `--length' requires an integer."},
      {1, {"-s"}, "Missing mandatory option for `skip'\n"},
      {1, {"--skip"}, "Missing mandatory option for `skip'\n"},
      // Letters inside a group get no value: a mandatory one cannot be met.
      {1, {"-sn", "5", "f"}, "Missing mandatory option for `skip'\n"},
      {2, {"-x"}, "Missing mandatory option for `-x'\n"},
  };
  vesk_extcmd *cmds[] = {m_ls, m_hexdump, m_search};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argv[0]);
    seen = run_record();
    EXPECT_EQ(run(cmds[c.which], c.argv), VESK_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(vesk_errmsg, c.msg);
    EXPECT_EQ(seen.runs, 0);
    harness::clear_errors();
  }
}

TEST_F(ExtcmdTest, AnswersHelpAndUsage) {
  // Descriptions start at column 24: "-l, --long" has 10 characters and gets 14 spaces.
  const std::string ls_help =
      "Usage: ls [-l|-h|-a] [FILE]\n"
      "List devices and files.\n"
      "\n"
      "-l, --long              show a long list with more detailed information\n"
      "-h, --human-readable    print sizes in a human readable format\n"
      "-a, --all               list all files\n"
      "    --help              display this help and exit\n"
      "-u, --usage             display the usage of this command and exit\n";
  EXPECT_EQ(run(m_ls, {"--help", "x"}), VESK_ERR_NONE);
  EXPECT_EQ(harness::output(), ls_help);
  EXPECT_EQ(seen.runs, 0);

  harness::clear_output();
  // With no 'h' row in this table, -h asks for help, unlike for ls.
  EXPECT_EQ(run(m_hexdump, {"-h"}), VESK_ERR_NONE);
  EXPECT_EQ(harness::output(),
            "Usage: hexdump [OPTIONS] FILE_OR_DEVICE\n"
            "Dump the contents of a file or memory.\n"
            "\n"
            "-s, --skip              skip offset bytes from the beginning of file.\n"
            "-n, --length            read only length bytes\n"
            "-h, --help              display this help and exit\n"
            "-u, --usage             display the usage of this command and exit\n");

  harness::clear_output();
  EXPECT_EQ(run(m_search, {"--help"}), VESK_ERR_NONE);
  // A line break in a description continues at column 24. "-v, --averyveryverylongname" is already
  // 27 characters long, so its text follows without a space.
  EXPECT_EQ(harness::output(),
            "Usage: search [OPTIONS] NAME\n"
            "Search devices.\n"
            "\n"
            "-f, --file              search devices by a file\n"
            "-s, --set=VAR           set a variable\n"
            "                        to the first device found\n"
            "-x                      a letter alone\n"
            "    --quiet             no letter\n"
            "-v, --averyveryverylongnamecrowded\n"
            "-h, --help              display this help and exit\n"
            "-u, --usage             display the usage of this command and exit\n");

  // In "-lu" the usage request is found after an ordinary flag, and the command still does not
  // run.
  for (const char *u : {"--usage", "-u", "-lu"}) {
    harness::clear_output();
    EXPECT_EQ(run(m_ls, {u}), VESK_ERR_NONE);
    EXPECT_EQ(harness::output(), "Usage: ls [-l|-h|-a] [FILE]\n") << u;
  }
  EXPECT_EQ(seen.runs, 0);
}

TEST_F(ExtcmdTest, ParseHandsBackTheArgumentArray) {
  auto parse = harness::module_fn<decltype(vesk_arg_parse)>("vesk_arg_parse");
  char a0[] = "-l", a1[] = "one", a2[] = "two";
  char *argv[] = {a0, a1, a2, nullptr};
  // One entry for each real row of ls_options, without the closing one, zeroed so that an option
  // not given reads as unset.
  vesk_arg_state state[3] = {};
  char **args = nullptr;
  int argc = -1;
  // Success is 1 here, not VESK_ERR_NONE.
  ASSERT_EQ(parse(m_ls, 3, argv, state, &args, &argc), 1);
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(args[0], a1);  // the caller's strings, not copies
  EXPECT_EQ(args[1], a2);
  EXPECT_EQ(state[0].set, 1);
  EXPECT_EQ(state[1].set, 0);
  // The caller owns the array but not the strings in it, which are the local buffers above.
  vesk_free(args);
}

}  // namespace
