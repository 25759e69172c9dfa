// The registry of menu viewers; `menuviewer` picks one by name.
#include <vesk/env.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/cpp/list_view.h>

namespace {

// Keeps the registered viewers in a linked list and hands a menu to the one that the variable
// `menuviewer` names, or else to the head of the list.
constinit vesk_menu_viewer *viewers = nullptr;

}  // namespace

void vesk_menu_viewer_register(vesk_menu_viewer *viewer) {
  vesk::list_view(viewers).push_front(viewer);
}

void vesk_menu_viewer_unregister(vesk_menu_viewer *viewer) {
  vesk::list_view(viewers).remove(viewer);
}

vesk_err_t vesk_menu_viewer_show_menu(vesk_menu *menu, int nested) {
  // Registration pushes to the front, so the default is the viewer registered last; an unset or
  // unknown name silently keeps it.
  vesk_menu_viewer *viewer = viewers;
  if (const char *name = vesk_env_get("menuviewer"))
    if (vesk_menu_viewer *named = vesk::list_view(viewers).find_if(
            [&](const vesk_menu_viewer &v) { return vesk_strcmp(v.name, name) == 0; }))
      viewer = named;
  if (!viewer) return vesk_error(VESK_ERR_BAD_ARGUMENT, "No menu viewer available.");
  return viewer->show_menu(menu, nested);
}
