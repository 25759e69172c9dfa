// The command registry and the kernel's commands.
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/parser.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// Two layers are tested here: the registry, where records of one name compete by priority, and the
// core commands, driven from whole command lines. Registry tests use this do-nothing handler, look
// at the list links and flags directly, and must unregister what they register, since their
// fixture compares heap block counts. Core command tests go through run(), then check the
// environment, the captured output and the pending error. Core commands stay registered once
// added, while each of those tests gets its own environment context. The `ls' tests put a small
// disk driver and filesystem on top of that.
vesk_err_t cmd_noop(vesk_command *, int, char **) { return VESK_ERR_NONE; }

// The active flag is a bit inside prio, next to the priority itself, so it has to be masked out;
// comparing prio with a plain priority would go wrong for active records.
bool active(const vesk_command *cmd) { return cmd->prio & VESK_PRIO_LIST_FLAG_ACTIVE; }

class CommandRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { m_blocks = harness::heap_allocated_blocks(); }
  // This runs even when an ASSERT ended the test early, so a record left registered shows up as a
  // block difference.
  void TearDown() override { EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks); }
  size_t m_blocks = 0;
};

TEST_F(CommandRegistryTest, RegistrationFillsTheRecord) {
  vesk_command *cmd = vesk_register_command("t_fill", cmd_noop, nullptr, "does nothing");
  ASSERT_NE(cmd, nullptr);
  EXPECT_STREQ(cmd->name, "t_fill");
  // The third argument, the summary, was null, so the command's name stands in for it.
  EXPECT_STREQ(cmd->summary, "t_fill");
  EXPECT_STREQ(cmd->description, "does nothing");
  EXPECT_EQ(cmd->flags, uint32_t{VESK_COMMAND_FLAG_CMDLINE | VESK_COMMAND_FLAG_MENU});
  EXPECT_EQ(cmd->data, nullptr);
  EXPECT_EQ(cmd->func, cmd_noop);
  EXPECT_TRUE(active(cmd));
  EXPECT_EQ(vesk_command_find("t_fill"), cmd);
  vesk_unregister_command(cmd);
  EXPECT_EQ(vesk_command_find("t_fill"), nullptr);
}

TEST_F(CommandRegistryTest, HigherPriorityOverridesInEitherOrder) {
  // Both orders are tried because the winner must follow from the priority and not from which
  // record was inserted last.
  for (bool low_first : {true, false}) {
    SCOPED_TRACE(low_first ? "prio 0 first" : "prio 1 first");
    vesk_command *low = nullptr, *high = nullptr;
    if (low_first) {
      low = vesk_register_command_prio("cat", cmd_noop, nullptr, nullptr, 0);
      high = vesk_register_command_prio("cat", cmd_noop, nullptr, nullptr, 1);
    } else {
      high = vesk_register_command_prio("cat", cmd_noop, nullptr, nullptr, 1);
      low = vesk_register_command_prio("cat", cmd_noop, nullptr, nullptr, 0);
    }
    EXPECT_EQ(vesk_command_find("cat"), high);
    EXPECT_TRUE(active(high));
    // The losing record is not discarded. It stays registered without the flag, ready to take
    // over.
    EXPECT_FALSE(active(low));

    // Removing the winner must hand the active flag to the remaining record of that name;
    // otherwise the command would vanish while a usable record still exists.
    vesk_unregister_command(high);
    EXPECT_EQ(vesk_command_find("cat"), low);
    EXPECT_TRUE(active(low));
    vesk_unregister_command(low);
    EXPECT_EQ(vesk_command_find("cat"), nullptr);
  }
}

TEST_F(CommandRegistryTest, EqualPriorityLaterWins) {
  vesk_command *first = vesk_register_command("t_eq", cmd_noop, nullptr, nullptr);
  // Both records get the same default priority, so only the order of registration can break the
  // tie.
  vesk_command *second = vesk_register_command("t_eq", cmd_noop, nullptr, nullptr);
  EXPECT_EQ(vesk_command_find("t_eq"), second);
  EXPECT_FALSE(active(first));
  // Removing the inactive record leaves the active one alone.
  vesk_unregister_command(first);
  EXPECT_EQ(vesk_command_find("t_eq"), second);
  EXPECT_TRUE(active(second));
  vesk_unregister_command(second);
}

TEST_F(CommandRegistryTest, ListStaysSortedWithOneActivePerName) {
  // Registering b, a, c exercises insertion into the list before and after an existing record, so
  // the order cannot come from the order of the calls.
  vesk_command *b = vesk_register_command("t_b", cmd_noop, nullptr, nullptr);
  vesk_command *a = vesk_register_command("t_a", cmd_noop, nullptr, nullptr);
  vesk_command *c = vesk_register_command("t_c", cmd_noop, nullptr, nullptr);
  // Only links between neighbours are compared, since the registry is shared and may hold other
  // commands around these three.
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  // The active flag passes to a successor of another name, which keeps it.
  vesk_unregister_command(a);
  EXPECT_TRUE(active(b));
  EXPECT_TRUE(active(c));
  vesk_unregister_command(b);
  vesk_unregister_command(c);
}

// Runs LINE as the rescue shell would: split, find, call.
vesk_err_t run(const char *line) {
  int argc;
  char **argv;
  EXPECT_EQ(vesk_parser_split_cmdline(line, nullptr, &argc, &argv), VESK_ERR_NONE);
  // The lookup yields the active record, so a line runs whichever command currently wins its name.
  vesk_command *cmd = vesk_command_find(argv[0]);
  EXPECT_NE(cmd, nullptr) << argv[0];
  // argv moves past the command name but argc is passed on unchanged, because it counts the
  // arguments alone. For "set a=1" the handler gets argc 1 and argv[0] "a=1".
  vesk_err_t err = cmd ? cmd->func(cmd, argc, argv + 1) : VESK_ERR_UNKNOWN_COMMAND;
  // The handler reads the words, so they are freed only after it returns. The words share the one
  // block that argv[0] points to, so this and the array are everything to release.
  vesk_free(argv[0]);
  vesk_free(argv);
  return err;
}

// The static flag outlives the fixtures. Nothing here unregisters the core commands, so a second
// call would stack another record of equal priority under every name.
void register_core_commands_once() {
  static bool done = false;
  if (!done) vesk_register_core_commands();
  done = true;
}

class CoreCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_core_commands_once();
    harness::use_capture_terminal();
    harness::clear_errors();
    // Variables set by a test live in this context and go away when TearDown closes it, so tests
    // can reuse names such as "a".
    ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
  }
  void TearDown() override {
    EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
    harness::clear_errors();
  }
};

std::string get(const char *name) {
  const char *v = vesk_env_get(name);
  // Null becomes a visible text, which keeps an unset variable apart from an empty one: after "set
  // a=" this gives "", after a failed "set a" it gives "<unset>".
  return v ? v : "<unset>";
}

TEST_F(CoreCommandTest, CoreCommandsAreRegistered) {
  struct {
    const char *name, *summary, *description;
  } table[] = {
      {"set", "set [ENVVAR=VALUE]", "set an environment variable"},
      {"unset", "unset ENVVAR", "remove an environment variable"},
      {"export", "export ENVVAR", "Export a variable."},
      {"ls", "ls [ARG]", "list devices or files"},
      {"insmod", "insmod MODULE", "insert a module"},
  };
  for (const auto &t : table) {
    vesk_command *cmd = vesk_command_find(t.name);
    ASSERT_NE(cmd, nullptr) << t.name;
    EXPECT_STREQ(cmd->summary, t.summary);
    EXPECT_STREQ(cmd->description, t.description);
  }
}

TEST_F(CoreCommandTest, SetAssigns) {
  // The split is at the first `=', so "a=b=c" stores "b=c". Nothing after the `=' stores an empty
  // value and does not unset. Arguments after the first are ignored.
  struct {
    const char *line, *name, *value;
  } cases[] = {
      {"set a=b=c", "a", "b=c"},
      {"set a=", "a", ""},
      {"set b=1 ignored=2", "b", "1"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run(c.line), VESK_ERR_NONE) << c.line;
    EXPECT_EQ(get(c.name), c.value) << c.line;
  }
  EXPECT_EQ(get("ignored"), "<unset>");
}

TEST_F(CoreCommandTest, SetWithoutAssignmentFails) {
  EXPECT_EQ(run("set a"), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "not an assignment");
  EXPECT_EQ(get("a"), "<unset>");
}

// A writable array, as a read hook returns a plain char pointer.
char hooked_value[] = "from-hook";
char *read_hook(vesk_env_var *, const char *) { return hooked_value; }

TEST_F(CoreCommandTest, SetAloneListsStoredValuesInOrder) {
  // The names are set out of alphabetical order on purpose, so that the expected listing proves
  // sorting.
  ASSERT_EQ(vesk_env_set("zeta", "z"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set("alpha", "a b"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set("hooked", "stored"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_register_variable_hook("hooked", read_hook, nullptr), VESK_ERR_NONE);
  int slot = 0;
  ASSERT_EQ(vesk_env_set_data_slot("slot", &slot), VESK_ERR_NONE);
  EXPECT_EQ(run("set"), VESK_ERR_NONE);
  // "hooked" shows its stored text and not "from-hook", so the listing must not go through read
  // hooks. "slot" holds a data pointer and no string, so it is left out.
  EXPECT_EQ(harness::output(), "alpha=a b\nhooked=stored\nzeta=z\n");
}

TEST_F(CoreCommandTest, UnsetAndExport) {
  for (const char *line : {"unset", "export"}) {
    // Without this, the message left by "unset" would satisfy the check for "export", as both use
    // the same text.
    harness::clear_errors();
    EXPECT_EQ(run(line), VESK_ERR_BAD_ARGUMENT) << line;
    EXPECT_STREQ(vesk_errmsg, "no environment variable specified");
  }
  harness::clear_errors();

  ASSERT_EQ(vesk_env_set("gone", "1"), VESK_ERR_NONE);
  EXPECT_EQ(run("unset gone"), VESK_ERR_NONE);
  EXPECT_EQ(get("gone"), "<unset>");
  // Naming an unknown variable is no error for either command, and exporting it must not create
  // it.
  EXPECT_EQ(run("unset never-set"), VESK_ERR_NONE);
  EXPECT_EQ(run("export never-set"), VESK_ERR_NONE);
  EXPECT_EQ(get("never-set"), "<unset>");

  ASSERT_EQ(vesk_env_set("shared", "1"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set("private", "1"), VESK_ERR_NONE);
  EXPECT_EQ(run("export shared"), VESK_ERR_NONE);
  // A context opened with 1 takes over the exported variables only, which is how the effect of
  // "export" becomes visible.
  ASSERT_EQ(vesk_env_context_open(1), VESK_ERR_NONE);
  EXPECT_EQ(get("shared"), "1");
  EXPECT_EQ(get("private"), "<unset>");
  EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
}

TEST_F(CoreCommandTest, InsmodWithoutArgument) {
  EXPECT_EQ(run("insmod"), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "no module specified");
}

TEST_F(CoreCommandTest, InsmodOfLoadedModuleTakesReference) {
  std::vector<uint8_t> image = harness::read_module("testmod_a");
  ASSERT_FALSE(image.empty());
  // Loading needs the kernel's symbols, and another test may have exported them already. One known
  // symbol tells whether that was done.
  if (!vesk_dl_resolve_symbol("vesk_strlen")) vesk_register_exported_symbols();
  vesk_dl *mod = vesk_dl_get("testmod_a");
  // The module may have been loaded by an earlier test. Only a module loaded here is unloaded at
  // the end.
  const bool loaded_here = !mod;
  if (!mod) mod = vesk_dl_load_core(image.data(), static_cast<vesk_size_t>(image.size()));
  ASSERT_NE(mod, nullptr) << vesk_errmsg;
  // The count is compared with this starting value, as a module that was already loaded can hold
  // any number of references.
  int refs = mod->ref_count;
  // No prefix is set here, so reading a file would fail.
  EXPECT_EQ(run("insmod testmod_a"), VESK_ERR_NONE);
  EXPECT_EQ(vesk_errno, VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_EQ(mod->ref_count, refs + 1);
  vesk_dl_unref(mod);
  // Leave the loader as it was for other tests.
  if (loaded_here) {
    while (mod->ref_count > 0) vesk_dl_unref(mod);
    EXPECT_EQ(vesk_dl_unload(mod), 1);
  }
}

TEST_F(CoreCommandTest, InsmodFailureStaysPending) {
  // The command returns success although the load failed; the failure is only in vesk_errno, so a
  // caller looking at the return value alone would miss it.
  EXPECT_EQ(run("insmod /no/such/file.mod"), VESK_ERR_NONE);
  EXPECT_NE(vesk_errno, VESK_ERR_NONE);
}

// Two small disks for `ls': td0 holds a "tfs" filesystem, td1 nothing known.
int tdisk_iterate(vesk_disk_iterate_hook_t hook) { return hook("td0") || hook("td1"); }
vesk_err_t tdisk_open(const char *name, vesk_disk *disk) {
  if (strcmp(name, "td0") != 0 && strcmp(name, "td1") != 0)
    return vesk_error(VESK_ERR_UNKNOWN_DEVICE, "not a tdisk");
  disk->total_sectors = 64;
  disk->id = 0x7d;
  return VESK_ERR_NONE;
}
void tdisk_close(vesk_disk *) {}
// The size counts sectors, hence the shift to get bytes. Both disks read as zeros, so tfs_dir can
// tell them apart only by name.
vesk_err_t tdisk_read(vesk_disk *, vesk_disk_addr_t, vesk_size_t size, char *buf) {
  memset(buf, 0, size << VESK_DISK_SECTOR_BITS);
  return VESK_ERR_NONE;
}
vesk_disk_dev tdisk = {"tdisk",     0x7d,       tdisk_iterate, tdisk_open,
                       tdisk_close, tdisk_read, nullptr,       nullptr};

vesk_err_t tfs_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook) {
  // Turning td1 down here is what makes "ls (td1)" report an unknown filesystem and "ls (td1)/"
  // fail.
  if (strcmp(device->disk->name, "td0") != 0) return vesk_error(VESK_ERR_BAD_FS, "not a tfs");
  struct entry {
    const char *dir, *name;
    bool is_dir;
  } entries[] = {{"/", "boot", true},
                 {"/", "vmlinuz", false},
                 {"/boot", "efi", true},
                 {"/boot", "cfg", false}};
  // A directory exists only through its entries: "/nothing" matches none, so it ends as file not
  // found.
  bool found = false;
  for (const auto &e : entries) {
    if (strcmp(e.dir, path) != 0) continue;
    found = true;
    vesk_dirhook_info info = {};
    // This flag is what puts the slash after a name, as in "boot/" against "vmlinuz".
    info.dir = e.is_dir;
    if (hook(e.name, &info)) break;
  }
  return found ? VESK_ERR_NONE : vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
}
vesk_fs tfs = {"tfs", tfs_dir, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

class LsTest : public CoreCommandTest {
 protected:
  void SetUp() override {
    CoreCommandTest::SetUp();
    vesk_disk_dev_register(&tdisk);
    vesk_fs_register(&tfs);
    // Counted after the registrations and the open context, so that only blocks left behind by the
    // test body make a difference.
    m_blocks = harness::heap_allocated_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    // Both records are static and registered again for each test, so they must leave their lists
    // here or the next SetUp would link them a second time.
    vesk_fs_unregister(&tfs);
    vesk_disk_dev_unregister(&tdisk);
    CoreCommandTest::TearDown();
  }
  size_t m_blocks = 0;
};

TEST_F(LsTest, WithoutArgumentListsDevices) {
  EXPECT_EQ(run("ls"), VESK_ERR_NONE);
  // A search and not a full comparison, because other registered disk drivers may add names of
  // their own.
  EXPECT_NE(harness::output().find("(td0) (td1) "), std::string::npos) << harness::output();
  EXPECT_EQ(harness::output().back(), '\n');
}

TEST_F(LsTest, DeviceShowsFilesystem) {
  // A device without a path is described; with a path, even just "/", its directory is listed.
  EXPECT_EQ(run("ls (td0)"), VESK_ERR_NONE);
  EXPECT_EQ(harness::output(), "(td0): Filesystem is tfs.\n");
  harness::clear_output();
  // An unrecognised filesystem is no error here.
  EXPECT_EQ(run("ls (td1)"), VESK_ERR_NONE);
  EXPECT_EQ(harness::output(), "(td1): Filesystem is unknown.\n");
}

TEST_F(LsTest, ListsDirectories) {
  ASSERT_EQ(vesk_env_set("root", "td0"), VESK_ERR_NONE);
  struct {
    const char *line, *out;
  } cases[] = {
      {"ls (td0)/", "boot/ vmlinuz \n"},
      {"ls (td0)/boot", "efi/ cfg \n"},
      {"ls /boot", "efi/ cfg \n"},  // on the `root' device
  };
  for (const auto &c : cases) {
    harness::clear_output();
    EXPECT_EQ(run(c.line), VESK_ERR_NONE) << c.line;
    EXPECT_EQ(harness::output(), c.out) << c.line;
  }
  // The variable occupies heap blocks, and TearDown counts those before the context is closed.
  vesk_env_unset("root");
}

TEST_F(LsTest, FailuresAreReturned) {
  // The listing line ends even when the directory fails.
  EXPECT_EQ(run("ls (td0)/nothing"), VESK_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(harness::output(), "\n");
  harness::clear_output();
  harness::clear_errors();
  EXPECT_EQ(run("ls (td1)/"), VESK_ERR_UNKNOWN_FS);
  harness::clear_errors();
  EXPECT_EQ(run("ls (nosuch)"), VESK_ERR_UNKNOWN_DEVICE);
  harness::clear_errors();
  // No device named and `root' unset.
  EXPECT_EQ(run("ls /boot"), VESK_ERR_BAD_DEVICE);
  // Output was last cleared after the first failure, so this covers the three later ones: none got
  // as far as starting a listing line.
  EXPECT_EQ(harness::output(), "");
}

}  // namespace
