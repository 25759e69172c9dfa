// Module `normal`: start-up of normal mode, the `normal` command, running a
// configuration file and the reader that gives the user a command line.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/fs.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include "normal_int.h"

namespace {

constexpr vesk_size_t CMDLINE_SIZE = 1600;
constexpr const char *BANNER = "ZOR VESK  version 1.96";
constexpr vesk_ssize_t BANNER_WIDTH = 30;
// Configuration files running inside each other (`configfile`, `source`):
// every level holds a file and a stack frame chain, so a script that
// sources itself must end somewhere well before the stack does.
constexpr int MAX_CONFIG_DEPTH = 32;

constinit int reader_nested = 0;
constinit int config_depth = 0;
constinit char cmdline[CMDLINE_SIZE] = {};
constinit vesk_command *normal_command = nullptr;

vesk_parser *current_parser() {
  return reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
}

// A "#!NAME" line: make parser NAME current, through its handler command
// (which may load the module) when it is not linked.
void select_parser(const char *text) {
  while (vesk_isspace(*text)) text++;
  vesk_size_t len = vesk_strlen(text);
  while (len > 0 && vesk_isspace(text[len - 1])) len--;
  char *name = vesk_strndup(text, len);
  if (!name) return;
  if (auto *h = static_cast<vesk_handler *>(vesk_named_list_find(
          reinterpret_cast<vesk_named_list *>(vesk_parser_class.handler_list), name))) {
    (void)vesk_handler_set_current(&vesk_parser_class, h);
  } else if (char *cmdname = vesk_xasprintf("parser.%s", name)) {
    if (vesk_command *cmd = vesk_command_find(cmdname)) (void)cmd->func(cmd, 0, nullptr);
    vesk_free(cmdname);
  }
  vesk_free(name);
  // The line is no command of its own: its failure is shown here, before
  // the next line runs over it.
  vesk_print_error();
}

vesk_menu *read_config_file(const char *config) {
  auto *menu = static_cast<vesk_menu *>(vesk_env_get_data_slot("menu"));
  if (!menu) {
    menu = static_cast<vesk_menu *>(vesk_malloc(sizeof(vesk_menu)));
    if (!menu) return nullptr;
    menu->size = 0;
    menu->entry_list = nullptr;
    if (vesk_env_set_data_slot("menu", menu) != VESK_ERR_NONE) {
      vesk_free(menu);
      return nullptr;
    }
  }

  vesk_file *file = vesk_file_open(config);
  if (!file) return nullptr;

  vesk_handler *old_parser = nullptr;
  auto getline = [&](char **line, int) -> vesk_err_t {
    for (;;) {
      char *l = vesk_file_getline(file);
      if (!l) {
        *line = nullptr;
        return vesk_errno;
      }
      if (l[0] != '#') {
        *line = l;
        return VESK_ERR_NONE;
      }
      if (l[1] == '!') {
        if (!old_parser) old_parser = vesk_parser_class.cur_handler;
        select_parser(l + 2);
      }
      vesk_free(l);
    }
  };
  (void)vesk_reader_loop(getline);

  (void)vesk_file_close(file);
  if (old_parser) (void)vesk_handler_set_current(&vesk_parser_class, old_parser);
  return menu;
}

vesk_err_t vesk_normal_reader_init(void) {
  vesk_normal_init_page();
  (void)vesk_setcursor(1);
  vesk_printf(
      " [ Minimal BASH-like line editing is supported. For the first word, TAB\n"
      "   lists possible command completions. Anywhere else TAB lists possible\n"
      "   device/file completions.%s ]\n\n",
      reader_nested ? " ESC at any time exits." : "");
  return VESK_ERR_NONE;
}

vesk_err_t vesk_normal_read_line(char **line, int cont) {
  vesk_parser *parser = current_parser();
  char prompt[64];
  vesk_snprintf(prompt, sizeof prompt, "%s:%s> ", parser ? parser->name : "", cont ? "" : "vesk");
  for (;;) {
    cmdline[0] = '\0';
    if (vesk_cmdline_get(prompt, cmdline, CMDLINE_SIZE, 0, 1)) {
      *line = vesk_strdup(cmdline);
      return *line ? VESK_ERR_NONE : vesk_errno;
    }
    if (cont || reader_nested) {
      *line = nullptr;
      return vesk_errno;
    }
  }
}

constinit vesk_reader vesk_normal_reader = {nullptr, "normal", vesk_normal_reader_init, nullptr,
                                            vesk_normal_read_line};

vesk_err_t vesk_cmd_normal(vesk_command *cmd, int argc, char **args) {
  // It runs once: start-up calls it, and a second run would nest the menu.
  vesk_unregister_command(cmd);
  normal_command = nullptr;
  if (argc > 0) {
    vesk_enter_normal_mode(args[0]);
  } else if (const char *prefix = vesk_env_get("prefix")) {
    if (auto *config = static_cast<char *>(vesk_malloc(vesk_strlen(prefix) + 10))) {
      vesk_sprintf(config, "%s/vesk.cfg", prefix);
      vesk_enter_normal_mode(config);
      vesk_free(config);
    }
  } else {
    vesk_enter_normal_mode(nullptr);
  }
  return VESK_ERR_NONE;
}

void normal_init(vesk_dl *mod) {
  if (mod) vesk_dl_ref(mod);
  vesk_menu_viewer_register(&vesk_normal_text_menu_viewer);
  vesk_set_history(50);
  // The first reader of the class is made current by its registration.
  auto *reader = reinterpret_cast<vesk_handler *>(&vesk_normal_reader);
  vesk_reader_register(&vesk_normal_reader);
  if (vesk_reader_class.cur_handler != reader)
    (void)vesk_handler_set_current(&vesk_reader_class, reader);
  (void)vesk_register_variable_hook("pager", nullptr, vesk_env_write_pager);
  normal_command =
      vesk_register_command_prio("normal", vesk_cmd_normal, nullptr, "Enter normal mode", 0);
  (void)vesk_register_variable_hook("color_normal", nullptr, vesk_env_write_color_normal);
  (void)vesk_register_variable_hook("color_highlight", nullptr, vesk_env_write_color_highlight);
  (void)vesk_env_export("color_normal");
  (void)vesk_env_export("color_highlight");
}

void normal_fini(void) {
  vesk_set_history(0);
  bool was_current = vesk_reader_class.cur_handler ==
                     reinterpret_cast<vesk_handler *>(&vesk_normal_reader);
  vesk_reader_unregister(&vesk_normal_reader);
  // A reader that is gone must not stay current.
  if (was_current && vesk_reader_class.handler_list)
    (void)vesk_handler_set_current(&vesk_reader_class, vesk_reader_class.handler_list);
  (void)vesk_register_variable_hook("pager", nullptr, nullptr);
  (void)vesk_register_variable_hook("color_normal", nullptr, nullptr);
  (void)vesk_register_variable_hook("color_highlight", nullptr, nullptr);
  vesk_fs_autoload_hook = nullptr;
  free_handler_list();
  free_autoload_commands();
  free_fs_module_list();
  vesk_menu_viewer_unregister(&vesk_normal_text_menu_viewer);
  if (normal_command) vesk_unregister_command(normal_command);
  normal_command = nullptr;
}

}  // namespace

void vesk_normal_init(void) { normal_init(nullptr); }
void vesk_normal_fini(void) { normal_fini(); }

VESK_MOD_INIT(normal) { normal_init(mod); }
VESK_MOD_FINI(normal) { normal_fini(); }

void vesk_enter_normal_mode(const char *config) { vesk_normal_execute(config, 0, 0); }

void vesk_normal_execute(const char *config, int nested, int batch) {
  read_command_list();
  read_fs_list();
  read_handler_list();
  if (vesk_command *cmd = vesk_command_find("parser.sh")) (void)cmd->func(cmd, 0, nullptr);
  reader_nested = nested;

  if (config) {
    if (config_depth >= MAX_CONFIG_DEPTH) {
      vesk_error(VESK_ERR_OUT_OF_RANGE, "configuration files nested too deeply: %s", config);
      return;
    }
    config_depth++;
    (void)read_config_file(config);
    config_depth--;
    // Each line's error was printed by the reader loop already.
    vesk_errno = VESK_ERR_NONE;
  }
  if (batch) return;

  auto *menu = static_cast<vesk_menu *>(vesk_env_get_data_slot("menu"));
  if (menu && menu->size > 0) (void)vesk_menu_viewer_show_menu(menu, nested);
  // A nested menu ends with its run, empty or not.
  if (nested && menu) {
    vesk_menu_free(menu);
    vesk_env_unset_data_slot("menu");
  }
}

void vesk_cmdline_run(int nested) {
  reader_nested = nested;
  auto *reader = reinterpret_cast<vesk_reader *>(vesk_reader_class.cur_handler);
  if (reader && reader->init) (void)reader->init();
  (void)vesk_reader_loop(nullptr);
}

void vesk_normal_init_page(void) {
  vesk_cls();
  vesk_printf("\n");
  vesk_ssize_t width = vesk_getwh() >> 8;
  for (vesk_ssize_t i = 0; i < (width - BANNER_WIDTH) / 2; i++) vesk_printf(" ");
  vesk_printf("%s\n\n", BANNER);
}
