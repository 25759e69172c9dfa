// The rescue shell: its line reader, its parser, and both in the reader loop.
#include <string.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// The casts rely on handlers beginning with the same link and name fields as a vesk_named_list.
vesk_handler *find_handler(vesk_handler_class *cls, const char *name) {
  return static_cast<vesk_handler *>(
      vesk_named_list_find(reinterpret_cast<vesk_named_list *>(cls->handler_list), name));
}

// What a test command saw.
std::vector<std::string> seen_args;
vesk_err_t cmd_record(vesk_command *, int argc, char **argv) {
  // Replaces what an earlier run left, so a run without arguments leaves the list empty. The
  // arguments arrive without the command word.
  seen_args.assign(argv, argv + argc);
  vesk_printf("ran\n");
  return VESK_ERR_NONE;
}

// A reader that delivers nothing: making it current ends the reader loop.
vesk_err_t no_line(char **line, int) {
  *line = nullptr;
  return VESK_ERR_NONE;
}
vesk_reader stop_reader = {nullptr, "stop", nullptr, nullptr, no_line};
// The switch happens while the loop is carrying out a line. For the next one it asks the new
// reader, gets a null line and returns without an error.
vesk_err_t cmd_stop(vesk_command *, int, char **) {
  return vesk_handler_set_current(&vesk_reader_class,
                                  reinterpret_cast<vesk_handler *>(&stop_reader));
}

char *strip_parens(vesk_env_var *, const char *val) {
  size_t len = strlen(val);
  // "(hd0,1)" has 7 characters, so 5 are copied from index 1: "hd0,1". A value with only one of
  // the brackets is copied whole. Both paths return a new allocation.
  if (len >= 2 && val[0] == '(' && val[len - 1] == ')') return vesk_strndup(val + 1, len - 2);
  return vesk_strdup(val);
}

class RescueTest : public ::testing::Test {
 protected:
  // The rescue handlers join their classes for this suite only, so later
  // suites find the classes as they were.
  static void SetUpTestSuite() {
    harness::use_capture_terminal();
    // Another suite in the same process may have registered the core commands already; "unset"
    // stands for the whole set.
    if (!vesk_command_find("unset")) vesk_register_core_commands();
    // Saved before the rescue handlers are registered, as registering may change the current ones.
    s_reader = vesk_reader_class.cur_handler;
    s_parser = vesk_parser_class.cur_handler;
    vesk_register_rescue_parser();
    vesk_register_rescue_reader();
  }
  static void TearDownTestSuite() {
    vesk_handler_unregister(&vesk_reader_class, find_handler(&vesk_reader_class, "rescue"));
    vesk_handler_unregister(&vesk_parser_class, find_handler(&vesk_parser_class, "rescue"));
    // Restored last, so that whatever unregistering did to the current handlers is overwritten.
    vesk_reader_class.cur_handler = s_reader;
    vesk_parser_class.cur_handler = s_parser;
  }
  static inline vesk_handler *s_reader = nullptr;
  static inline vesk_handler *s_parser = nullptr;

  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    // Taken before the context is opened and the commands are registered, so TearDown has to undo
    // both before it compares.
    m_blocks = harness::heap_allocated_blocks();
    m_reader = reinterpret_cast<vesk_reader *>(find_handler(&vesk_reader_class, "rescue"));
    m_parser = reinterpret_cast<vesk_parser *>(find_handler(&vesk_parser_class, "rescue"));
    ASSERT_NE(m_reader, nullptr);
    ASSERT_NE(m_parser, nullptr);
    m_saved_reader = vesk_reader_class.cur_handler;
    m_saved_parser = vesk_parser_class.cur_handler;
    // Variables that a test sets live in this context and go when TearDown closes it, so tests
    // need not unset them.
    ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
    m_cmd = vesk_register_command("t_rec", cmd_record, nullptr, nullptr);
    m_stop = vesk_register_command("t_stop", cmd_stop, nullptr, nullptr);
    seen_args.clear();
  }
  void TearDown() override {
    vesk_unregister_command(m_cmd);
    vesk_unregister_command(m_stop);
    EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    vesk_reader_class.cur_handler = m_saved_reader;
    vesk_parser_class.cur_handler = m_saved_parser;
    harness::clear_errors();
  }

  // The keys are queued before the reader runs, so they must include the one that ends the line. A
  // nonzero cont selects the continuation prompt. The line belongs to the caller, who frees it.
  std::string read(const std::string &keys, int cont = 0) {
    harness::push_keys(keys);
    char *line = nullptr;
    EXPECT_EQ(m_reader->read_line(&line, cont), VESK_ERR_NONE);
    EXPECT_NE(line, nullptr);
    std::string s = line ? line : "";
    vesk_free(line);
    return s;
  }
  vesk_err_t parse(const char *text) {
    // The parser takes a writable buffer, which a string literal is not. The null reader means
    // there is nowhere to fetch a continuation line from, so the text must be complete.
    std::string buf = text;
    return m_parser->parse_line(buf.data(), nullptr);
  }

  vesk_reader *m_reader = nullptr;
  vesk_parser *m_parser = nullptr;
  vesk_handler *m_saved_reader = nullptr;
  vesk_handler *m_saved_parser = nullptr;
  vesk_command *m_cmd = nullptr;
  vesk_command *m_stop = nullptr;
  size_t m_blocks = 0;
};

TEST_F(RescueTest, ReaderInitAnnouncesRescueMode) {
  // Goes through vesk_handler_set_current because that runs the reader's init, which prints the
  // message.
  ASSERT_EQ(
      vesk_handler_set_current(&vesk_reader_class, reinterpret_cast<vesk_handler *>(m_reader)),
      VESK_ERR_NONE);
  EXPECT_EQ(harness::output(), "Entering rescue mode...\n");
}

TEST_F(RescueTest, ReaderEditsOneLine) {
  EXPECT_EQ(read("ls -l\r"), "ls -l");
  EXPECT_EQ(harness::output(), "vesk rescue> ls -l\n");

  harness::clear_output();
  // A line feed ends the line just as a carriage return does.
  EXPECT_EQ(read("x\n", 1), "x");
  EXPECT_EQ(harness::output(), "> x\n");

  // Backspace at the start does nothing; later it erases one character.
  harness::clear_output();
  EXPECT_EQ(read("\b"
                 "ab\b"
                 "c\r"),
            "ac");
  // Erasing is echoed as step back, blank, step back. It appears once: the backspace on the empty
  // line echoes nothing.
  EXPECT_EQ(harness::output(), "vesk rescue> ab\b \bc\n");

  // Only printable characters count, judged by the key's low 8 bits.
  harness::clear_output();
  // 0x100 | 'k' is 0x16b, whose low byte 0x6b is 'k'. It is queued ahead of the keys below and so
  // comes first in the line.
  harness::push_key(0x100 | 'k');
  // The literal is split because a hex escape takes in all hex digits that follow: "\x1ba" would
  // be one escape.
  EXPECT_EQ(read("\x01\x7f\t\x1b"
                 "a\r"),
            "ka");
  EXPECT_EQ(harness::output(), "vesk rescue> ka\n");

  EXPECT_EQ(read("\r"), "");
}

TEST_F(RescueTest, ReaderKeepsFirst255Characters) {
  std::string typed;
  for (int i = 0; i < 300; i++) typed += static_cast<char>('a' + i % 26);
  EXPECT_EQ(read(typed + "\r"), typed.substr(0, 255));
  // The 45 characters past the limit are not echoed either, and the carriage return still ends the
  // line.
  EXPECT_EQ(harness::output(), "vesk rescue> " + typed.substr(0, 255) + "\n");
  // Erasing at the limit makes room again.
  EXPECT_EQ(read(typed + "\b"
                         "Z\r"),
            typed.substr(0, 254) + "Z");
}

TEST_F(RescueTest, AssignmentGoesThroughWriteHook) {
  ASSERT_EQ(vesk_register_variable_hook("root", nullptr, strip_parens), VESK_ERR_NONE);
  EXPECT_EQ(parse("root=(hd0,1)"), VESK_ERR_NONE);
  EXPECT_STREQ(vesk_env_get("root"), "hd0,1");
  // Only the first equals sign separates name and value.
  EXPECT_EQ(parse("v=a=b"), VESK_ERR_NONE);
  EXPECT_STREQ(vesk_env_get("v"), "a=b");
  EXPECT_EQ(parse("e="), VESK_ERR_NONE);
  // An empty value leaves the variable set to "", not unset; a null here would fail the
  // comparison.
  EXPECT_STREQ(vesk_env_get("e"), "");
  EXPECT_EQ(harness::output(), "");
}

TEST_F(RescueTest, UnknownCommands) {
  struct {
    // A second word makes "a=b c" a command line, so "a=b" is looked up as a command and a stays
    // unset. The quotes keep the blank in "t_rec ", which therefore does not match t_rec.
    const char *line, *word;
  } cases[] = {{"a=b c", "a=b"}, {"nosuch x y", "nosuch"}, {"\"t_rec \"", "t_rec "}};
  for (const auto &c : cases) {
    harness::clear_output();
    // An unknown command is only printed; the parser reports no error for it.
    EXPECT_EQ(parse(c.line), VESK_ERR_NONE);
    EXPECT_EQ(harness::output(),
              std::string("Unknown command `") + c.word + "'\nTry `help' for usage\n");
  }
  EXPECT_EQ(vesk_env_get("a"), nullptr);
  EXPECT_TRUE(seen_args.empty());
}

TEST_F(RescueTest, RunsCommandsWithArgumentsAfterTheWord) {
  ASSERT_EQ(vesk_env_set("x", "1 2"), VESK_ERR_NONE);
  EXPECT_EQ(parse("t_rec a \"b c\" $x"), VESK_ERR_NONE);
  // The value of x contains a blank but stays one argument: words are not split again after
  // expansion.
  EXPECT_EQ(seen_args, (std::vector<std::string>{"a", "b c", "1 2"}));
  EXPECT_EQ(parse("t_rec"), VESK_ERR_NONE);
  EXPECT_TRUE(seen_args.empty());
  EXPECT_EQ(parse(""), VESK_ERR_NONE);
  // Three lines were parsed but only two ran the command; the empty one does nothing.
  EXPECT_EQ(harness::output(), "ran\nran\n");

  // A trailing blank is no empty last argument.
  EXPECT_EQ(parse("t_rec "), VESK_ERR_NONE);
  EXPECT_TRUE(seen_args.empty());
  EXPECT_EQ(parse("t_rec a  "), VESK_ERR_NONE);
  EXPECT_EQ(seen_args, (std::vector<std::string>{"a"}));
  // A plain variable name ends where a name cannot go on.
  ASSERT_EQ(vesk_env_set("prefix", "(hd0)/boot"), VESK_ERR_NONE);
  EXPECT_EQ(parse("t_rec $prefix/vmlinuz root=$x;"), VESK_ERR_NONE);
  // The text after a variable joins its value in the same word, and the semicolon is an ordinary
  // character here.
  EXPECT_EQ(seen_args, (std::vector<std::string>{"(hd0)/boot/vmlinuz", "root=1 2;"}));
}

TEST_F(RescueTest, FailingCommandLeavesErrorPending) {
  EXPECT_EQ(parse("unset"), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "no environment variable specified");
  harness::clear_errors();
  std::string too_long(2000, 'a');
  // The overlong word is refused with an error instead of being reported as an unknown command.
  EXPECT_EQ(parse(too_long.c_str()), VESK_ERR_BAD_ARGUMENT);
}

TEST_F(RescueTest, ShellInTheReaderLoop) {
  // Set directly, not through vesk_handler_set_current, so init does not run and its message is
  // absent from the output below.
  vesk_reader_class.cur_handler = reinterpret_cast<vesk_handler *>(m_reader);
  vesk_parser_class.cur_handler = reinterpret_cast<vesk_handler *>(m_parser);
  // The whole session is queued up front, as nothing can add keys while the loop runs. It has to
  // end with t_stop, which gets the loop to return.
  harness::push_keys(
      "\r"           // empty line: asked again with the continuation prompt
      "t_rec a\r"    // ... which is carried out
      "unset\r"      // fails: printed before the next prompt
      "t_rec \"b\r"  // open quote continues
      "c\"\r"
      "t_stop\r");
  EXPECT_EQ(vesk_reader_loop(nullptr), VESK_ERR_NONE);
  EXPECT_EQ(harness::output(),
            "vesk rescue> \n"
            "> t_rec a\n"
            "ran\n"
            "vesk rescue> unset\n"
            "error: no environment variable specified\n"
            "vesk rescue> t_rec \"b\n"
            "> c\"\n"
            "ran\n"
            "vesk rescue> t_stop\n");
  // The second t_rec replaced the "a" of the first. Its quoted argument spans two lines, which are
  // joined without a newline.
  EXPECT_EQ(seen_args, (std::vector<std::string>{"bc"}));
  // Nothing is left over, so the loop did not end before it had read the t_stop line.
  EXPECT_EQ(harness::pending_keys(), 0u);
}

}  // namespace
