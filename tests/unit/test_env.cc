// Environment variables: hooks, contexts, iteration order, data slots.
#include <string.h>
#include <vesk/env.h>
#include <vesk/misc.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// Every test runs in its own context, so nothing leaks into the next one.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness::clear_errors();
    // The count is taken before the context opens, so the comparison in TearDown also covers
    // whatever the context itself allocates.
    m_blocks = harness::heap_allocated_blocks();
    ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
  }
  void TearDown() override {
    // The close has to come before the heap comparison, because variables and slots a test leaves
    // behind are released only with their context. A test that opens more contexts must close them
    // itself, or this call closes the wrong one.
    EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
    EXPECT_EQ(harness::heap_allocated_blocks(), m_blocks);
    EXPECT_EQ(harness::heap_check(), "");
    harness::clear_errors();
  }

  // Collects the names in the order the walk visits them. The callback returns 0 to keep the walk
  // going, and each name is copied into a string, so the result stays valid after the variables
  // change.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    vesk_env_iterate([&](vesk_env_var *var) {
      out.push_back(var->name);
      return 0;
    });
    return out;
  }

  size_t m_blocks = 0;
};

// Maps null to a marker, so a failed comparison tells an unset variable from an empty one, and no
// std::string is built from a null pointer.
std::string get(const char *name) {
  const char *v = vesk_env_get(name);
  return v ? v : "<unset>";
}

// The write hook `root' gets at start-up: drops one pair of parentheses.
char *strip_parens(vesk_env_var *, const char *val) {
  // The length test comes first because len - 1 would wrap around for an empty value. "(hd0,1)"
  // has 7 characters, so 5 are copied from the second on, giving "hd0,1"; "(hd0,1)/boot" does not
  // end in a parenthesis and is copied whole.
  size_t len = strlen(val);
  if (len >= 2 && val[0] == '(' && val[len - 1] == ')') return vesk_strndup(val + 1, len - 2);
  return vesk_strdup(val);
}

// Null together with a raised error refuses the write; vesk_env_set is expected to return that
// error's code.
char *reject_bad(vesk_env_var *, const char *val) {
  if (strcmp(val, "bad") == 0) {
    vesk_error(VESK_ERR_BAD_ARGUMENT, "rejected");
    return nullptr;
  }
  return vesk_strdup(val);
}

// Static storage, not heap: the read hook hands out the same pointer on each call, and its result
// must not be freed.
char computed[] = "computed";
char *read_computed(vesk_env_var *, const char *) { return computed; }

TEST_F(EnvTest, SetGetAndOverwrite) {
  EXPECT_EQ(vesk_env_get("a"), nullptr);
  EXPECT_EQ(vesk_env_set("a", "1"), VESK_ERR_NONE);
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(vesk_env_set("a", "two"), VESK_ERR_NONE);
  EXPECT_EQ(get("a"), "two");
  // An empty value still counts as set, so it reads back as an empty string and not as null.
  EXPECT_EQ(vesk_env_set("a", ""), VESK_ERR_NONE);
  EXPECT_EQ(get("a"), "");
  // Names are case-sensitive.
  EXPECT_EQ(vesk_env_get("A"), nullptr);
  vesk_env_unset("a");
  EXPECT_EQ(vesk_env_get("a"), nullptr);
  // Unsetting an unknown name must do nothing; the heap checks in TearDown cover this call.
  vesk_env_unset("never-set");
}

TEST_F(EnvTest, NamesWithHighBytesHashSafely) {
  // Signed-char sums of such names are negative.
  const char *keys[] = {"\xe9t\xe9", "\xff\xff\xff", "\x80"};
  // As signed chars, "\xff\xff\xff" sums to -3 and "\x80" to -128, and the remainder of a negative
  // sum can be negative too, which is no valid index. Each name is its own value, so mixed-up
  // entries would show on reading.
  for (const char *n : keys) EXPECT_EQ(vesk_env_set(n, n), VESK_ERR_NONE);
  for (const char *n : keys) EXPECT_EQ(get(n), n);
  for (const char *n : keys) vesk_env_unset(n);
  EXPECT_TRUE(names().empty());
}

TEST_F(EnvTest, HookOnlyVariableReadsEmptyOrHookResult) {
  // Registering a hook creates the variable even when neither hook is given, so it reads as empty
  // instead of null.
  EXPECT_EQ(vesk_register_variable_hook("h", nullptr, nullptr), VESK_ERR_NONE);
  EXPECT_EQ(get("h"), "");
  EXPECT_EQ(vesk_register_variable_hook("r", read_computed, nullptr), VESK_ERR_NONE);
  EXPECT_EQ(get("r"), "computed");
  // The stored value is still the one set.
  EXPECT_EQ(vesk_env_set("r", "stored"), VESK_ERR_NONE);
  EXPECT_EQ(get("r"), "computed");
}

TEST_F(EnvTest, WriteHookTransformsAndMayReject) {
  ASSERT_EQ(vesk_env_set("w", "before"), VESK_ERR_NONE);
  // Registering does not pass the current value through the hook.
  ASSERT_EQ(vesk_register_variable_hook("w", nullptr, reject_bad), VESK_ERR_NONE);
  EXPECT_EQ(get("w"), "before");
  EXPECT_EQ(vesk_env_set("w", "bad"), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "rejected");
  // A refused write leaves the old value in place.
  EXPECT_EQ(get("w"), "before");
  harness::clear_errors();
  EXPECT_EQ(vesk_env_set("w", "good"), VESK_ERR_NONE);
  EXPECT_EQ(get("w"), "good");
}

TEST_F(EnvTest, UnsetLeavesHookedVariable) {
  ASSERT_EQ(vesk_register_variable_hook("root", nullptr, strip_parens), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set("root", "(hd0,1)"), VESK_ERR_NONE);
  EXPECT_EQ(get("root"), "hd0,1");
  // With a hook registered, unset removes neither the variable nor its value. The same holds below
  // for a variable that has only a read hook and was never set.
  vesk_env_unset("root");
  EXPECT_EQ(get("root"), "hd0,1");

  ASSERT_EQ(vesk_register_variable_hook("r", read_computed, nullptr), VESK_ERR_NONE);
  vesk_env_unset("r");
  EXPECT_EQ(get("r"), "computed");
}

TEST_F(EnvTest, ExportedVariablesCrossIntoContext) {
  ASSERT_EQ(vesk_env_set("prefix", "(hd0,1)/boot"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_register_variable_hook("prefix", nullptr, strip_parens), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_export("prefix"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set("x", "local"), VESK_ERR_NONE);

  // The argument 1 carries exported variables into the new context, with their values unchanged;
  // "x" was not exported and stays behind.
  ASSERT_EQ(vesk_env_context_open(1), VESK_ERR_NONE);
  EXPECT_EQ(get("prefix"), "(hd0,1)/boot");
  EXPECT_EQ(vesk_env_get("x"), nullptr);
  // The copy has the same hook ...
  ASSERT_EQ(vesk_env_set("prefix", "(cd)"), VESK_ERR_NONE);
  EXPECT_EQ(get("prefix"), "cd");
  // ... and is itself not exported to a further context.
  ASSERT_EQ(vesk_env_context_open(1), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_get("prefix"), nullptr);
  EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);

  // The inner write of "(cd)" changed only the copy, so the outer value is as it was before the
  // contexts opened.
  EXPECT_EQ(get("prefix"), "(hd0,1)/boot");
  EXPECT_EQ(get("x"), "local");
}

TEST_F(EnvTest, ContextWithoutExportStartsEmpty) {
  ASSERT_EQ(vesk_env_set("prefix", "p"), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_export("prefix"), VESK_ERR_NONE);
  // Opened with 0, so even an exported variable does not cross.
  ASSERT_EQ(vesk_env_context_open(0), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_get("prefix"), nullptr);
  EXPECT_TRUE(names().empty());
  // Variables and slots of the inner context go with it.
  ASSERT_EQ(vesk_env_set("inner", "1"), VESK_ERR_NONE);
  // The slot holds a bare pointer to this stack variable, so closing the context must drop the
  // slot without freeing what it points to.
  int record = 0;
  ASSERT_EQ(vesk_env_set_data_slot("slot", &record), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_context_close(), VESK_ERR_NONE);
  EXPECT_EQ(get("prefix"), "p");
  EXPECT_EQ(vesk_env_get("inner"), nullptr);
  EXPECT_EQ(vesk_env_get_data_slot("slot"), nullptr);
}

TEST_F(EnvTest, ExportOfUnknownNameCreatesNothing) {
  EXPECT_EQ(vesk_env_export("nope"), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_get("nope"), nullptr);
  EXPECT_TRUE(names().empty());
}

TEST_F(EnvTest, IterationIsSortedAndSkipsSlots) {
  int record = 0;
  for (const char *n : {"b", "a", "c", "ab", "B"}) ASSERT_EQ(vesk_env_set(n, "v"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set_data_slot("a", &record), VESK_ERR_NONE);
  // Names sort by byte value: "B" (0x42) comes before "a" (0x61), and "a" before the longer "ab".
  // The slot named "a" adds no second entry.
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "a", "ab", "b", "c"}));

  // A non-zero result stops the walk.
  std::vector<std::string> seen;
  vesk_env_iterate([&](vesk_env_var *var) {
    seen.push_back(var->name);
    // The comparison yields 1 at "ab", which is still recorded because the push comes first; "b"
    // and "c" are not visited.
    return strcmp(var->name, "ab") == 0;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "ab"}));
}

TEST_F(EnvTest, DataSlotsAreSeparateFromVariables) {
  // Only the addresses matter here; two objects make a replaced slot distinguishable from a kept
  // one.
  int first = 1, second = 2;
  EXPECT_EQ(vesk_env_get_data_slot("menu"), nullptr);
  ASSERT_EQ(vesk_env_set("menu", "text"), VESK_ERR_NONE);
  ASSERT_EQ(vesk_env_set_data_slot("menu", &first), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_get_data_slot("menu"), &first);
  EXPECT_EQ(get("menu"), "text");

  ASSERT_EQ(vesk_env_set_data_slot("menu", &second), VESK_ERR_NONE);
  EXPECT_EQ(vesk_env_get_data_slot("menu"), &second);

  // Removing the slot leaves the variable of the same name alone, and removing it a second time is
  // harmless.
  vesk_env_unset_data_slot("menu");
  EXPECT_EQ(vesk_env_get_data_slot("menu"), nullptr);
  EXPECT_EQ(get("menu"), "text");
  vesk_env_unset_data_slot("menu");
  vesk_env_unset("menu");
}

// Uses no fixture: EnvTest opens a context in SetUp, so a single close there would succeed instead
// of reaching the initial context.
TEST(EnvInitialDeathTest, ClosingInitialContextIsFatal) {
  HARNESS_EXPECT_FATAL((void)vesk_env_context_close(), "cannot close the initial context");
}

}  // namespace
