// Error state, the error stack, printing, debug output and the fatal stop.
#include <stdio.h>
#include <vesk/efi/efi.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/term.h>

#include <string>

#include "harness.h"

namespace {

// Checks error reporting from the moment an error is raised until it is printed or stops the
// system. The current error is a code in vesk_errno with text in vesk_errmsg; pushing moves it to
// a stack, and popping or printing takes it off again. This state is global and outlives a test,
// so the fixture clears it on both sides and sends terminal output to a capture buffer that the
// tests compare. The death tests do without the fixture, since the stop they provoke ends the
// process.
class ErrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
    vesk_print_error();  // forgets an overflow left by an earlier test
    // Comes last because the print above may itself write the overflow line.
    harness::clear_output();
  }
  void TearDown() override {
    // This test class opens no context of its own, so a "debug" value left set would switch on
    // debug output in later tests.
    vesk_env_unset("debug");
    harness::clear_errors();
  }
};

TEST_F(ErrTest, ErrorSetsCodeAndMessage) {
  EXPECT_EQ(vesk_error(VESK_ERR_BAD_FS, "invalid cluster %u", 77u), VESK_ERR_BAD_FS);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_FS);
  EXPECT_STREQ(vesk_errmsg, "invalid cluster 77");
  // A newer error overwrites; the old message may be an argument.
  vesk_error(VESK_ERR_FILE_NOT_FOUND, "%s (%s)", "file not found", vesk_errmsg);
  EXPECT_STREQ(vesk_errmsg, "file not found (invalid cluster 77)");
}

TEST_F(ErrTest, LongMessageIsCutToFit) {
  std::string big(1000, 'x');
  // The arguments make 2000 characters, of which 255 and the terminator are kept.
  vesk_error(VESK_ERR_BAD_ARGUMENT, "%s%s", big.c_str(), big.c_str());
  EXPECT_EQ(strlen(vesk_errmsg), 255u);
  EXPECT_EQ(std::string(vesk_errmsg), big.substr(0, 255));
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_ARGUMENT);
  // Here the excess comes from padding the formatter generates, not from a long argument, and it
  // must be cut as well.
  vesk_error(VESK_ERR_BAD_ARGUMENT, "%1000d", 5);
  EXPECT_EQ(strlen(vesk_errmsg), 255u);
}

TEST_F(ErrTest, PrintNothingWhenClear) {
  vesk_print_error();
  EXPECT_EQ(harness::output(), "");
}

TEST_F(ErrTest, PushPopAndPrintOrder) {
  vesk_error(VESK_ERR_BAD_FS, "first");
  vesk_error_push();
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  EXPECT_STREQ(vesk_errmsg, "first");  // the buffer keeps its text
  vesk_error_push();                   // a code-0 entry, skipped when printed
  vesk_error(VESK_ERR_BAD_DEVICE, "second");
  vesk_error_push();
  vesk_error(VESK_ERR_READ_ERROR, "current");
  // Prints the current error first, then the stack from newest to oldest, and leaves both empty,
  // so the pop below finds nothing.
  vesk_print_error();
  EXPECT_EQ(harness::output(), "error: current\nerror: second\nerror: first\n");
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  EXPECT_EQ(vesk_error_pop(), 0);
}

TEST_F(ErrTest, PopRestoresAndEmptyPopClears) {
  vesk_error(VESK_ERR_BAD_NUMBER, "stacked");
  vesk_error_push();
  vesk_error(VESK_ERR_MENU, "newer");
  // Popping replaces the current error, so "newer" is lost, not saved. The result is 1 when an
  // entry was restored and 0 when the stack was empty.
  EXPECT_EQ(vesk_error_pop(), 1);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_NUMBER);
  EXPECT_STREQ(vesk_errmsg, "stacked");
  EXPECT_EQ(vesk_error_pop(), 0);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
}

TEST_F(ErrTest, Overflow) {
  // The stack holds ten entries, so of e0 to e10 the last does not fit: it is dropped, and the
  // older ones stay.
  for (int i = 0; i < 11; i++) {
    vesk_error(VESK_ERR_BAD_FS, "e%d", i);
    vesk_error_push();
  }
  vesk_error(VESK_ERR_MENU, "pending");
  vesk_print_error();
  std::string want = "error: pending\n";
  for (int i = 9; i >= 0; i--) want += "error: e" + std::to_string(i) + "\n";
  want += "assert: error stack overflow detected!\n";
  EXPECT_EQ(harness::output(), want);
  harness::clear_output();
  vesk_print_error();  // the overflow is reported once
  EXPECT_EQ(harness::output(), "");
}

TEST_F(ErrTest, DebugPrintf) {
  vesk_real_dprintf("kern/x.cc", 12, "disk", "unset %d\n", 1);
  EXPECT_EQ(harness::output(), "");
  const struct {
    const char *debug, *condition;
    bool shown;
  } cases[] = {
      {"all", "disk", true},
      {"modules,partition", "partition", true},
      {"modules,partition", "modules", true},
      {"allx", "disk", false},
      {"partitions", "partition", false},
      {"", "disk", false},
      {"fs disk", "disk", true},
      {"fs", "disk", false},
  };
  // The value is a list of whole words separated by commas or spaces: "partitions" does not enable
  // "partition", and "allx" does not count as "all".
  for (auto &c : cases) {
    ASSERT_EQ(vesk_env_set("debug", c.debug), VESK_ERR_NONE);
    harness::clear_output();
    vesk_real_dprintf("kern/x.cc", 12, c.condition, "v=%d\n", 3);
    EXPECT_EQ(harness::output(), c.shown ? "kern/x.cc:12: v=3\n" : "") << c.debug;
  }
  ASSERT_EQ(vesk_env_set("debug", "all"), VESK_ERR_NONE);
  harness::clear_output();
  // Must stay directly above the macro call, because the expected line number is this one plus 1.
  const int line = __LINE__ + 1;
  vesk_dprintf("anything", "macro\n");
  EXPECT_EQ(harness::output(), std::string(__FILE__) + ":" + std::to_string(line) + ": macro\n");
}

TEST(ErrDeathTest, FatalPrintsAndAborts) {
  HARNESS_EXPECT_FATAL(vesk_fatal("stop %d", 7), "^stop 7\nAborted\\. Press any key to exit\\.$");
}

// A firmware whose text output and Exit report to stderr and the exit status.
vesk_efi_status_t output_to_stderr(vesk_efi_simple_text_output_interface *,
                                   vesk_efi_char16_t *text) {
  // Characters outside ASCII become '#', so the '?' expected below shows that the text was already
  // converted before it reached the firmware.
  for (; *text; text++) fputc(*text < 0x80 ? *text : '#', stderr);
  return VESK_EFI_SUCCESS;
}
vesk_efi_status_t exit_with_status(vesk_efi_handle_t, vesk_efi_status_t status, vesk_efi_uintn_t,
                                   vesk_efi_char16_t *) {
  fflush(stderr);
  // _exit skips exit handlers and stream flushing, hence the flush above. Status 3 stands for
  // VESK_EFI_ABORTED alone, so a stop reported as success or as another failure is told apart.
  _exit(status == VESK_EFI_ABORTED ? 3 : status == VESK_EFI_SUCCESS ? 0 : 1);
}

// Without a terminal (before the console, or after the platform was shut
// down) the firmware's own output still says why, and the firmware learns
// that the system stopped on a failure.
TEST(ErrDeathTest, FatalWithoutTerminalUsesTheFirmwareConsole) {
  // The statement runs in a child process, so the replaced globals do not affect other tests. The
  // static tables start zeroed and only the two services needed are filled in. In the expected
  // text, the two UTF-8 bytes of one character give a single '?', and each "\n" arrives as "\r\n".
  EXPECT_EXIT(
      {
        static vesk_efi_simple_text_output_interface out;
        static vesk_efi_boot_services bs;
        static vesk_efi_system_table_t st;
        out.output_string = output_to_stderr;
        bs.exit = exit_with_status;
        st.boot_services = &bs;
        st.con_out = &out;
        vesk_efi_system_table = &st;
        vesk_term_output_class.cur_handler = nullptr;
        vesk_term_input_class.cur_handler = nullptr;
        vesk_fatal("early %d \xc3\xa9!\n", 1);
      },
      ::testing::ExitedWithCode(3), "^early 1 \\?!\r\n\r\nAborted\\.\r\n$");
}

// Covers the stop with a terminal present: it must also end in the firmware's Exit with the
// aborted status.
TEST(ErrDeathTest, FatalExitsWithAFailureStatus) {
  EXPECT_EXIT(
      {
        harness::fatal_prologue();
        vesk_efi_system_table->boot_services->exit = exit_with_status;
        vesk_fatal("stop");
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(ErrDeathTest, AbortWithoutInputDoesNotWait) {
  // With no input handler there is no key to wait for, so the text ends at "Aborted." without the
  // key prompt.
  HARNESS_EXPECT_FATAL(
      {
        auto *in = vesk_term_input_class.cur_handler;
        vesk_term_input_class.cur_handler = nullptr;
        vesk_abort();
        vesk_term_input_class.cur_handler = in;
      },
      "^\nAborted\\.$");
}

}  // namespace
