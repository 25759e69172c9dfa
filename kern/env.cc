// Environment variables: a 13-bucket hash table per context, contexts
// stacked for nested configuration files, data slots beside the variables.
#include <vesk/env.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// Stores named strings in the context on top of a stack, and lookups see that context alone, with
// no fallback to outer ones. Opening a context can copy the exported variables into it; closing it
// drops its contents and uncovers the previous one. Data slots share the same buckets under a
// prefixed name but hold a caller's pointer instead of an owned string. Variables own their name
// and value, and each keeps a back link so that it can be removed without finding its bucket.
constexpr int HASH_SIZE = 13;
// Prefix of a data slot's variable name; a user cannot type it.
constexpr char SLOT_PREFIX = 27;

struct env_context {
  vesk_env_var *vars[HASH_SIZE];
  env_context *prev;
};

constinit env_context initial_context = {};
constinit env_context *current_context = &initial_context;

// Sum of 5 * byte over the name, bytes taken as signed chars. The sum can
// be negative for non-ASCII names, so the remainder is normalised.
int hash_add(int sum, const char *s) {
  for (; *s; s++) sum += 5 * static_cast<signed char>(*s);
  return sum;
}
int bucket_of(int sum) {
  int h = sum % HASH_SIZE;
  // C++ remainders take the sign of the sum: -5 gives -5, which becomes bucket 8.
  return h < 0 ? h + HASH_SIZE : h;
}

vesk_env_var *find_var(const char *name) {
  for (vesk_env_var *var = current_context->vars[bucket_of(hash_add(0, name))]; var;
       var = var->next)
    if (vesk_strcmp(var->name, name) == 0) return var;
  return nullptr;
}

// The data slot NAME lives under SLOT_PREFIX + NAME; found without building it.
vesk_env_var *find_slot(const char *name) {
  // Starting from 5 * 27 = 135 gives the same sum as hashing the prefixed name, so this finds the
  // bucket link_var chose. For "a" that is 620 % 13 = 9.
  int b = bucket_of(hash_add(5 * SLOT_PREFIX, name));
  for (vesk_env_var *var = current_context->vars[b]; var; var = var->next)
    if (var->name[0] == SLOT_PREFIX && vesk_strcmp(var->name + 1, name) == 0) return var;
  return nullptr;
}

void link_var(vesk_env_var *var) {
  vesk_env_var **head = &current_context->vars[bucket_of(hash_add(0, var->name))];
  var->next = *head;
  // prevp holds the address of whichever pointer leads to this variable, either the bucket head or
  // the previous variable's next.
  var->prevp = head;
  if (*head) (*head)->prevp = &var->next;
  *head = var;
}

void unlink_var(vesk_env_var *var) {
  *var->prevp = var->next;
  if (var->next) var->next->prevp = var->prevp;
}

void free_var(vesk_env_var *var) {
  vesk_free(var->name);
  // A slot's value belongs to whoever set it, so only the record and its name are freed.
  if (var->type != VESK_ENV_VAR_DATA) vesk_free(var->value);
  vesk_free(var);
}

// A new unlinked variable owning NAME; the caller fills the value.
vesk_env_var *new_var(char *name, int type) {
  auto *var = static_cast<vesk_env_var *>(vesk_malloc(sizeof(vesk_env_var)));
  if (!var) return nullptr;
  var->name = name;
  var->value = nullptr;
  var->read_hook = nullptr;
  var->write_hook = nullptr;
  var->next = nullptr;
  var->prevp = nullptr;
  var->type = type;
  return var;
}

}  // namespace

// The result may be the stored string itself, which the next vesk_env_set of this name frees.
char *vesk_env_get(const char *name) {
  vesk_env_var *var = find_var(name);
  if (!var) return nullptr;
  if (var->read_hook) return var->read_hook(var, var->value);
  return var->value;
}

vesk_err_t vesk_env_set(const char *name, const char *val) {
  if (vesk_env_var *var = find_var(name)) {
    // A write hook returns the string to store. It must be a heap string of its own, since a later
    // set frees it; null refuses the change and keeps the old value.
    char *stored = var->write_hook ? var->write_hook(var, val) : vesk_strdup(val);
    if (!stored) return vesk_errno;
    // The old value is freed after the new one is made, so val may point into it.
    vesk_free(var->value);
    var->value = stored;
    return VESK_ERR_NONE;
  }

  char *copy_name = vesk_strdup(name);
  if (!copy_name) return vesk_errno;
  char *copy_val = vesk_strdup(val);
  if (!copy_val) {
    vesk_free(copy_name);
    return vesk_errno;
  }
  vesk_env_var *var = new_var(copy_name, VESK_ENV_VAR_NORMAL);
  if (!var) {
    vesk_free(copy_val);
    vesk_free(copy_name);
    return vesk_errno;
  }
  var->value = copy_val;
  link_var(var);
  return VESK_ERR_NONE;
}

void vesk_env_unset(const char *name) {
  vesk_env_var *var = find_var(name);
  // Hooked variables belong to whoever registered the hooks.
  if (!var || var->read_hook || var->write_hook) return;
  unlink_var(var);
  free_var(var);
}

// A missing name is not an error. The mark matters when a later context is opened with export_vars
// set.
vesk_err_t vesk_env_export(const char *name) {
  vesk_env_var *var = find_var(name);
  if (var && var->type != VESK_ENV_VAR_DATA) var->type = VESK_ENV_VAR_GLOBAL;
  return VESK_ERR_NONE;
}

// Calls func in name order on a sorted list of pointers to the live variables, stopping at the
// first nonzero result. func must not unset a variable still to come, because the list would keep
// a dangling pointer. If memory runs out while the list is built, func is not called at all.
void vesk_env_iterate(vesk::function_ref<int(vesk_env_var *)> func) {
  struct sorted_entry {
    sorted_entry *next;
    vesk_env_var *var;
  };
  sorted_entry *sorted = nullptr;
  auto free_sorted = [&] {
    while (sorted) {
      sorted_entry *e = sorted;
      sorted = e->next;
      vesk_free(e);
    }
  };

  for (vesk_env_var *head : current_context->vars)
    for (vesk_env_var *var = head; var; var = var->next) {
      if (var->type == VESK_ENV_VAR_DATA) continue;
      auto *e = static_cast<sorted_entry *>(vesk_malloc(sizeof(sorted_entry)));
      if (!e) {
        free_sorted();
        return;
      }
      e->var = var;
      sorted_entry **p = &sorted;
      while (*p && vesk_strcmp((*p)->var->name, var->name) <= 0) p = &(*p)->next;
      e->next = *p;
      *p = e;
    }

  for (sorted_entry *e = sorted; e; e = e->next)
    if (func(e->var)) break;
  free_sorted();
}

vesk_err_t vesk_register_variable_hook(const char *name, vesk_env_read_hook_t read_hook,
                                       vesk_env_write_hook_t write_hook) {
  vesk_env_var *var = find_var(name);
  if (!var) {
    if (vesk_env_set(name, "") != VESK_ERR_NONE) return vesk_errno;
    var = find_var(name);
  }
  // Hooks go in after the variable is created, so the write hook does not run for the initial
  // value. Null hooks turn it back into a plain variable.
  var->read_hook = read_hook;
  var->write_hook = write_hook;
  return VESK_ERR_NONE;
}

vesk_err_t vesk_env_context_open(int export_vars) {
  auto *context = static_cast<env_context *>(vesk_malloc(sizeof(env_context)));
  if (!context) return vesk_errno;
  vesk_memset(context, 0, sizeof(*context));
  context->prev = current_context;
  // Made current before copying, because vesk_env_set and the hook registration act on the current
  // context. The walk below reads the outer one, which stays unchanged.
  current_context = context;

  if (!export_vars) return VESK_ERR_NONE;
  for (vesk_env_var *head : context->prev->vars)
    for (vesk_env_var *var = head; var; var = var->next) {
      if (var->type != VESK_ENV_VAR_GLOBAL) continue;
      if (vesk_env_set(var->name, var->value) != VESK_ERR_NONE ||
          vesk_register_variable_hook(var->name, var->read_hook, var->write_hook) !=
              VESK_ERR_NONE) {
        // Saved before the half-filled context is closed, so the caller gets the cause of the
        // failure.
        vesk_err_t err = vesk_errno;
        (void)vesk_env_context_close();
        return err;
      }
    }
  return VESK_ERR_NONE;
}

vesk_err_t vesk_env_context_close(void) {
  env_context *context = current_context;
  if (!context->prev) vesk_fatal("cannot close the initial context");
  for (vesk_env_var *head : context->vars)
    while (head) {
      vesk_env_var *var = head;
      // The next link must be read before the variable is freed. Nothing is unlinked, since the
      // whole table goes.
      head = var->next;
      free_var(var);
    }
  current_context = context->prev;
  vesk_free(context);
  return VESK_ERR_NONE;
}

vesk_err_t vesk_env_set_data_slot(const char *name, const void *ptr) {
  if (vesk_env_var *var = find_slot(name)) {
    var->value = static_cast<char *>(const_cast<void *>(ptr));
    return VESK_ERR_NONE;
  }
  vesk_size_t len = vesk_strlen(name);
  // Room for the prefix and the final zero: "menu" needs 4 + 2 = 6 bytes.
  auto *slot_name = static_cast<char *>(vesk_malloc(len + 2));
  if (!slot_name) return vesk_errno;
  slot_name[0] = SLOT_PREFIX;
  vesk_memcpy(slot_name + 1, name, len + 1);
  vesk_env_var *var = new_var(slot_name, VESK_ENV_VAR_DATA);
  if (!var) {
    vesk_free(slot_name);
    return vesk_errno;
  }
  var->value = static_cast<char *>(const_cast<void *>(ptr));
  link_var(var);
  return VESK_ERR_NONE;
}

// Null can mean either no such slot or a slot that holds a null pointer.
void *vesk_env_get_data_slot(const char *name) {
  vesk_env_var *var = find_slot(name);
  return var ? var->value : nullptr;
}

void vesk_env_unset_data_slot(const char *name) {
  if (vesk_env_var *var = find_slot(name)) {
    unlink_var(var);
    free_var(var);
  }
}
