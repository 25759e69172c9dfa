// The command registry: a priority list ordered by name, so the active
// record of a name is the first one a lookup finds.
#include <vesk/command.h>
#include <vesk/mm.h>

vesk_command *vesk_command_list;

vesk_command *vesk_register_command_prio(const char *name, vesk_command_func_t func,
                                         const char *summary, const char *description, int prio) {
  auto *cmd = static_cast<vesk_command *>(vesk_malloc(sizeof(vesk_command)));
  if (!cmd) return nullptr;
  cmd->next = nullptr;
  cmd->name = name;
  cmd->prio = prio;
  cmd->func = func;
  cmd->flags = VESK_COMMAND_FLAG_BOTH;
  cmd->summary = summary ? summary : name;
  cmd->description = description;
  cmd->data = nullptr;
  vesk_prio_list_insert(reinterpret_cast<vesk_prio_list **>(&vesk_command_list),
                        reinterpret_cast<vesk_prio_list *>(cmd));
  return cmd;
}

void vesk_unregister_command(vesk_command *cmd) {
  // The successor is either the next record of the same name, which takes
  // over, or the first of the next name, which is active already.
  if ((cmd->prio & VESK_PRIO_LIST_FLAG_ACTIVE) && cmd->next)
    cmd->next->prio |= VESK_PRIO_LIST_FLAG_ACTIVE;
  vesk_list_remove(vesk_as_list(&vesk_command_list), vesk_as_item(cmd));
  vesk_free(cmd);
}
