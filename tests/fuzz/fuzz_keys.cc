// Fuzz target: the interactive front end under any keys on any screen. The
// input's first bytes choose the screen's size, what runs and a few entry
// titles; the rest is typed. What runs: the line editor line after line, or
// a nested menu (so that Escape leaves it) with its keys, its entry editor
// and its command line. Completion finds commands, options, the devices
// "mem0" and "mem1" and the files of a small filesystem on mem0, whose names
// hold blanks, quotes and control characters. The terminal traps a cursor
// put outside the screen; when the keys are used up it answers Escape, and
// a run that keeps asking for keys long after that is a hang.
#include <sanitizer/lsan_interface.h>
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/env.h>
#include <vesk/extcmd.h>
#include <vesk/fs.h>
#include <vesk/menu.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/term.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "harness.h"
#include "memdisk.h"

namespace {

constexpr int ESCAPES_BEFORE_HANG = 100000;

// ---- a strict terminal ----

int width = 80, height = 25, cur_x = 0, cur_y = 0;
std::string keys;
size_t key_pos = 0;
int escapes = 0;

void t_putchar(uint32_t c) {
  if (c == '\r') {
    cur_x = 0;
  } else if (c == '\n') {
    if (cur_y < height - 1) cur_y++;
  } else if (c == '\b') {
    if (cur_x > 0) cur_x--;
  } else if (c >= 0x20) {
    if (cur_x >= width || cur_y >= height) __builtin_trap();
    if (++cur_x == width) {
      cur_x = 0;
      if (cur_y < height - 1) cur_y++;
    }
  }
}
vesk_ssize_t t_getcharwidth(uint32_t) { return 1; }
uint16_t t_getwh(void) { return static_cast<uint16_t>((width << 8) | height); }
uint16_t t_getxy(void) { return static_cast<uint16_t>((cur_x << 8) | cur_y); }
void t_gotoxy(uint8_t x, uint8_t y) {
  // The firmware would refuse it; the front end must never ask.
  if (x >= width || y >= height) __builtin_trap();
  cur_x = x;
  cur_y = y;
}
void t_cls(void) { cur_x = cur_y = 0; }
int next_key(bool take) {
  if (key_pos < keys.size()) {
    int k = static_cast<unsigned char>(keys[key_pos]);
    if (take) key_pos++;
    return k;
  }
  if (take && ++escapes > ESCAPES_BEFORE_HANG) __builtin_trap();
  return VESK_TERM_KEY_ESC;
}
int t_checkkey(void) { return next_key(false); }
int t_getkey(void) { return next_key(true); }

vesk_term_output term_out = {nullptr, "fuzzterm", nullptr, nullptr, t_putchar, t_getcharwidth,
                             t_getwh, t_getxy, t_gotoxy, t_cls, nullptr, nullptr, nullptr,
                             nullptr, nullptr, 0};
vesk_term_input term_in = {nullptr, "fuzzterm", nullptr, nullptr, t_checkkey, t_getkey};

// ---- a filesystem for completion ----

const char *const NAMES[] = {"boot", "my file", "Bob's.iso", "$x.cfg", "semi;colon",
                             "new\nline", "abc1", "abc2", "q\"uote", "back\\slash"};

memdisk::scoped_driver *driver;

vesk_err_t fz_dir(vesk_device *dev, const char *path, vesk_fs_dir_hook_t hook) {
  if (!dev->disk || strcmp(dev->disk->name, "mem0") != 0)
    return vesk_error(VESK_ERR_BAD_FS, "not a fuzz filesystem");
  vesk_dirhook_info info = {};
  bool root = strcmp(path, "/") == 0;
  for (const char *n : NAMES) {
    info.dir = root && n == NAMES[0];
    if (hook(n, &info)) break;
  }
  return VESK_ERR_NONE;
}
vesk_err_t fz_open(vesk_file *, const char *) {
  return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
}
vesk_ssize_t fz_read(vesk_file *, char *, vesk_size_t) { return 0; }
vesk_err_t fz_close(vesk_file *) { return VESK_ERR_NONE; }
vesk_fs fz_fs = {"fuzzfs", fz_dir, fz_open, fz_read, fz_close, nullptr, nullptr, nullptr, nullptr};

const vesk_arg_option options[] = {
    {"long", 'l', 0, "long", nullptr, VESK_ARG_TYPE_NONE},
    {"all", 'a', 0, "all", nullptr, VESK_ARG_TYPE_NONE},
    {"uuid", 'u', 0, "uuid", nullptr, VESK_ARG_TYPE_STRING},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};
vesk_err_t fz_cmd(vesk_extcmd *, int, char **) { return VESK_ERR_NONE; }

template <typename F> F *fn(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  if (!p) __builtin_trap();
  return reinterpret_cast<F *>(p);
}

void run_line_editor() {
  auto get = fn<decltype(vesk_cmdline_get)>("vesk_cmdline_get");
  char line[1600];
  while (key_pos < keys.size()) {
    line[0] = '\0';
    int echo = key_pos % 7 == 3 ? '*' : 0;
    if (get("sh:vesk> ", line, sizeof line, echo, key_pos % 11 != 5) &&
        strlen(line) >= sizeof line)
      __builtin_trap();
  }
}

void run_menu(const uint8_t *titles, size_t n) {
  auto *menu = static_cast<vesk_menu *>(vesk_zalloc(sizeof(vesk_menu)));
  if (!menu || vesk_env_set_data_slot("menu", menu) != VESK_ERR_NONE) __builtin_trap();
  auto add = fn<decltype(vesk_menu_addentry)>("vesk_menu_addentry");
  // Entries of titles of all lengths, with scripts the editor can work on.
  int count = 1 + (n ? titles[0] % 40 : 0);
  for (int i = 0; i < count; i++) {
    std::string title = "entry " + std::to_string(i);
    if (i < static_cast<int>(n)) title += std::string(titles[i] % 130, 'a' + i % 26);
    const char *args[] = {title.c_str()};
    (void)add(1, args, "echo one\n  set x=y \necho  \"two\"\nls (mem0)/");
  }
  if (n > 1 && titles[1] & 1) (void)vesk_env_set("timeout", "2");
  if (n > 1 && titles[1] & 2) (void)vesk_env_set("default", "7");
  fuzz::reset();
  (void)fn<decltype(vesk_menu_viewer_show_menu)>("vesk_menu_viewer_show_menu")(menu, 1);
  fn<decltype(vesk_menu_free)>("vesk_menu_free")(menu);
  vesk_env_unset_data_slot("menu");
  vesk_env_unset("timeout");
  vesk_env_unset("default");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::init();
  driver = new memdisk::scoped_driver();
  driver->add("mem0", 1);
  driver->add("mem1", 1, true);
  vesk_fs_register(&fz_fs);
  if (!vesk_command_find("set")) vesk_register_core_commands();
  vesk_register_rescue_parser();
  vesk_term_register_output(&term_out);
  vesk_term_register_input(&term_in);
  (void)vesk_handler_set_current(&vesk_term_output_class,
                                 reinterpret_cast<vesk_handler *>(&term_out));
  (void)vesk_handler_set_current(&vesk_term_input_class,
                                 reinterpret_cast<vesk_handler *>(&term_in));
  (void)vesk_env_set("root", "mem0");
  // An extended command, for the completion of options.
  fuzz::need_module("extcmd");
  if (!fn<decltype(vesk_register_extcmd)>("vesk_register_extcmd")("fz", fz_cmd, 1, "fz [-l|-a]",
                                                                   "fuzz", options))
    __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  // The header: width, height, what runs, how many title bytes follow.
  width = 2 + data[0] % 254;
  height = 2 + data[1] % 254;
  bool menu = data[2] & 1;
  size_t ntitles = data[3] % 8;
  if (4 + ntitles > size) return 0;
  keys.assign(reinterpret_cast<const char *>(data) + 4 + ntitles, size - 4 - ntitles);
  key_pos = 0;
  escapes = 0;
  cur_x = cur_y = 0;

  fuzz::need_module("boot");
  fuzz::need_module("normal");
  // Start-up has run `normal`, which then is gone: typed, it would show the
  // menu as the top-level one, which never returns.
  if (vesk_command *normal = vesk_command_find("normal")) vesk_unregister_command(normal);
  // The module stays from input to input; what its variables point to (the
  // kill buffer) is no leak. They lie in the kernel heap, which the leak
  // checker does not scan by itself.
  static vesk_dl *rooted = nullptr;
  if (vesk_dl *mod = vesk_dl_get("normal"); mod && mod != rooted) {
    for (vesk_dl_segment *seg = mod->segment; seg; seg = seg->next)
      if (seg->addr && seg->size) __lsan_register_root_region(seg->addr, seg->size);
    rooted = mod;
  }
  // Every input starts with an empty history.
  auto history = fn<decltype(vesk_set_history)>("vesk_set_history");
  history(0);
  history(50);
  fuzz::reset();
  if (menu)
    run_menu(data + 4, ntitles);
  else
    run_line_editor();
  fuzz::reset();
  return 0;
}
