// Generic intrusive lists, named and priority lists, and handler classes.
#include <vesk/list.h>
#include <vesk/misc.h>
#include <vesk/parser.h>
#include <vesk/term.h>

vesk_handler_class *vesk_handler_class_list;

vesk_handler_class vesk_term_input_class = {nullptr, "terminal_input", nullptr, nullptr};
vesk_handler_class vesk_term_output_class = {nullptr, "terminal_output", nullptr, nullptr};
vesk_handler_class vesk_reader_class = {nullptr, "reader", nullptr, nullptr};
vesk_handler_class vesk_parser_class = {nullptr, "parser", nullptr, nullptr};

void vesk_list_push(vesk_list **head, vesk_list *item) {
  item->next = *head;
  *head = item;
}

vesk_list *vesk_list_pop(vesk_list **head) {
  vesk_list *item = *head;
  if (item) *head = item->next;
  return item;
}

void vesk_list_remove(vesk_list **head, vesk_list *item) {
  for (vesk_list **p = head; *p; p = &(*p)->next)
    if (*p == item) {
      *p = item->next;
      return;
    }
}

int vesk_list_iterate(vesk_list *head, vesk_list_hook_t hook) {
  // The next record is read first, so a hook may unlink its own record.
  for (vesk_list *p = head, *next; p; p = next) {
    next = p->next;
    if (hook(p)) return 1;
  }
  return 0;
}

void vesk_list_insert(vesk_list **head, vesk_list *item, vesk_list_test_t test) {
  vesk_list **p = head;
  while (*p && !test(item, *p)) p = &(*p)->next;
  item->next = *p;
  *p = item;
}

void *vesk_named_list_find(vesk_named_list *head, const char *name) {
  for (vesk_named_list *p = head; p; p = p->next)
    if (vesk_strcmp(p->name, name) == 0) return p;
  return nullptr;
}

void vesk_prio_list_insert(vesk_prio_list **head, vesk_prio_list *item) {
  bool inactive = false;
  vesk_prio_list **p = head;
  for (; *p; p = &(*p)->next) {
    int cmp = vesk_strcmp(item->name, (*p)->name);
    if (cmp < 0) break;
    if (cmp == 0) {
      if (item->prio >= ((*p)->prio & VESK_PRIO_LIST_PRIO_MASK)) {
        (*p)->prio &= ~VESK_PRIO_LIST_FLAG_ACTIVE;
        break;
      }
      inactive = true;
    }
  }
  item->next = *p;
  *p = item;
  if (!inactive) item->prio |= VESK_PRIO_LIST_FLAG_ACTIVE;
}

void vesk_handler_register(vesk_handler_class *cls, vesk_handler *handler) {
  bool first = !cls->handler_list;
  vesk_list_push(vesk_as_list(&cls->handler_list), vesk_as_item(handler));
  if (first) {
    vesk_list_push(vesk_as_list(&vesk_handler_class_list), vesk_as_item(cls));
    // A failing init stays pending in vesk_errno for the caller to see.
    (void)vesk_handler_set_current(cls, handler);
  }
}

void vesk_handler_unregister(vesk_handler_class *cls, vesk_handler *handler) {
  vesk_list_remove(vesk_as_list(&cls->handler_list), vesk_as_item(handler));
  if (!cls->handler_list) {
    vesk_list_remove(vesk_as_list(&vesk_handler_class_list), vesk_as_item(cls));
    // No handler is left to be current; keeping the old one would have the
    // next registration call the fini of a record that may be gone.
    cls->cur_handler = nullptr;
  }
}

vesk_err_t vesk_handler_set_current(vesk_handler_class *cls, vesk_handler *handler) {
  if (vesk_handler *cur = cls->cur_handler; cur && cur->fini) {
    if (vesk_err_t err = cur->fini(); err != VESK_ERR_NONE) return vesk_errno ? vesk_errno : err;
  }
  if (handler->init) {
    if (vesk_err_t err = handler->init(); err != VESK_ERR_NONE)
      return vesk_errno ? vesk_errno : err;
  }
  cls->cur_handler = handler;
  return VESK_ERR_NONE;
}
