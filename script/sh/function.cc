// Script functions: a list sorted by name; bodies are scripts of their own.
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/cpp/list_view.h>

#include "execute.h"
#include "sh.h"

vesk_script_function *vesk_script_function_list;

namespace {

// Bodies being run (innermost last). A body that is replaced or removed
// while it runs (its function sourced a file that redefines it) is freed
// only when its last run has returned.
constexpr int MAX_RUNNING = VESK_SCRIPT_MAX_NESTING;
vesk_script *running[MAX_RUNNING];
bool retired[MAX_RUNNING];
int nrunning;

void release_body(vesk_script *script) {
  for (int i = nrunning - 1; i >= 0; i--)
    if (running[i] == script) {
      retired[i] = true;
      return;
    }
  vesk_script_free(script);
}

}  // namespace

vesk_script_function *vesk_script_function_create(const char *name, vesk_script *script) {
  auto *func = static_cast<vesk_script_function *>(vesk_malloc(sizeof(vesk_script_function)));
  char *copy = func ? vesk_strdup(name) : nullptr;
  if (!copy) {
    vesk_free(func);
    return nullptr;
  }
  vesk_script_function **p = &vesk_script_function_list;
  for (; *p; p = &(*p)->next) {
    int cmp = vesk_strcmp((*p)->name, name);
    if (cmp < 0) continue;
    if (cmp == 0) {
      // A redefinition replaces the body in place.
      release_body((*p)->func);
      (*p)->func = script;
      vesk_free(copy);
      vesk_free(func);
      return *p;
    }
    break;
  }
  func->name = copy;
  func->func = script;
  func->next = *p;
  *p = func;
  return func;
}

void vesk_script_function_free_all(void) {
  while (vesk_script_function *func = vesk_script_function_list) {
    vesk_script_function_list = func->next;
    release_body(func->func);
    vesk_free(func->name);
    vesk_free(func);
  }
}

vesk_script_function *vesk_script_function_lookup(const char *name) {
  vesk::list_view<vesk_script_function> functions(vesk_script_function_list);
  return functions.find_if(
      [&](const vesk_script_function &f) { return vesk_strcmp(f.name, name) == 0; });
}

vesk_script_function *vesk_script_function_find(const char *name) {
  vesk_script_function *func = vesk_script_function_lookup(name);
  if (!func) vesk_error(VESK_ERR_UNKNOWN_COMMAND, "unknown command `%s'", name);
  return func;
}

void vesk_script_function_remove(const char *name) {
  vesk_script_function *func = vesk_script_function_lookup(name);
  if (!func) return;
  vesk::list_view<vesk_script_function>(vesk_script_function_list).remove(func);
  release_body(func->func);
  vesk_free(func->name);
  vesk_free(func);
}

int vesk_script_function_iterate(vesk::function_ref<int(vesk_script_function *)> hook) {
  for (vesk_script_function &f : vesk::list_view<vesk_script_function>(vesk_script_function_list))
    if (hook(&f)) return 1;
  return 0;
}

vesk_err_t vesk_script_function_call(vesk_script_function *func, int, char **) {
  vesk_script_nesting nested;
  if (!nested) return vesk_errno;
  // Nesting is bounded, so there is always a slot.
  vesk_script *body = func->func;
  int slot = nrunning++;
  running[slot] = body;
  retired[slot] = false;
  vesk_err_t result = vesk_script_execute(body);
  nrunning--;
  if (retired[slot]) release_body(body);
  return result;
}
