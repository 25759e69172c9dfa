// The loader framework (module `boot`): the current loader, the `boot`
// command and the order of preboot hooks and their restore functions.
#include <stdio.h>
#include <unistd.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/loader.h>

#include <string>
#include <vector>

#include "harness.h"
#include "memdisk.h"

namespace {

// Drives the loader framework through its loaded module: functions are looked up by symbol name at
// run time and the boot command is called through its command record. The fake loader, unload
// functions and hooks append to g_log, whose order the tests compare, while two result variables
// choose which step fails. SetUp loads the module, resolves the pointers and resets this shared
// state; TearDown unloads the module, so the pointers hold for one test only. Tests that add hooks
// remove them before that.
template <typename F>
F *sym(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F *>(p);
}

std::vector<std::string> g_log;
// What the fake loader returns, which lets a test make the boot itself fail.
vesk_err_t g_boot_result = VESK_ERR_NONE;
vesk_err_t g_failing_preboot = VESK_ERR_NONE;  // returned by preboot "b"

vesk_err_t boot_ok() {
  g_log.push_back("boot");
  return g_boot_result;
}
vesk_err_t unload_a() {
  g_log.push_back("unload a");
  return VESK_ERR_NONE;
}
vesk_err_t unload_b() {
  g_log.push_back("unload b");
  return VESK_ERR_NONE;
}

// The letter is a template argument, so each hook is a distinct function that knows its own name
// without needing a context argument. A "!" in the log marks a non-zero noreturn.
template <char N>
vesk_err_t pre(int noreturn) {
  g_log.push_back(std::string("pre ") + N + (noreturn ? "!" : ""));
  return N == 'b' ? g_failing_preboot : VESK_ERR_NONE;
}
template <char N>
vesk_err_t restore() {
  g_log.push_back(std::string("restore ") + N);
  // Restoring "c" always fails; the other letters succeed.
  return N == 'c' ? vesk_error(VESK_ERR_BAD_DEVICE, "restore c failed") : VESK_ERR_NONE;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::clear_errors();
    // A fatal assertion, so without the module no symbols are looked up and the test body does not
    // run.
    ASSERT_TRUE(memdisk::load_module("boot"));
    set = sym<decltype(vesk_loader_set)>("vesk_loader_set");
    unset = sym<decltype(vesk_loader_unset)>("vesk_loader_unset");
    loaded = sym<decltype(vesk_loader_is_loaded)>("vesk_loader_is_loaded");
    add = sym<decltype(vesk_loader_register_preboot_hook)>("vesk_loader_register_preboot_hook");
    remove =
        sym<decltype(vesk_loader_unregister_preboot_hook)>("vesk_loader_unregister_preboot_hook");
    g_log.clear();
    g_boot_result = VESK_ERR_NONE;
    g_failing_preboot = VESK_ERR_NONE;
  }
  void TearDown() override {
    memdisk::unload_module("boot");
    harness::clear_errors();
  }
  vesk_err_t boot() {
    vesk_command *cmd = vesk_command_find("boot");
    EXPECT_NE(cmd, nullptr);
    // With a count of 0 the array holds just a terminating null.
    char *argv[] = {nullptr};
    return cmd ? cmd->func(cmd, 0, argv) : VESK_ERR_UNKNOWN_COMMAND;
  }

  // decltype of the declared function keeps these pointer types in step with the header.
  decltype(vesk_loader_set) *set = nullptr;
  decltype(vesk_loader_unset) *unset = nullptr;
  decltype(vesk_loader_is_loaded) *loaded = nullptr;
  decltype(vesk_loader_register_preboot_hook) *add = nullptr;
  decltype(vesk_loader_unregister_preboot_hook) *remove = nullptr;
};

TEST_F(LoaderTest, BootWithoutLoaderAndTheCommandRecord) {
  vesk_command *cmd = vesk_command_find("boot");
  ASSERT_NE(cmd, nullptr);
  EXPECT_STREQ(cmd->description, "boot an operating system");
  EXPECT_EQ(boot(), VESK_ERR_NO_KERNEL);
  EXPECT_STREQ(vesk_errmsg, "no loaded kernel");
}

TEST_F(LoaderTest, SetRunsTheOldUnloadOnceAndBootingKeepsTheLoader) {
  unset();  // nothing loaded: no unload runs
  set(boot_ok, unload_a, 0);
  set(boot_ok, unload_b, 0);
  // The second set replaces the first loader and so runs its unload; unload b waits until its own
  // loader is unset.
  EXPECT_EQ(g_log, (std::vector<std::string>{"unload a"}));
  EXPECT_EQ(loaded(), 1);
  g_log.clear();
  EXPECT_EQ(boot(), VESK_ERR_NONE);
  EXPECT_EQ(boot(), VESK_ERR_NONE);
  EXPECT_EQ(g_log, (std::vector<std::string>{"boot", "boot"}));
  EXPECT_EQ(loaded(), 1);
  unset();
  unset();
  EXPECT_EQ(g_log.back(), "unload b");
  // Two boots and one "unload b" make 3 entries, so the second unset ran nothing.
  EXPECT_EQ(g_log.size(), 3u);
  EXPECT_EQ(loaded(), 0);
}

TEST_F(LoaderTest, HooksRunByPriorityNewestFirstAmongEquals) {
  // Adding a hook with neither function returns null without raising an error.
  EXPECT_EQ(add(nullptr, nullptr, 3), nullptr);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE);
  vesk_preboot_hook *a = add(pre<'a'>, restore<'a'>, 5);
  vesk_preboot_hook *b = add(pre<'b'>, restore<'b'>, 10);
  vesk_preboot_hook *d = add(pre<'d'>, restore<'d'>, 5);
  ASSERT_TRUE(a && b && d);
  set(boot_ok, nullptr, 0);
  EXPECT_EQ(boot(), VESK_ERR_NONE);
  // b (10) runs first, then d before a, since both have priority 5 and d is newer. The restores
  // run in exactly the reverse order.
  EXPECT_EQ(g_log, (std::vector<std::string>{"pre b", "pre d", "pre a", "boot", "restore a",
                                             "restore d", "restore b"}));
  remove(d);
  remove(b);
  remove(a);
  g_log.clear();
  EXPECT_EQ(boot(), VESK_ERR_NONE);
  EXPECT_EQ(g_log, (std::vector<std::string>{"boot"}));
}

TEST_F(LoaderTest, FailingPrebootUndoesOnlyTheHooksBeforeIt) {
  vesk_preboot_hook *a = add(pre<'a'>, restore<'a'>, 30);
  vesk_preboot_hook *b = add(pre<'b'>, restore<'b'>, 20);
  vesk_preboot_hook *c = add(pre<'c'>, restore<'c'>, 10);
  set(boot_ok, nullptr, 0);
  g_failing_preboot = VESK_ERR_BAD_ARGUMENT;
  EXPECT_EQ(boot(), VESK_ERR_BAD_ARGUMENT);
  // a (30) ran and is undone. b (20) failed, so its own restore is not called, and neither c (10)
  // nor the loader is reached.
  EXPECT_EQ(g_log, (std::vector<std::string>{"pre a", "pre b", "restore a"}));
  EXPECT_EQ(loaded(), 1);

  // A failing restore replaces a successful result; the boot error wins over it.
  g_failing_preboot = VESK_ERR_NONE;
  g_log.clear();
  // The boot succeeds but restore c fails, and its code becomes the result. The last log entry
  // shows that the remaining restores still run after that failure.
  EXPECT_EQ(boot(), VESK_ERR_BAD_DEVICE);
  EXPECT_EQ(g_log.back(), "restore a");
  g_boot_result = VESK_ERR_BAD_OS;
  EXPECT_EQ(boot(), VESK_ERR_BAD_OS);
  remove(a);
  remove(b);
  remove(c);
}

// For a loader that does not return, a failure after the platform was
// ended (no console, disks or heap to go back to) stops the system with
// its reason; the hooks already run are undone first.
TEST_F(LoaderTest, NoreturnFailureAfterThePlatformEndedIsFatal) {
  harness::use_capture_terminal();
  vesk_preboot_hook *a = add(pre<'a'>, restore<'a'>, 30);
  vesk_preboot_hook *b = add(pre<'b'>, restore<'b'>, 20);
  set(boot_ok, nullptr, 1);
  // vesk_error also records the message here, which the fatal exit prints later; the hook itself
  // only returns the stored code.
  g_failing_preboot = vesk_error(VESK_ERR_BAD_DEVICE, "hook b failed");
  // If boot came back, the child would print "returned" and exit without the expected "Aborted"
  // text, failing the match.
  EXPECT_EXIT(
      {
        harness::fatal_prologue();
        boot();
        fprintf(stderr, "returned\n");
        _exit(0);
      },
      harness::any_exit, "error: hook b failed\n\nAborted");
  // Hook b passes again, so this time the error comes from the loader function.
  g_failing_preboot = VESK_ERR_NONE;
  g_boot_result = vesk_error(VESK_ERR_BAD_OS, "kernel refused");
  EXPECT_EXIT(
      {
        harness::fatal_prologue();
        boot();
        _exit(0);
      },
      harness::any_exit, "error: kernel refused\n\nAborted");
  // A loader that returns gets its error back as before.
  set(boot_ok, nullptr, 0);
  // The fatal boots ran in child processes, so this process still has its hooks and can boot
  // again.
  EXPECT_EQ(boot(), VESK_ERR_BAD_OS);
  remove(a);
  remove(b);
}

}  // namespace
