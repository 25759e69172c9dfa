// The terminal layer: UTF-8 assembly, tabs, the pager, cls, the cursor
// state and the reader loop.
#include <string.h>
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/term.h>

#include <deque>
#include <string>
#include <vector>

#include "harness.h"

namespace {

class TermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
  }
  void TearDown() override { harness::clear_errors(); }

  static void put_bytes(const std::string &s) {
    // Going through unsigned char keeps bytes such as 0xe2 positive where plain char is signed.
    // The loop follows the string's length, so embedded NULs are sent as well.
    for (unsigned char c : s) vesk_putchar(c);
  }
  static size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
  }
};

// After the platform was shut down no terminal is current: nothing crashes.
TEST_F(TermTest, NoCurrentHandlers) {
  // The handlers are put back before the first expectation, since the harness and later tests need
  // a current terminal; results wait in locals until then.
  vesk_handler *in = vesk_term_input_class.cur_handler;
  vesk_handler *out = vesk_term_output_class.cur_handler;
  vesk_term_input_class.cur_handler = nullptr;
  vesk_term_output_class.cur_handler = nullptr;
  int key = vesk_getkey(), waiting = vesk_checkkey();
  uint16_t wh = vesk_getwh(), xy = vesk_getxy();
  vesk_ssize_t width = vesk_getcharwidth('a');
  vesk_gotoxy(1, 2);
  vesk_printf("lost\n");
  vesk_cls();
  vesk_term_input_class.cur_handler = in;
  vesk_term_output_class.cur_handler = out;
  EXPECT_EQ(key, -1);
  EXPECT_EQ(waiting, -1);
  // The fallback size is 80 columns by 25 rows: 0x50 in the high byte and 0x19 in the low byte.
  EXPECT_EQ(wh, 0x5019);
  EXPECT_EQ(xy, 0);
  EXPECT_EQ(width, 1);
  EXPECT_EQ(harness::output(), "");
}

TEST_F(TermTest, Utf8BytesAssembleIntoOneCharacter) {
  // These three bytes encode U+20AC. Nothing may reach the terminal until the last one completes
  // the character.
  vesk_putchar(0xe2);
  vesk_putchar(0x82);
  EXPECT_EQ(harness::raw_output(), "");
  vesk_putchar(0xac);
  EXPECT_EQ(harness::raw_output(), "\xe2\x82\xac");
}

TEST_F(TermTest, InvalidAndNulBytes) {
  struct {
    std::string in, out;
  } cases[] = {
      // The bytes collected so far become one "?"; the byte that broke the
      // sequence is taken afresh.
      {"\xc3(a", "?(a"},
      {"\xe2\x82(", "?("},
      {"\xc3\xc3\xa9", "?\xc3\xa9"},
      {"\x80z", "?z"},  // a stray continuation byte
      {"\xff", "?"},    // never a valid first byte
      {"\xc3\xff", "??"},
      {std::string("a\0b", 3), "ab"},
      // A NUL inside a sequence is dropped; the sequence still completes.
      {std::string("\xe2\0\x82\xac", 4), "\xe2\x82\xac"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  // In the case c3 ff, the second byte breaks the sequence and gives the first "?", then is
  // invalid by itself and gives another. In c3 c3 a9 the second c3 breaks the first but starts a
  // good sequence, so only one "?" appears.
  for (const auto &c : cases) {
    harness::clear_output();
    put_bytes(c.in);
    EXPECT_EQ(harness::output(), c.out);
  }
  // Many NULs must not fill the assembly buffer.
  harness::clear_output();
  for (int i = 0; i < 100; i++) vesk_putchar(0);
  put_bytes("ok");
  EXPECT_EQ(harness::output(), "ok");
}

TEST_F(TermTest, NewlineAddsCarriageReturn) {
  // The raw output keeps the carriage return, which the plain output used by other tests leaves
  // out.
  put_bytes("a\nb");
  EXPECT_EQ(harness::raw_output(), "a\n\rb");
}

// The expected count is 8 - column % 8: column 5 needs 3 spaces to reach 8, and column 15 needs 1
// to reach 16. A cursor already on a stop moves a full 8.
TEST_F(TermTest, TabsExpandToNextMultipleOfEight) {
  struct {
    int column;
    size_t spaces;
  } cases[] = {{5, 3}, {8, 8}, {0, 8}, {15, 1}};
  for (const auto &c : cases) {
    vesk_gotoxy(static_cast<uint8_t>(c.column), 3);
    harness::clear_output();
    vesk_putcode('\t');
    EXPECT_EQ(harness::raw_output(), std::string(c.spaces, ' ')) << "column " << c.column;
    EXPECT_EQ(harness::cursor_x(), c.column + static_cast<int>(c.spaces));
  }
}

// A terminal with only the required operations: no getxy, no colour state,
// no cursor or refresh, and the flags given.
std::string minimal_out;
int minimal_cls_calls = 0;
void min_putchar(uint32_t c) { minimal_out += static_cast<char>(c); }
vesk_ssize_t min_width(uint32_t) { return 1; }
// Packed as the terminal layer expects it, with the width in the high byte and the height in the
// low byte.
uint16_t min_getwh() { return (80 << 8) | 25; }
void min_gotoxy(uint8_t, uint8_t) {}
void min_cls() { minimal_cls_calls++; }
vesk_term_output minimal_term = {
    nullptr,    "minimal", nullptr, nullptr, min_putchar, min_width, min_getwh, nullptr,
    min_gotoxy, min_cls,   nullptr, nullptr, nullptr,     nullptr,   nullptr,   0,
};

// Runs each test with minimal_term as the current output. The terminal and its counters are
// globals, so they are reset around each test.
class MinimalTermTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    minimal_out.clear();
    minimal_cls_calls = 0;
    vesk_term_register_output(&minimal_term);
    ASSERT_EQ(vesk_handler_set_current(&vesk_term_output_class,
                                       reinterpret_cast<vesk_handler *>(&minimal_term)),
              VESK_ERR_NONE);
  }
  void TearDown() override {
    // A test may have set the dumb flag on the shared terminal. The capture terminal is made
    // current before this one is unregistered, so the current handler does not stay on a terminal
    // that has left the list.
    minimal_term.flags = 0;
    harness::use_capture_terminal();
    vesk_term_unregister_output(&minimal_term);
    TermTest::TearDown();
  }
};

TEST_F(MinimalTermTest, OptionalOperationsAreSkipped) {
  // Without getxy the column is unknown, so the tab is passed on as it is instead of being
  // expanded.
  vesk_putcode('\t');
  EXPECT_EQ(minimal_out, "\t");
  vesk_setcolorstate(VESK_TERM_COLOR_HIGHLIGHT);
  vesk_setcolor(1, 2);
  // The starting values differ from the 1 and 2 just set, so the checks show that vesk_getcolor
  // leaves its arguments untouched when the terminal has no such operation.
  uint8_t n = 7, h = 9;
  vesk_getcolor(&n, &h);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(h, 9);
  vesk_refresh();
  // Without a setcursor operation the recorded state does not change.
  int before = vesk_getcursor();
  // The call returns the previous state, and so does the query after it, because nothing was
  // switched.
  EXPECT_EQ(vesk_setcursor(!before), before);
  EXPECT_EQ(vesk_getcursor(), before);
}

TEST_F(MinimalTermTest, ClsOnDumbTerminalOnlyStartsLine) {
  vesk_cls();
  EXPECT_EQ(minimal_cls_calls, 1);
  EXPECT_EQ(minimal_out, "");
  // With the flag set, vesk_cls writes a line break instead of calling the terminal's cls, so the
  // call count stays at 1.
  minimal_term.flags = VESK_TERM_DUMB;
  vesk_cls();
  EXPECT_EQ(minimal_cls_calls, 1);
  EXPECT_EQ(minimal_out, "\n\r");
}

TEST_F(TermTest, ClsWithDebugSetKeepsScreen) {
  // The variable is set inside a context of its own, which is closed at the end.
  ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
  vesk_gotoxy(10, 5);
  ASSERT_EQ(vesk_env_set("debug", "disk"), VESK_ERR_NONE);
  // While debug is set, the newline only moves the cursor from row 5 to row 6, so earlier messages
  // stay visible.
  vesk_cls();
  EXPECT_EQ(harness::output(), "\n");
  EXPECT_EQ(harness::cursor_y(), 6);
  vesk_env_unset("debug");
  vesk_cls();
  EXPECT_EQ(harness::cursor_x(), 0);
  EXPECT_EQ(harness::cursor_y(), 0);
  // The second vesk_cls moves the cursor home without writing characters, so the output still
  // holds just the first newline.
  EXPECT_EQ(harness::output(), "\n");
  EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
}

// A terminal that records cursor moves, colour states and cursor switches.
std::vector<std::string> events;
std::string events_text;
int ev_x = 0, ev_y = 0;
// Follows the cursor as a screen would: a newline changes only the row and stops at 24, the last
// of 25, while a carriage return resets the column. The pager test depends on this position
// through ev_getxy.
void ev_putchar(uint32_t c) {
  events_text += static_cast<char>(c);
  if (c == '\n')
    ev_y = ev_y < 24 ? ev_y + 1 : 24;
  else if (c == '\r')
    ev_x = 0;
  else
    ev_x++;
}
vesk_ssize_t ev_width(uint32_t) { return 1; }
uint16_t ev_getwh() { return (80 << 8) | 25; }
uint16_t ev_getxy() { return static_cast<uint16_t>((ev_x << 8) | ev_y); }
// Logged as well as applied, so a test can check the order of moves relative to colour changes.
void ev_gotoxy(uint8_t x, uint8_t y) {
  ev_x = x;
  ev_y = y;
  events.push_back("goto " + std::to_string(x) + "," + std::to_string(y));
}
void ev_cls() {}
// Records the state with the amount of text written before the switch.
void ev_colorstate(vesk_term_color_state s) {
  events.push_back("state " + std::to_string(s) + "@" + std::to_string(events_text.size()));
}
int cursor_calls = 0;
void ev_setcursor(int) { cursor_calls++; }
vesk_term_output event_term = {
    nullptr,   "events", nullptr,       nullptr, ev_putchar, ev_width,     ev_getwh, ev_getxy,
    ev_gotoxy, ev_cls,   ev_colorstate, nullptr, nullptr,    ev_setcursor, nullptr,  0,
};

// Text, events and position are cleared before event_term becomes current, because the offsets in
// the events count from the start of events_text.
class EventTermTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    events.clear();
    events_text.clear();
    ev_x = ev_y = 0;
    vesk_term_register_output(&event_term);
    ASSERT_EQ(vesk_handler_set_current(&vesk_term_output_class,
                                       reinterpret_cast<vesk_handler *>(&event_term)),
              VESK_ERR_NONE);
  }
  void TearDown() override {
    harness::use_capture_terminal();
    vesk_term_unregister_output(&event_term);
    TermTest::TearDown();
  }
};

TEST_F(EventTermTest, PagerPromptIsHighlightedAndErased) {
  vesk_set_more(1);
  // The key is queued in advance, so the prompt finds an answer when it appears.
  harness::push_key('q');
  for (int i = 0; i < 23; i++) vesk_putcode('\n');
  put_bytes("abc");
  // The pager leaves the terminal alone until the screenful is complete; 23 newlines and some text
  // on the next line are not enough.
  EXPECT_TRUE(events.empty());
  vesk_putcode('\n');  // the 24th
  vesk_set_more(0);
  // The prompt goes on the last row; then the cursor returns to where the
  // 24th newline left it, column 0 of row 24.
  const size_t before = 23 * 2 + 3 + 2;
  std::vector<std::string> expected = {
      "goto 1,24",
      "state 2@" + std::to_string(before),
      "state 0@" + std::to_string(before + 8),
      "goto 1,24",
      "goto 0,24",
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(events_text.substr(before), "--MORE--        ");
  EXPECT_EQ(harness::pending_keys(), 0u);
}

TEST_F(EventTermTest, SetcursorRecordsState) {
  cursor_calls = 0;
  // The result of the first call is not checked, as the state left by earlier tests is unknown.
  // From here on each call must return what the one before it set.
  vesk_setcursor(1);
  EXPECT_EQ(vesk_setcursor(0), 1);
  EXPECT_EQ(vesk_getcursor(), 0);
  EXPECT_EQ(vesk_setcursor(1), 0);
  EXPECT_EQ(vesk_getcursor(), 1);
  EXPECT_EQ(cursor_calls, 3);
}

// Prints LINES numbered lines and returns the line numbers after which the
// pager stopped.
std::vector<int> page(int lines) {
  // The caller must queue a key for each stop it expects before calling this.
  std::vector<int> stops;
  for (int i = 1; i <= lines; i++) {
    // Clearing before each line ties a prompt to the line that caused it. The prompt can still be
    // found after it was erased, because the capture keeps all text written.
    harness::clear_output();
    vesk_printf("L%d\n", i);
    if (harness::output().find("--MORE--") != std::string::npos) stops.push_back(i);
  }
  return stops;
}

TEST_F(TermTest, PagerStopsEveryScreenful) {
  vesk_set_more(1);
  harness::push_keys(
      "\r"
      "q"
      "\n"
      "x");
  // Enter lets one line through; another key a full 24.
  EXPECT_EQ(page(73), (std::vector<int>{24, 25, 49, 50}));
  EXPECT_EQ(harness::pending_keys(), 0u);
  vesk_set_more(0);
  EXPECT_TRUE(page(60).empty());
}

TEST_F(TermTest, SetMoreCounts) {
  vesk_set_more(1);
  vesk_set_more(1);
  vesk_set_more(0);
  harness::push_keys("q");
  EXPECT_EQ(page(30), (std::vector<int>{24}));
  vesk_set_more(0);
  EXPECT_TRUE(page(30).empty());
  // Switching resets the line count.
  vesk_set_more(1);
  page(20);
  vesk_set_more(1);
  harness::push_keys("q");
  EXPECT_EQ(page(24), (std::vector<int>{24}));
  // Two calls match the two that switched the pager on; with one, it would stay on for later
  // tests.
  vesk_set_more(0);
  vesk_set_more(0);
}

// Reader-loop plumbing: lines from a queue, a parser that records them.
std::deque<std::string> loop_lines;
std::vector<std::string> loop_parsed;
// Records each line it is given. "fail" raises an error but is recorded all the same, and "join"
// asks for a continuation line, which the parser then owns and must free.
vesk_err_t loop_parse(char *line, vesk_reader_getline_t getline) {
  std::string text = line;
  if (text == "fail") vesk_error(VESK_ERR_BAD_FS, "boom");
  if (text == "join") {
    char *next = nullptr;
    (void)getline(&next, 1);
    text += "+" + std::string(next ? next : "<none>");
    vesk_free(next);
  }
  loop_parsed.push_back(text);
  vesk_printf("[%s]", text.c_str());
  // Hands back the error raised for "fail", which the loop prints before it reads again.
  return vesk_errno;
}
vesk_parser loop_parser = {nullptr, "loop", nullptr, nullptr, loop_parse};

// Prints a mark for each call, so the output shows when the loop reads and whether it asks for a
// continuation. Lines are heap copies that the receiver frees; an empty queue gives a null line
// without an error, which ends the loop.
vesk_err_t queue_read_line(char **line, int cont) {
  vesk_printf(cont ? "<cont>" : "<read>");
  if (loop_lines.empty()) {
    *line = nullptr;
    return VESK_ERR_NONE;
  }
  *line = vesk_strdup(loop_lines.front().c_str());
  loop_lines.pop_front();
  return VESK_ERR_NONE;
}
vesk_reader queue_reader = {nullptr, "queue", nullptr, nullptr, queue_read_line};

// Swaps in the recording parser and the queue reader, and checks that no line is left unfreed.
class ReaderLoopTest : public TermTest {
 protected:
  void SetUp() override {
    TermTest::SetUp();
    // The current handlers are saved before the test ones are registered, so TearDown can restore
    // exactly what was there.
    m_parser = vesk_parser_class.cur_handler;
    m_reader = vesk_reader_class.cur_handler;
    vesk_parser_register(&loop_parser);
    vesk_reader_register(&queue_reader);
    vesk_parser_class.cur_handler = reinterpret_cast<vesk_handler *>(&loop_parser);
    vesk_reader_class.cur_handler = reinterpret_cast<vesk_handler *>(&queue_reader);
    loop_parsed.clear();
    // Taken last, so registration is not counted against the test.
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    vesk_parser_class.cur_handler = m_parser;
    vesk_reader_class.cur_handler = m_reader;
    vesk_parser_unregister(&loop_parser);
    vesk_reader_unregister(&queue_reader);
    TermTest::TearDown();
  }
  vesk_handler *m_parser = nullptr;
  vesk_handler *m_reader = nullptr;
  size_t m_blocks = 0;
};

TEST_F(ReaderLoopTest, CurrentReaderFeedsCurrentParser) {
  loop_lines = {"one", "fail", "join", "more", "two"};
  // An error already pending on entry is printed before the first read and does not become the
  // result of the loop.
  vesk_error(VESK_ERR_BAD_DEVICE, "earlier");
  EXPECT_EQ(vesk_reader_loop(nullptr), VESK_ERR_NONE);
  // Five lines give four entries because "join" takes "more" as its continuation. The final <read>
  // in the output is the call that finds the queue empty.
  EXPECT_EQ(loop_parsed, (std::vector<std::string>{"one", "fail", "join+more", "two"}));
  // Errors are printed before the next read; continuation comes from the
  // same reader.
  EXPECT_EQ(harness::output(),
            "error: earlier\n<read>[one]<read>[fail]error: boom\n<read><cont>[join+more]"
            "<read>[two]<read>");
}

TEST_F(ReaderLoopTest, GivenGetlineIsUsed) {
  std::deque<std::string> mine = {"a", "join", "b"};
  int calls = 0;
  // The lambda keeps state by reference, so the loop and the parser's continuation request draw
  // from the same queue and counter.
  auto getline = [&](char **line, int) -> vesk_err_t {
    calls++;
    *line = mine.empty() ? nullptr : vesk_strdup(mine.front().c_str());
    if (!mine.empty()) mine.pop_front();
    return VESK_ERR_NONE;
  };
  loop_lines = {"not used"};
  EXPECT_EQ(vesk_reader_loop(getline), VESK_ERR_NONE);
  EXPECT_EQ(loop_parsed, (std::vector<std::string>{"a", "join+b"}));
  // "a", "join", the "b" fetched by the parser, and the null line that ends the loop.
  EXPECT_EQ(calls, 4);
  // The queue is shared by the tests, and this line was left in it on purpose.
  loop_lines.clear();
}

// A null line with an error differs from plain end of input: the loop returns the error, and the
// parser is not called.
TEST_F(ReaderLoopTest, FailingReaderEndsLoopWithItsError) {
  auto failing = [](char **line, int) -> vesk_err_t {
    *line = nullptr;
    return vesk_error(VESK_ERR_OUT_OF_MEMORY, "out of memory");
  };
  EXPECT_EQ(vesk_reader_loop(failing), VESK_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(loop_parsed.empty());
}

}  // namespace
