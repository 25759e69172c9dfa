// The firmware console terminal: key translation and the pending key,
// character mapping, screen size, colours and clearing.
#include <string.h>
#include <vesk/term.h>

#include <deque>
#include <string>
#include <vector>

#include "efi_world.h"
#include "harness.h"

namespace {

// Scripted ConIn: keys served in order; reads and waits are counted.
std::deque<vesk_efi_input_key> g_keys;
unsigned g_reads;
unsigned g_waits;
// Makes scripted_wait fail, to show how getkey gives up.
bool g_wait_fails;

vesk_efi_status_t scripted_read_key(vesk_efi_simple_input_interface *, vesk_efi_input_key *key) {
  // Counted before the queue is looked at, so reads that find no key count too.
  g_reads++;
  if (g_keys.empty()) return VESK_EFI_NOT_READY;
  *key = g_keys.front();
  g_keys.pop_front();
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t scripted_wait(vesk_efi_uintn_t n, vesk_efi_event_t *events,
                                vesk_efi_uintn_t *index) {
  g_waits++;
  // Only a wait for exactly one event, the key event of ConIn, is accepted. A console waiting for
  // anything else gets an error, which the tests see as a missing key.
  if (g_wait_fails || n != 1 || events[0] != vesk_efi_system_table->con_in->wait_for_key)
    return VESK_EFI_INVALID_PARAMETER;
  *index = 0;
  // Success does not promise a key: this never blocks and does not look at the queue. A test
  // calling getkey() must therefore have a usable key queued or pending.
  return VESK_EFI_SUCCESS;
}

// ConOut calls worth watching, forwarded to the simulator's own.
std::vector<std::string> g_calls;
// The simulator's own functions, saved by SetUp before it puts the watching ones in their place;
// saved later, they would make the watchers call themselves.
vesk_efi_status_t (*g_set_attributes)(vesk_efi_simple_text_output_interface *, vesk_efi_uintn_t);
vesk_efi_status_t (*g_clear_screen)(vesk_efi_simple_text_output_interface *);
bool g_test_string_fails;

vesk_efi_status_t watched_set_attributes(vesk_efi_simple_text_output_interface *self,
                                         vesk_efi_uintn_t a) {
  char buf[32];
  // The # flag adds 0x to every value but zero, so attribute 0 is recorded as "attr 0" and 7 as
  // "attr 0x7".
  snprintf(buf, sizeof buf, "attr %#x", a);
  g_calls.push_back(buf);
  return g_set_attributes(self, a);
}
vesk_efi_status_t watched_clear_screen(vesk_efi_simple_text_output_interface *self) {
  g_calls.push_back("clear");
  return g_clear_screen(self);
}
// Answers without asking the simulator, so the test alone decides whether a character counts as
// displayable.
vesk_efi_status_t scripted_test_string(vesk_efi_simple_text_output_interface *,
                                       vesk_efi_char16_t *) {
  g_calls.push_back("test");
  return g_test_string_fails ? VESK_EFI_UNSUPPORTED : VESK_EFI_SUCCESS;
}

// Finds the record named "console" in a terminal class, or null when it is not registered. The
// cast relies on terminal records beginning with the fields of vesk_handler, and the caller must
// pick the T that belongs to the class, as nothing checks it.
template <typename T>
T *find_handler(vesk_handler_class &cls) {
  for (vesk_handler *h = cls.handler_list; h; h = h->next)
    if (strcmp(h->name, "console") == 0) return reinterpret_cast<T *>(h);
  return nullptr;
}

emu::options console_options() {
  emu::options o;
  o.capture_output = true;
  return o;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // The options are a parameter because the simulated firmware is set up on construction; derived
  // fixtures change the screen through it.
  explicit ConsoleTest(const emu::options &o = console_options()) : m_world(o) {}

  void SetUp() override {
    ASSERT_TRUE(m_world.ok());
    // The capture terminal stays current; the console records are called directly.
    harness::use_capture_terminal();
    harness::clear_errors();
    g_keys.clear();
    g_reads = g_waits = 0;
    g_wait_fails = false;
    g_calls.clear();
    g_test_string_fails = false;

    // All replacements are in place before vesk_console_init, so the console meets the scripted
    // firmware from its first call.
    vesk_efi_simple_text_output_interface *out = m_world.st()->con_out;
    g_set_attributes = out->set_attributes;
    g_clear_screen = out->clear_screen;
    out->set_attributes = watched_set_attributes;
    out->clear_screen = watched_clear_screen;
    out->test_string = scripted_test_string;
    m_world.st()->con_in->read_key_stroke = scripted_read_key;
    m_world.bs()->wait_for_event = scripted_wait;

    vesk_console_init();
    in = find_handler<vesk_term_input>(vesk_term_input_class);
    out_rec = find_handler<vesk_term_output>(vesk_term_output_class);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out_rec, nullptr);
    // Initialising may itself call ConOut. Those calls are dropped so that tests see only their
    // own.
    g_calls.clear();
  }
  void TearDown() override {
    // Drain a key a test may have left pending: it would leak into the next.
    g_keys.clear();
    // The queue is empty by now, so checkkey can only report a key the console already holds, and
    // getkey takes it without waiting. The pointer is null when SetUp stopped early.
    if (in && in->checkkey() != -1) in->getkey();
    vesk_console_fini();
    harness::clear_errors();
  }

  static void push(uint16_t scan, char16_t c = 0) { g_keys.push_back({scan, c}); }
  // Clearing first makes the result the output of this one character, as UTF-8, and empty if
  // nothing was printed.
  std::string shown(uint32_t c) {
    emu::clear_console_output();
    out_rec->putchar(c);
    return emu::console_output();
  }

  efi_world m_world;
  vesk_term_input *in = nullptr;
  vesk_term_output *out_rec = nullptr;
};

TEST_F(ConsoleTest, RecordsAreRegisteredAndRemoved) {
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  EXPECT_EQ(out_rec->getcharwidth(0x2500), 1);
  EXPECT_EQ(out_rec->refresh, nullptr);
  vesk_console_fini();
  EXPECT_EQ(find_handler<vesk_term_input>(vesk_term_input_class), nullptr);
  EXPECT_EQ(find_handler<vesk_term_output>(vesk_term_output_class), nullptr);
  // Registered again so that TearDown finds the console as SetUp left it.
  vesk_console_init();
  in = find_handler<vesk_term_input>(vesk_term_input_class);
}

TEST_F(ConsoleTest, ScanCodes) {
  // With scan code 0 the character is the key, so 'a' gives 'a'. Otherwise the scan code is looked
  // up: 0x01 gives 16, while one without a meaning, such as 0xffff, is read from the firmware and
  // dropped.
  struct {
    uint16_t scan;
    char16_t c;
    int key;  // -1: consumed, nothing pending
  } cases[] = {
      {0x00, 'a', 'a'}, {0x00, u'\u00e9', 0xe9},
      {0x01, 0, 16},    {0x02, 0, 14},
      {0x03, 0, 6},     {0x04, 0, 2},
      {0x05, 0, 1},     {0x06, 0, 5},
      {0x07, 0, -1},    {0x08, 0, 4},
      {0x09, 0, -1},    {0x0a, 0, -1},
      {0x0b, 0, 24},    {0x0c, 0, 1},
      {0x0d, 0, 5},     {0x0e, 0, -1},
      {0x15, 0, -1},    {0x17, 0, 27},
      {0x18, 0, -1},    {0xffff, 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.scan);
    push(c.scan, c.c);
    EXPECT_EQ(in->checkkey(), c.key);
    // After a dropped key getkey must not be called: the scripted wait keeps succeeding while no
    // key ever comes.
    if (c.key != -1) {
      EXPECT_EQ(in->getkey(), c.key);
    }
    EXPECT_EQ(in->checkkey(), -1);  // the key was taken or dropped
    EXPECT_TRUE(g_keys.empty());
  }
}

TEST_F(ConsoleTest, PendingKey) {
  push(0, 'x');
  push(0, 'y');
  EXPECT_EQ(in->checkkey(), 'x');
  unsigned reads = g_reads;
  // A key is waiting: no further reads, and checkkey gives it again.
  EXPECT_EQ(in->checkkey(), 'x');
  EXPECT_EQ(g_reads, reads);
  EXPECT_EQ(in->getkey(), 'x');
  // The held key is handed out without a wait; only 'y', still in the queue, needs one.
  EXPECT_EQ(g_waits, 0u);
  EXPECT_EQ(in->getkey(), 'y');
}

TEST_F(ConsoleTest, GetkeyWaitsPastConsumedKeys) {
  push(0x07);  // Insert: dropped
  push(0x0a);  // Page Down: dropped
  push(0x01);
  EXPECT_EQ(in->getkey(), 16);
  // One wait for each key: two that are dropped and the one that is returned.
  EXPECT_EQ(g_waits, 3u);
  EXPECT_EQ(in->checkkey(), -1);

  g_wait_fails = true;
  push(0, 'z');
  // A failed wait ends getkey with -1 even though a key is queued, so a broken event cannot hang
  // the caller.
  EXPECT_EQ(in->getkey(), -1);
  g_wait_fails = false;
}

TEST_F(ConsoleTest, CharacterMapping) {
  // Codes up to 0x7f go out directly. Above that a table translates: 0x2501 comes out as e2 94 80,
  // which is U+2500. A code without an entry becomes a question mark, and that includes 0x2500
  // itself, since the table is keyed by the codes before translation.
  struct {
    uint32_t c;
    std::string out;
    bool tested;  // TestString asked first
  } cases[] = {
      {'A', "A", false},
      {0x7f, "\x7f", false},
      {0xe9, "?", true},
      {0x2500, "?", true},  // not in the table
      {0x2501, "\xe2\x94\x80", true},
      {0x2503, "\xe2\x94\x82", true},
      {0x250f, "\xe2\x94\x8c", true},
      {0x2513, "\xe2\x94\x90", true},
      {0x2517, "\xe2\x94\x94", true},
      {0x251b, "\xe2\x94\x98", true},
      {0x2190, "\xe2\x97\x84", true},
      {0x2191, "\xe2\x96\xb2", true},
      {0x2192, "\xe2\x96\xba", true},
      {0x2193, "\xe2\x96\xbc", true},
      {0x1f600, "?", false},  // beyond one UTF-16 unit
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.c);
    g_calls.clear();
    EXPECT_EQ(shown(c.c), c.out);
    // Printing a character sets no attribute and clears nothing, so any recorded call means
    // TestString was asked.
    EXPECT_EQ(!g_calls.empty(), c.tested);
  }

  // When the firmware refuses the character nothing is printed, not even the question mark. ASCII
  // is never asked about and still appears.
  g_test_string_fails = true;
  EXPECT_EQ(shown(0x2501), "");
  EXPECT_EQ(shown(0xe9), "");
  EXPECT_EQ(shown('A'), "A");
}

TEST_F(ConsoleTest, CursorAndColours) {
  out_rec->gotoxy(5, 3);
  // The column is in the high byte and the row in the low one: column 5, row 3 gives 0x0503.
  EXPECT_EQ(out_rec->getxy(), 0x0503);
  EXPECT_EQ(emu::console_mode().cursor_column, 5);

  uint8_t normal = 0, highlight = 0;
  out_rec->getcolor(&normal, &highlight);
  EXPECT_EQ(normal, 0x07);
  EXPECT_EQ(highlight, 0x70);

  out_rec->setcolorstate(VESK_TERM_COLOR_STANDARD);
  out_rec->setcolorstate(VESK_TERM_COLOR_NORMAL);
  out_rec->setcolorstate(VESK_TERM_COLOR_HIGHLIGHT);
  out_rec->setcolor(0x1e, 0x71);  // no firmware call
  out_rec->setcolorstate(VESK_TERM_COLOR_NORMAL);
  out_rec->setcolorstate(VESK_TERM_COLOR_HIGHLIGHT);
  // 3 is none of the known states and must reach no firmware call, which is why six state changes
  // leave five entries.
  out_rec->setcolorstate(static_cast<vesk_term_color_state>(3));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"attr 0xe", "attr 0x7", "attr 0x70", "attr 0x1e",
                                               "attr 0x71"}));
  out_rec->getcolor(&normal, &highlight);
  EXPECT_EQ(normal, 0x1e);
  EXPECT_EQ(highlight, 0x71);
  // The colours belong to the console and not to the simulated firmware, so the defaults are put
  // back for tests that expect them, such as the one for cls.
  out_rec->setcolor(0x07, 0x70);

  out_rec->setcursor(0);
  EXPECT_EQ(emu::console_mode().cursor_visible, 0);
  out_rec->setcursor(1);
  EXPECT_EQ(emu::console_mode().cursor_visible, 1);
}

TEST_F(ConsoleTest, ClsRestoresTheAttribute) {
  out_rec->setcolorstate(VESK_TERM_COLOR_HIGHLIGHT);
  g_calls.clear();
  out_rec->cls();
  // The screen is cleared under attribute 0, so it turns black whatever colour is current, and the
  // old attribute follows.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"attr 0", "clear", "attr 0x70"}));
  EXPECT_EQ(emu::console_mode().attribute, 0x70);
}

// 0x50 is 80 columns in the high byte and 0x19 is 25 rows in the low one.
TEST_F(ConsoleTest, ScreenSize) { EXPECT_EQ(out_rec->getwh(), 0x5019); }

struct wide_console : ConsoleTest {
  // Static, because it is called to build the argument of the base constructor, before the object
  // exists.
  static emu::options opts() {
    emu::options o = console_options();
    o.columns = 132;
    o.rows = 50;
    return o;
  }
  wide_console() : ConsoleTest(opts()) {}
};
TEST_F(wide_console, ScreenSize) { EXPECT_EQ(out_rec->getwh(), (132 << 8) | 50); }

struct broken_query_mode : ConsoleTest {
  static emu::options opts() {
    emu::options o = console_options();
    // A width other than 80, so that the expected size can only come from the fallback.
    o.columns = 100;
    o.query_mode_fails = true;
    return o;
  }
  broken_query_mode() : ConsoleTest(opts()) {}
};
TEST_F(broken_query_mode, ScreenSizeFallsBackTo80x25) { EXPECT_EQ(out_rec->getwh(), 0x5019); }

// Not a ConsoleTest, as get_mode must be broken before vesk_console_init and that fixture's SetUp
// has already called it.
TEST(ConsoleInit, TextModeFailureIsReportedButTheConsoleStays) {
  efi_world world(console_options());
  vesk_efi_guid_t guid = VESK_EFI_CONSOLE_CONTROL_GUID;
  auto *cc =
      static_cast<vesk_efi_console_control_protocol *>(vesk_efi_locate_protocol(&guid, nullptr));
  ASSERT_NE(cc, nullptr);
  cc->get_mode = [](vesk_efi_console_control_protocol *, vesk_efi_screen_mode *,
                    vesk_efi_boolean_t *,
                    vesk_efi_boolean_t *) -> vesk_efi_status_t { return VESK_EFI_DEVICE_ERROR; };
  harness::use_capture_terminal();
  harness::clear_errors();
  vesk_console_init();
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "cannot set text mode");
  // Keys still arrive even when the screen shows nothing.
  EXPECT_NE(find_handler<vesk_term_input>(vesk_term_input_class), nullptr);
  EXPECT_NE(find_handler<vesk_term_output>(vesk_term_output_class), nullptr);
  vesk_console_fini();
  harness::clear_errors();
}

}  // namespace
