// Command-line splitting: the state machine, quoting, expansion,
// continuation lines, the buffer limits, and vesk_parser_execute.
#include <string.h>
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/parser.h>

#include <deque>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using words = std::vector<std::string>;

// Fixture that gives each test its own environment context and the split() helper, and checks that
// splitting leaves no heap block behind, on failure as well as on success.
class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::clear_errors();
    // Counted before the context opens, so the variables set below must be gone again once
    // TearDown has closed it.
    m_blocks = harness::heap_allocated_blocks();
    ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
    // The blank in the value shows that an expanded variable is not split into words. "a/b" exists
    // beside "a" to tell where a plain name ends and a braced one does not.
    ASSERT_EQ(vesk_env_set("x", "1 2"), VESK_ERR_NONE);
    ASSERT_EQ(vesk_env_set("a", "A"), VESK_ERR_NONE);
    ASSERT_EQ(vesk_env_set("a/b", "slash"), VESK_ERR_NONE);
    ASSERT_EQ(vesk_env_set("?", "0"), VESK_ERR_NONE);
  }
  void TearDown() override {
    EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    harness::clear_errors();
  }

  // Splits LINE; continuation lines come from m_more (the callback is
  // given only when WITH_GETLINE). Returns the command word and arguments.
  words split(const char *line, bool with_getline = false) {
    // Running out of lines is reported as success with a null line, not as an error. A line handed
    // out is a heap copy that the splitter must free; the block count in TearDown checks this.
    auto getline = [&](char **out, int cont) -> vesk_err_t {
      m_conts.push_back(cont);
      if (m_more.empty()) {
        *out = nullptr;
      } else {
        *out = vesk_strdup(m_more.front().c_str());
        m_more.pop_front();
      }
      return VESK_ERR_NONE;
    };
    // Starts at -1, which no successful split yields, since a bare command already gives 0.
    int argc = -1;
    char **argv = nullptr;
    m_err = with_getline ? vesk_parser_split_cmdline(line, getline, &argc, &argv)
                         : vesk_parser_split_cmdline(line, nullptr, &argc, &argv);
    words out;
    // On failure argv is not read or freed here, so the splitter must have released its own
    // blocks. The empty result differs from that of an empty line, which is one empty word.
    if (m_err != VESK_ERR_NONE) return out;
    // argc leaves out the command word, hence the <= and the null expected at argc + 1. For "echo
    // a" argc is 1 and argv holds "echo", "a" and null.
    for (int i = 0; i <= argc; i++) out.push_back(argv[i]);
    EXPECT_EQ(argv[argc + 1], nullptr);
    // Two blocks are owned by the caller: the text of all words, which starts at argv[0], and the
    // pointer array. The text goes first because its address is read from the array.
    vesk_free(argv[0]);
    vesk_free(argv);
    return out;
  }

  size_t m_blocks = 0;
  std::deque<std::string> m_more;
  std::vector<int> m_conts;
  vesk_err_t m_err = VESK_ERR_NONE;
};

// Tests the step function alone, with no environment, so it needs no fixture.
TEST(ParserStateTest, Transitions) {
  // A result of 0 means the character only changes the state and adds nothing to the word. A
  // double quote after a plain name opens a quoted part, but after a name inside quotes (QVARNAME)
  // it ends both the name and the quotes in one step.
  struct {
    vesk_parser_state from;
    char c;
    vesk_parser_state to;
    char result;
  } cases[] = {
      {VESK_PARSER_STATE_PLAIN, 'a', VESK_PARSER_STATE_PLAIN, 'a'},
      {VESK_PARSER_STATE_PLAIN, ' ', VESK_PARSER_STATE_PLAIN, ' '},
      {VESK_PARSER_STATE_PLAIN, '\'', VESK_PARSER_STATE_SQUOTE, 0},
      {VESK_PARSER_STATE_PLAIN, '"', VESK_PARSER_STATE_DQUOTE, 0},
      {VESK_PARSER_STATE_PLAIN, '$', VESK_PARSER_STATE_DOLLAR, 0},
      {VESK_PARSER_STATE_PLAIN, '\\', VESK_PARSER_STATE_ESCAPE, 0},
      {VESK_PARSER_STATE_ESCAPE, '"', VESK_PARSER_STATE_PLAIN, '"'},
      {VESK_PARSER_STATE_ESCAPE, ' ', VESK_PARSER_STATE_PLAIN, ' '},
      {VESK_PARSER_STATE_SQUOTE, '$', VESK_PARSER_STATE_SQUOTE, '$'},
      {VESK_PARSER_STATE_SQUOTE, '\'', VESK_PARSER_STATE_PLAIN, 0},
      {VESK_PARSER_STATE_DQUOTE, '\'', VESK_PARSER_STATE_DQUOTE, '\''},
      {VESK_PARSER_STATE_DQUOTE, '$', VESK_PARSER_STATE_QDOLLAR, 0},
      {VESK_PARSER_STATE_DQUOTE, '"', VESK_PARSER_STATE_PLAIN, 0},
      {VESK_PARSER_STATE_DOLLAR, '{', VESK_PARSER_STATE_BRACED, 0},
      {VESK_PARSER_STATE_DOLLAR, 'v', VESK_PARSER_STATE_VARNAME, 'v'},
      {VESK_PARSER_STATE_DOLLAR, '?', VESK_PARSER_STATE_SPECIAL, '?'},
      {VESK_PARSER_STATE_DOLLAR, ' ', VESK_PARSER_STATE_PLAIN, ' '},
      {VESK_PARSER_STATE_VARNAME, '_', VESK_PARSER_STATE_VARNAME, '_'},
      {VESK_PARSER_STATE_VARNAME, '9', VESK_PARSER_STATE_VARNAME, '9'},
      // A plain name ends at any other character, which is then read as
      // it would be outside the name.
      {VESK_PARSER_STATE_VARNAME, ' ', VESK_PARSER_STATE_PLAIN, ' '},
      {VESK_PARSER_STATE_VARNAME, '/', VESK_PARSER_STATE_PLAIN, '/'},
      {VESK_PARSER_STATE_VARNAME, ';', VESK_PARSER_STATE_PLAIN, ';'},
      {VESK_PARSER_STATE_VARNAME, '"', VESK_PARSER_STATE_DQUOTE, 0},
      {VESK_PARSER_STATE_VARNAME, '$', VESK_PARSER_STATE_DOLLAR, 0},
      {VESK_PARSER_STATE_VARNAME, '\\', VESK_PARSER_STATE_ESCAPE, 0},
      {VESK_PARSER_STATE_SPECIAL, 'a', VESK_PARSER_STATE_PLAIN, 'a'},
      {VESK_PARSER_STATE_SPECIAL, '\'', VESK_PARSER_STATE_SQUOTE, 0},
      {VESK_PARSER_STATE_BRACED, ' ', VESK_PARSER_STATE_BRACED, ' '},
      {VESK_PARSER_STATE_BRACED, '}', VESK_PARSER_STATE_PLAIN, 0},
      {VESK_PARSER_STATE_QDOLLAR, '{', VESK_PARSER_STATE_QBRACED, 0},
      {VESK_PARSER_STATE_QDOLLAR, 'v', VESK_PARSER_STATE_QVARNAME, 'v'},
      {VESK_PARSER_STATE_QDOLLAR, '?', VESK_PARSER_STATE_QSPECIAL, '?'},
      {VESK_PARSER_STATE_QVARNAME, 'v', VESK_PARSER_STATE_QVARNAME, 'v'},
      {VESK_PARSER_STATE_QVARNAME, ' ', VESK_PARSER_STATE_DQUOTE, ' '},
      {VESK_PARSER_STATE_QVARNAME, '/', VESK_PARSER_STATE_DQUOTE, '/'},
      {VESK_PARSER_STATE_QVARNAME, '$', VESK_PARSER_STATE_QDOLLAR, 0},
      {VESK_PARSER_STATE_QVARNAME, '"', VESK_PARSER_STATE_PLAIN, 0},
      {VESK_PARSER_STATE_QSPECIAL, 'x', VESK_PARSER_STATE_DQUOTE, 'x'},
      {VESK_PARSER_STATE_QSPECIAL, '"', VESK_PARSER_STATE_PLAIN, 0},
      {VESK_PARSER_STATE_QBRACED, '}', VESK_PARSER_STATE_DQUOTE, 0},
  };
  for (const auto &c : cases) {
    // Preset to a non-zero value, so an expected 0 shows that the function wrote it.
    char result = 'x';
    EXPECT_EQ(vesk_parser_cmdline_state(c.from, c.c, &result), c.to)
        << "state " << c.from << " char '" << c.c << "'";
    EXPECT_EQ(result, c.result) << "state " << c.from << " char '" << c.c << "'";
  }
}

TEST_F(ParserTest, SplitsSingleLines) {
  // The first expected word is the command. Only blanks separate words: a tab stays inside its
  // word, and so does the blank in the value of x. In the case mixing all quotes, $a gives A bare
  // and in double quotes but stays as typed in single quotes, so the word is AA$a.
  struct {
    const char *line;
    words expected;
  } cases[] = {
      {"ls   (hd0)   /", {"ls", "(hd0)", "/"}},
      {"  ls", {"ls"}},
      {"echo \"a b\" 'c d'", {"echo", "a b", "c d"}},
      {"echo a\\ b", {"echo", "a b"}},
      {"echo a\\\\b \\$x \\\"", {"echo", "a\\b", "$x", "\""}},
      {"echo 'a$x\"' \"a'b\"", {"echo", "a$x\"", "a'b"}},
      {"echo $x", {"echo", "1 2"}},
      {"echo ${x}", {"echo", "1 2"}},
      {"echo ${x}y", {"echo", "1 2y"}},
      {"echo $x z", {"echo", "1 2", "z"}},
      {"echo \"$x\"", {"echo", "1 2"}},
      {"echo \"${x}\"z", {"echo", "1 2z"}},
      {"echo \"$x z\"", {"echo", "1 2 z"}},
      {"echo pre$a", {"echo", "preA"}},
      {"echo $undefined", {"echo", ""}},
      // A plain name is letters, digits and "_", or "?"; a braced one ends at "}".
      {"echo $a/b", {"echo", "A/b"}},
      {"echo ${a/b}", {"echo", "slash"}},
      {"echo ${a}/b", {"echo", "A/b"}},
      {"echo $a$a;$a", {"echo", "AA;A"}},
      {"echo $a\"$a\"'$a' \"$a/$a\"", {"echo", "AA$a", "A/A"}},
      {"echo $a\\ b", {"echo", "A b"}},
      {"echo $?a \"$?\"", {"echo", "0a", "0"}},
      {"echo \"\" a ''", {"echo", "a", ""}},
      {"a\tb", {"a\tb"}},
      {"x=1", {"x=1"}},
      {"", {""}},
      {"    ", {""}},
      // A trailing blank adds no empty word; quotes or a variable do.
      {"ls / ", {"ls", "/"}},
      {"ls   ", {"ls"}},
      {"echo '' ", {"echo", ""}},
      {"echo $undefined ", {"echo", ""}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(split(c.line), c.expected) << "line: " << c.line;
    // Checked beside the words so that a failing line is reported with its own error code and not
    // just as a missing result.
    EXPECT_EQ(m_err, VESK_ERR_NONE) << "line: " << c.line;
  }
}

TEST_F(ParserTest, ContinuationLines) {
  // The count of calls shows when the splitter stops asking. After "echo 'a" an empty line leaves
  // the quote open, so a second line is fetched; after "echo a\" an empty line completes the
  // command, and "b" is never read.
  struct {
    const char *line;
    std::vector<std::string> more;
    words expected;
    size_t asked;  // getline calls
  } cases[] = {
      // An open quote joins the next line without a separator.
      {"echo \"abc", {"def\""}, {"echo", "abcdef"}, 1},
      {"echo 'a", {"", "b c'"}, {"echo", "ab c"}, 2},
      // A trailing backslash and the line break vanish: the word goes on,
      // and blanks on the next line separate words as usual.
      {"echo a\\", {"b"}, {"echo", "ab"}, 1},
      {"echo a\\", {" b"}, {"echo", "a", "b"}, 1},
      {"search --set=root \\", {"  1234-ABCD"}, {"search", "--set=root", "1234-ABCD"}, 1},
      {"echo a\\", {"", "b"}, {"echo", "a"}, 1},
      // A lone "$" at the end continues too.
      {"echo $", {"x"}, {"echo", "1 2"}, 1},
      // No further line: end as if the quote were closed.
      {"echo \"abc", {}, {"echo", "abc"}, 1},
      // A closed line asks for nothing.
      {"echo abc", {"unused"}, {"echo", "abc"}, 0},
      // An empty line is replaced by the next one.
      {"", {"ls x"}, {"ls", "x"}, 1},
      {"", {}, {""}, 1},
  };
  for (const auto &c : cases) {
    // Replaces the whole queue, because some cases leave lines unread on purpose.
    m_more.assign(c.more.begin(), c.more.end());
    m_conts.clear();
    EXPECT_EQ(split(c.line, true), c.expected) << "line: " << c.line;
    EXPECT_EQ(m_conts.size(), c.asked) << "line: " << c.line;
    // The flag is 1 on every call, even when the first line was empty and the line fetched takes
    // its place.
    for (int cont : m_conts) EXPECT_EQ(cont, 1);
  }
  // Lines left by the last cases must not reach a later split.
  m_more.clear();
}

TEST_F(ParserTest, LimitsOfTheSplitBuffers) {
  // 1023 characters and the final NUL fill the 1024-byte buffer exactly.
  std::string fits(1023, 'a');
  EXPECT_EQ(split(fits.c_str()), words{fits});
  EXPECT_EQ(m_err, VESK_ERR_NONE);

  // One character more, so the final NUL no longer fits.
  std::string too_long(1024, 'a');
  EXPECT_TRUE(split(too_long.c_str()).empty());
  EXPECT_EQ(m_err, VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "command line too long");
  harness::clear_errors();

  // Expansion counts as well, and so do word ends.
  std::string value(600, 'v');
  ASSERT_EQ(vesk_env_set("big", value.c_str()), VESK_ERR_NONE);
  // Only 17 characters are typed, but the two values alone expand to 1200, more than the 1024
  // bytes available.
  EXPECT_TRUE(split("echo ${big}${big}").empty());
  EXPECT_EQ(m_err, VESK_ERR_BAD_ARGUMENT);
  harness::clear_errors();
  std::string many;
  // Each "a" takes two bytes with the NUL that ends it, so 600 words need 1200 bytes although they
  // hold only 600 letters.
  for (int i = 0; i < 600; i++) many += "a ";
  EXPECT_TRUE(split(many.c_str()).empty());
  EXPECT_EQ(m_err, VESK_ERR_BAD_ARGUMENT);
  harness::clear_errors();

  // Names of up to 199 characters fit the name buffer.
  std::string name(199, 'n');
  ASSERT_EQ(vesk_env_set(name.c_str(), "found"), VESK_ERR_NONE);
  // The braced and the plain form are both tried, since they collect the name in different states.
  EXPECT_EQ(split(("echo ${" + name + "}").c_str()), (words{"echo", "found"}));
  EXPECT_EQ(split(("echo $" + name).c_str()), (words{"echo", "found"}));
  vesk_env_unset(name.c_str());
  // The added "n" makes the name 200 characters long, the first length to be refused.
  EXPECT_TRUE(split(("echo ${" + name + "n}").c_str()).empty());
  EXPECT_EQ(m_err, VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "variable name too long");
  harness::clear_errors();

  // A continuation line that overflows frees what it was given.
  m_more = {std::string(2000, 'b') + "\""};
  // The first line fits, and the 2000 characters fetched to close its quote do not. The error is
  // left for TearDown to clear, after the block count has been compared.
  EXPECT_TRUE(split("echo \"a", true).empty());
  EXPECT_EQ(m_err, VESK_ERR_BAD_ARGUMENT);
}

// A parser that records its lines and, for lines starting with "join",
// takes the next line from the getline it is handed.
std::vector<std::string> parsed;
vesk_err_t record_line(char *line, vesk_reader_getline_t getline) {
  std::string text = line;
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  if (text.rfind("join", 0) == 0) {
    char *next = nullptr;
    EXPECT_EQ(getline(&next, 1), VESK_ERR_NONE);
    text += "+" + std::string(next ? next : "<none>");
    // A line fetched this way belongs to the parser that asked for it.
    vesk_free(next);
  }
  parsed.push_back(text);
  // Never fails by itself, so an error returned by vesk_parser_execute in these tests comes from
  // vesk_errno.
  return VESK_ERR_NONE;
}
vesk_parser recording_parser = {nullptr, "recording", nullptr, nullptr, record_line};

// Makes recording_parser the current parser for each test and puts the former one back, since the
// parser class is shared by the whole test program.
class ParserExecuteTest : public ParserTest {
 protected:
  void SetUp() override {
    ParserTest::SetUp();
    // Read before registering, so it holds the handler that stood before this fixture touched the
    // class.
    m_saved = vesk_parser_class.cur_handler;
    vesk_parser_register(&recording_parser);
    ASSERT_EQ(vesk_handler_set_current(&vesk_parser_class,
                                       reinterpret_cast<vesk_handler *>(&recording_parser)),
              VESK_ERR_NONE);
    parsed.clear();
  }
  void TearDown() override {
    // Switches away from recording_parser before it is unregistered. With no former handler there
    // is nothing to switch to, and the direct assignment below resets the field to null.
    if (m_saved) {
      EXPECT_EQ(vesk_handler_set_current(&vesk_parser_class, m_saved), VESK_ERR_NONE);
    }
    vesk_parser_unregister(&recording_parser);
    vesk_parser_class.cur_handler = m_saved;
    ParserTest::TearDown();
  }

  std::vector<std::string> execute(const char *text) {
    parsed.clear();
    // vesk_parser_execute takes a writable buffer, so the text is copied and not passed as a
    // literal.
    std::string buf = text;
    EXPECT_EQ(vesk_parser_execute(buf.data()), VESK_ERR_NONE);
    return parsed;
  }

  vesk_handler *m_saved = nullptr;
};

TEST_F(ParserExecuteTest, RunsEveryPiece) {
  using lines = std::vector<std::string>;
  // Newlines separate pieces and do not end them: "a\nb\n" has a third, empty piece, and an empty
  // text has one. A line taken through getline is used up, so "join\nnext\nlast" gives two
  // records, not three.
  EXPECT_EQ(execute("a\nb"), (lines{"a", "b"}));
  EXPECT_EQ(execute("a\nb\n"), (lines{"a", "b", ""}));
  EXPECT_EQ(execute(""), (lines{""}));
  EXPECT_EQ(execute("join\nnext\nlast"), (lines{"join+next", "last"}));
  EXPECT_EQ(execute("first\njoin"), (lines{"first", "join+<none>"}));
}

TEST_F(ParserExecuteTest, PendingErrorIsTheResult) {
  parsed.clear();
  std::string buf = "a";
  // Set before the run. record_line returns no error, so the result can only be this one, carried
  // through to the caller.
  vesk_error(VESK_ERR_BAD_FS, "left over");
  EXPECT_EQ(vesk_parser_execute(buf.data()), VESK_ERR_BAD_FS);
}

}  // namespace
