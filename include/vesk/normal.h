// Normal mode's services for other modules.
#pragma once

#include <vesk/datetime.h>
#include <vesk/fs.h>

// Prints one line about device NAME: filesystem, label, time, UUID.
VESK_EXPORT vesk_err_t vesk_normal_print_device_info(const char *name);

// The module's init and fini, for a normal mode linked by other means.
VESK_EXPORT void vesk_normal_init(void);
VESK_EXPORT void vesk_normal_fini(void);
// Runs CONFIG (or nothing) and shows the menu it built: `normal`.
VESK_EXPORT void vesk_enter_normal_mode(const char *config);
// Reads the autoload lists, runs CONFIG through the current parser and,
// unless BATCH, shows the menu it built. NESTED: run for an outer menu.
VESK_EXPORT void vesk_normal_execute(const char *config, int nested, int batch);
// The command line on behalf of a menu: the reader loop of the current reader.
VESK_EXPORT void vesk_cmdline_run(int nested);
// Clears the screen and prints the banner, centred.
VESK_EXPORT void vesk_normal_init_page(void);
// One logical line of FILE (see vesk_getline_bytes), or null at its end.
VESK_EXPORT char *vesk_file_getline(vesk_file *file);
// Sets *COLOR from "FOREGROUND/BACKGROUND"; warns and keeps it otherwise.
VESK_EXPORT void vesk_parse_color_name_pair(uint8_t *color, const char *name);

// The line editor: edits CMDLINE (initial text on entry, at most MAX_LEN - 1
// characters and a NUL on return) after PROMPT. ECHO_CHAR, when not 0, is
// shown for each typed character; READLINE 0 allows only the basic keys.
// 1 when a line was entered, 0 on Escape.
VESK_EXPORT int vesk_cmdline_get(const char *prompt, char *cmdline, unsigned max_len,
                                 int echo_char, int readline);
// Resizes the command-line history to SIZE lines; 0 frees it.
VESK_EXPORT void vesk_set_history(int size);
