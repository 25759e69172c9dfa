// What the files of module `normal` share among themselves.
#pragma once

#include <vesk/env.h>
#include <vesk/menu.h>

// The autoload lists under `prefix`, each read once (autoload.cc).
void read_command_list(void);
void read_fs_list(void);
void read_handler_list(void);
void free_handler_list(void);
// The autoload commands that were never used.
void free_autoload_commands(void);
void free_fs_module_list(void);

// The colour and pager variables (color.cc).
char *vesk_env_write_color_normal(vesk_env_var *var, const char *value);
char *vesk_env_write_color_highlight(vesk_env_var *var, const char *value);
char *vesk_env_write_pager(vesk_env_var *var, const char *value);

// The menu viewer named "text" (menu_text.cc).
extern vesk_menu_viewer vesk_normal_text_menu_viewer;
