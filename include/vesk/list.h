// Intrusive singly linked lists, named and priority lists, handler classes.
#pragma once

#include <vesk/err.h>
#include <vesk/cpp/function_ref.h>

// Records carry their own links: the next pointer comes first in each, so the generic list
// functions can work on them through a cast. Named, priority and handler records also share the
// name as second field, so one lookup by name fits them. A handler class is itself such a record,
// holding its handlers and the current one.
struct vesk_list {
  vesk_list *next;
};
struct vesk_named_list {
  vesk_named_list *next;
  const char *name;
};

// The low eight bits of prio are the priority and bit 8 is the active flag: 0x105 is active at
// priority 5.
#define VESK_PRIO_LIST_PRIO_MASK 0xff
#define VESK_PRIO_LIST_FLAG_ACTIVE 0x100
struct vesk_prio_list {
  vesk_prio_list *next;
  const char *name;
  int prio;
};

struct vesk_handler {
  vesk_handler *next;
  const char *name;
  vesk_err_t (*init)(void);
  vesk_err_t (*fini)(void);
};

struct vesk_handler_class {
  vesk_handler_class *next;
  const char *name;
  vesk_handler *handler_list;
  vesk_handler *cur_handler;
};

typedef vesk::function_ref<int(vesk_list *)> vesk_list_hook_t;
typedef vesk::function_ref<int(vesk_list *, vesk_list *)> vesk_list_test_t;

VESK_EXPORT void vesk_list_push(vesk_list **head, vesk_list *item);
VESK_EXPORT vesk_list *vesk_list_pop(vesk_list **head);
VESK_EXPORT void vesk_list_remove(vesk_list **head, vesk_list *item);
VESK_EXPORT int vesk_list_iterate(vesk_list *head, vesk_list_hook_t hook);
VESK_EXPORT void vesk_list_insert(vesk_list **head, vesk_list *item, vesk_list_test_t test);
VESK_EXPORT void *vesk_named_list_find(vesk_named_list *head, const char *name);
VESK_EXPORT void vesk_prio_list_insert(vesk_prio_list **head, vesk_prio_list *item);

VESK_EXPORT vesk_handler_class *vesk_handler_class_list;
VESK_EXPORT void vesk_handler_register(vesk_handler_class *cls, vesk_handler *handler);
VESK_EXPORT void vesk_handler_unregister(vesk_handler_class *cls, vesk_handler *handler);
VESK_EXPORT vesk_err_t vesk_handler_set_current(vesk_handler_class *cls, vesk_handler *handler);

// Type-safe casts from a record with the list fields in front.
template <typename T> inline vesk_list **vesk_as_list(T **head) {
  // Nothing checks the layout: T must have its next pointer at offset 0, or list calls would
  // overwrite another field.
  return reinterpret_cast<vesk_list **>(head);
}
template <typename T> inline vesk_list *vesk_as_item(T *item) {
  return reinterpret_cast<vesk_list *>(item);
}
