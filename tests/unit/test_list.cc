// Lists, named lists, priority lists and handler classes.
#include <vesk/cpp/list_view.h>
#include <vesk/err.h>
#include <vesk/list.h>
#include <vesk/parser.h>
#include <vesk/term.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

// Exercises the intrusive lists and handler classes of the library on records the tests own. An
// item begins with the link, then the name, then the priority, so the same record can be cast to a
// plain, named or priority list node; reordering its fields would break those casts. The handler
// tests give each test its own class, and the init and fini functions append to one shared string,
// so call order is compared as text. Each of them unregisters what it registered, because the
// global class list would otherwise keep pointing into a destroyed fixture.
struct item {
  item *next;
  const char *name;
  int prio;
};

std::vector<std::string> names(item *head) {
  std::vector<std::string> v;
  for (item &i : vesk::list_view<item>(head)) v.push_back(i.name);
  return v;
}

TEST(List, PushPopRemove) {
  item a{nullptr, "a", 0}, b{nullptr, "b", 0}, c{nullptr, "c", 0}, d{nullptr, "d", 0};
  item *head = nullptr;
  EXPECT_EQ(vesk_list_pop(vesk_as_list(&head)), nullptr);
  // Push prepends, so a, b, c in this order reads back as c, b, a.
  for (item *i : {&a, &b, &c}) vesk_list_push(vesk_as_list(&head), vesk_as_item(i));
  EXPECT_EQ(names(head), (std::vector<std::string>{"c", "b", "a"}));
  vesk_list_remove(vesk_as_list(&head), vesk_as_item(&d));  // absent: no change
  EXPECT_EQ(names(head), (std::vector<std::string>{"c", "b", "a"}));
  // b lies between two records and a is the tail by the time it is removed, so both relinking
  // cases are covered.
  vesk_list_remove(vesk_as_list(&head), vesk_as_item(&b));
  EXPECT_EQ(names(head), (std::vector<std::string>{"c", "a"}));
  vesk_list_remove(vesk_as_list(&head), vesk_as_item(&a));
  EXPECT_EQ(names(head), (std::vector<std::string>{"c"}));
  EXPECT_EQ(vesk_list_pop(vesk_as_list(&head)), vesk_as_item(&c));
  EXPECT_EQ(head, nullptr);
}

TEST(List, IterateStopsAndAllowsRemoval) {
  item a{nullptr, "a", 0}, b{nullptr, "b", 0}, c{nullptr, "c", 0};
  item *head = nullptr;
  // Pushed in reverse so that the list reads a, b, c.
  for (item *i : {&c, &b, &a}) vesk_list_push(vesk_as_list(&head), vesk_as_item(i));
  std::string seen;
  EXPECT_EQ(vesk_list_iterate(vesk_as_item(head),
                              [&](vesk_list *l) {
                                seen += reinterpret_cast<item *>(l)->name;
                                return 0;
                              }),
            0);
  EXPECT_EQ(seen, "abc");
  seen.clear();
  // A non-zero hook result ends the walk and becomes the return value: b is still seen, c is not.
  EXPECT_EQ(vesk_list_iterate(vesk_as_item(head),
                              [&](vesk_list *l) {
                                seen += reinterpret_cast<item *>(l)->name;
                                return l == vesk_as_item(&b);
                              }),
            1);
  EXPECT_EQ(seen, "ab");
  // A hook may unlink the record it is given.
  vesk_list_iterate(vesk_as_item(head), [&](vesk_list *l) {
    vesk_list_remove(vesk_as_list(&head), l);
    // Clearing the link shows that the walk fetched the successor before calling the hook. Had it
    // read next afterwards, it would end after a and leave b and c on the list.
    l->next = nullptr;
    return 0;
  });
  EXPECT_EQ(head, nullptr);
}

TEST(List, InsertAndNamedFind) {
  item a{nullptr, "a", 1}, b{nullptr, "b", 5}, c{nullptr, "c", 3}, d{nullptr, "d", 9};
  item *head = nullptr;
  // The comparator gets the new record first and a listed one second; a true result puts the new
  // record in front of the listed one.
  auto by_prio = [](vesk_list *n, vesk_list *r) {
    return reinterpret_cast<item *>(n)->prio < reinterpret_cast<item *>(r)->prio;
  };
  // b (5) goes in alone, a (1) lands before it, and c (3) passes a because 3 < 1 is false, then
  // stops before b because 3 < 5.
  for (item *i : {&b, &a, &c}) vesk_list_insert(vesk_as_list(&head), vesk_as_item(i), by_prio);
  EXPECT_EQ(names(head), (std::vector<std::string>{"a", "c", "b"}));
  // A comparator that is never true lets the new record pass all others, so d becomes the tail.
  vesk_list_insert(vesk_as_list(&head), vesk_as_item(&d),
                   [](vesk_list *, vesk_list *) { return 0; });
  EXPECT_EQ(names(head), (std::vector<std::string>{"a", "c", "b", "d"}));
  auto *named = reinterpret_cast<vesk_named_list *>(head);
  EXPECT_EQ(vesk_named_list_find(named, "b"), &b);
  EXPECT_EQ(vesk_named_list_find(named, "d"), &d);
  EXPECT_EQ(vesk_named_list_find(named, "z"), nullptr);
  EXPECT_EQ(vesk_named_list_find(nullptr, "a"), nullptr);
}

TEST(PrioList, OrderAndActiveFlag) {
  item cat0{nullptr, "cat", 0}, cat1a{nullptr, "cat", 1}, cat1b{nullptr, "cat", 1};
  item ls{nullptr, "ls", 0}, boot{nullptr, "boot", 0}, cat_low{nullptr, "cat", 0};
  item *head = nullptr;
  // The casts rely on item having the link, name and priority where a priority list node has them.
  auto ins = [&](item &i) {
    vesk_prio_list_insert(reinterpret_cast<vesk_prio_list **>(&head),
                          reinterpret_cast<vesk_prio_list *>(&i));
  };
  ins(cat0);
  ins(ls);
  ins(cat1a);
  ins(boot);
  ins(cat1b);
  std::vector<item *> order;
  for (item &i : vesk::list_view<item>(head)) order.push_back(&i);
  // Names are in ascending order; within "cat" the higher priority comes first, and of the two
  // records with priority 1 the newer one leads.
  EXPECT_EQ(order, (std::vector<item *>{&boot, &cat1b, &cat1a, &cat0, &ls}));
  const int A = VESK_PRIO_LIST_FLAG_ACTIVE;
  // The active flag shares the field with the priority number. Among records of one name only the
  // leading one carries it: cat0 had it first, lost it to cat1a, which lost it to cat1b.
  EXPECT_EQ(cat1b.prio, 1 | A);
  EXPECT_EQ(cat1a.prio, 1);
  EXPECT_EQ(cat0.prio, 0);
  EXPECT_EQ(ls.prio, A);
  EXPECT_EQ(boot.prio, A);
  // A lower priority goes behind and stays inactive.
  ins(cat_low);
  EXPECT_EQ(cat_low.prio, 0);
  EXPECT_EQ(cat1b.prio, 1 | A);
  EXPECT_EQ(names(head), (std::vector<std::string>{"boot", "cat", "cat", "cat", "cat", "ls"}));
  // Names cannot tell the four "cat" records apart, so the link is checked: cat_low ties with cat0
  // at priority 0 and, being newer, goes right before it.
  EXPECT_EQ(cat1a.next, &cat_low);
}

// Handlers that log their init and fini calls.
std::string calls;
// The comma operator appends to the log first and then yields the error code as the result.
vesk_err_t init_a() { return calls += "+a", VESK_ERR_NONE; }
vesk_err_t fini_a() { return calls += "-a", VESK_ERR_NONE; }
vesk_err_t init_b() { return calls += "+b", VESK_ERR_NONE; }
vesk_err_t fini_b() { return calls += "-b", VESK_ERR_NONE; }
vesk_err_t init_fail() {
  calls += "+f";
  return vesk_error(VESK_ERR_BAD_DEVICE, "cannot init");
}
vesk_err_t fini_fail() {
  calls += "-f";
  return vesk_error(VESK_ERR_BAD_DEVICE, "cannot fini");
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log and the error state are globals that outlive a test, so both start empty here.
    calls.clear();
    harness::clear_errors();
  }
  void TearDown() override { harness::clear_errors(); }
  bool class_listed() {
    // Compares addresses rather than names, so only this fixture's own class counts as listed.
    for (auto &c : vesk::list_view<vesk_handler_class>(vesk_handler_class_list))
      if (&c == &cls) return true;
    return false;
  }
  vesk_handler_class cls = {nullptr, "test", nullptr, nullptr};
  vesk_handler a = {nullptr, "a", init_a, fini_a};
  vesk_handler b = {nullptr, "b", init_b, fini_b};
  // Has neither init nor fini, which covers selecting a handler without callbacks.
  vesk_handler plain = {nullptr, "plain", nullptr, nullptr};
  vesk_handler failing_init = {nullptr, "fi", init_fail, nullptr};
  vesk_handler failing_fini = {nullptr, "ff", nullptr, fini_fail};
};

TEST_F(HandlerTest, RegisterSetCurrentUnregister) {
  EXPECT_FALSE(class_listed());
  // The first registration links the class into the global list, makes the handler current and
  // runs its init.
  vesk_handler_register(&cls, &a);
  EXPECT_TRUE(class_listed());
  EXPECT_EQ(cls.cur_handler, &a);
  EXPECT_EQ(calls, "+a");
  vesk_handler_register(&cls, &b);  // the first one stays current
  EXPECT_EQ(cls.cur_handler, &a);
  EXPECT_EQ(cls.handler_list, &b);
  EXPECT_EQ(calls, "+a");
  // The old handler's fini runs before the new one's init, hence "-a" and then "+b".
  EXPECT_EQ(vesk_handler_set_current(&cls, &b), VESK_ERR_NONE);
  EXPECT_EQ(calls, "+a-a+b");
  EXPECT_EQ(vesk_handler_set_current(&cls, &b), VESK_ERR_NONE);  // re-initialises
  EXPECT_EQ(calls, "+a-a+b-b+b");
  // plain was never registered with the class, yet it can be made current.
  EXPECT_EQ(vesk_handler_set_current(&cls, &plain), VESK_ERR_NONE);
  EXPECT_EQ(cls.cur_handler, &plain);

  // b is still registered, so the class stays listed until the next call removes the last handler.
  vesk_handler_unregister(&cls, &a);
  EXPECT_TRUE(class_listed());
  vesk_handler_unregister(&cls, &b);
  EXPECT_FALSE(class_listed());
  EXPECT_EQ(cls.handler_list, nullptr);
  EXPECT_EQ(cls.cur_handler, nullptr);  // nothing left to be current
}

TEST_F(HandlerTest, InitFailure) {
  vesk_handler_register(&cls, &a);
  vesk_handler_register(&cls, &failing_init);
  // Drops the "+a" logged by the registration, leaving only the calls of the switch.
  calls.clear();
  EXPECT_EQ(vesk_handler_set_current(&cls, &failing_init), VESK_ERR_BAD_DEVICE);
  EXPECT_STREQ(vesk_errmsg, "cannot init");
  EXPECT_EQ(calls, "-a+f");
  EXPECT_EQ(cls.cur_handler, &a);  // finished, but still recorded as current
  vesk_handler_unregister(&cls, &a);
  vesk_handler_unregister(&cls, &failing_init);
  EXPECT_FALSE(class_listed());
}

TEST_F(HandlerTest, FirstRegistrationWithFailingInit) {
  vesk_handler_register(&cls, &failing_init);
  EXPECT_EQ(vesk_errno, VESK_ERR_BAD_DEVICE);  // left pending
  // Unlike a failed switch, there is no earlier handler to remain current, but the registration
  // itself stands.
  EXPECT_EQ(cls.cur_handler, nullptr);
  EXPECT_TRUE(class_listed());
  vesk_handler_unregister(&cls, &failing_init);
}

TEST_F(HandlerTest, FiniFailureChangesNothing) {
  vesk_handler_register(&cls, &failing_fini);
  vesk_handler_register(&cls, &b);
  calls.clear();
  EXPECT_EQ(vesk_handler_set_current(&cls, &b), VESK_ERR_BAD_DEVICE);
  // The failed fini stops the switch before b's init, so no "+b" follows.
  EXPECT_EQ(calls, "-f");
  EXPECT_EQ(cls.cur_handler, &failing_fini);
  vesk_handler_unregister(&cls, &b);
  vesk_handler_unregister(&cls, &failing_fini);
}

TEST(HandlerClasses, KernelClassNames) {
  EXPECT_STREQ(vesk_term_input_class.name, "terminal_input");
  EXPECT_STREQ(vesk_term_output_class.name, "terminal_output");
  EXPECT_STREQ(vesk_reader_class.name, "reader");
  EXPECT_STREQ(vesk_parser_class.name, "parser");
}

}  // namespace
