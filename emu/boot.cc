// The firmware world: set-up, the system table, the remaining boot services
// (Stall, Exit, WaitForEvent, the watchdog, image loading) and the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/misc.h>
#include <vesk/mm.h>
#include <vesk/parser.h>

#include "world.h"
// Last: it declares a variable that hides the system table type name.
#include <vesk/efi/efi.h>

namespace emu {
namespace {

world *g_world = nullptr;

vesk_efi_status_t stall(vesk_efi_uintn_t us) {
  current()->count.stall_us += us;
  sleep_us(us);
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t exit_image(vesk_efi_handle_t image, vesk_efi_status_t status, vesk_efi_uintn_t,
                             vesk_efi_char16_t *) {
  world &w = *current();
  if (image != w.image) return VESK_EFI_INVALID_PARAMETER;
  finish(status == VESK_EFI_SUCCESS ? 0 : 1);
}

vesk_efi_status_t wait_for_event(vesk_efi_uintn_t n, vesk_efi_event_t *events,
                                 vesk_efi_uintn_t *index) {
  world &w = *current();
  if (n == 0 || !events || !index) return VESK_EFI_INVALID_PARAMETER;
  for (vesk_efi_uintn_t i = 0; i < n; i++)
    if (events[i] == &w.wait_for_key_event) {
      console_wait_for_key(w);
      *index = i;
      return VESK_EFI_SUCCESS;
    }
  return VESK_EFI_INVALID_PARAMETER;  // no other events exist
}

vesk_efi_status_t set_watchdog_timer(vesk_efi_uintn_t, vesk_efi_uint64_t, vesk_efi_uintn_t,
                                     vesk_efi_char16_t *) {
  return VESK_EFI_SUCCESS;
}

vesk_efi_status_t load_image(vesk_efi_boolean_t, vesk_efi_handle_t, vesk_efi_device_path_t *,
                             void *, vesk_efi_uintn_t, vesk_efi_handle_t *) {
  return VESK_EFI_UNSUPPORTED;
}
vesk_efi_status_t start_image(vesk_efi_handle_t, vesk_efi_uintn_t *, vesk_efi_char16_t **) {
  return VESK_EFI_UNSUPPORTED;
}
vesk_efi_status_t unload_image(vesk_efi_handle_t) { return VESK_EFI_UNSUPPORTED; }

}  // namespace

world *current() { return g_world; }

namespace {

// Every region of the kernel heap still lies in pages the kernel holds.
bool heap_is_allocated() {
  if (!vesk_mm_base) return false;
  std::vector<allocation> live = live_allocations();
  for (vesk_mm_region *r = vesk_mm_base; r; r = r->next) {
    bool held = false;
    for (const allocation &a : live)
      held = held || (a.address <= r->addr && r->addr + r->size <= a.address + a.pages * 4096);
    if (!held) return false;
  }
  return true;
}

}  // namespace

void finish(int status) {
  world *w = current();
  if (w && w->opts.has_command && !w->command_done && !w->handed_over) {
    fprintf(stderr, "vesk-emu: the run ended before the commands of -c could run\n");
    status = 1;
  }
  // Once the kernel gave its heap back (on the way to an operating
  // system) there is nothing left to count.
  if (w && w->opts.heap_stats && heap_is_allocated()) {
    heap_usage u = kernel_heap_usage();
    fprintf(stderr, "vesk-emu: heap: %zu blocks, %zu bytes in use\n", u.blocks, u.bytes);
  }
  // Quiet start-up text held back for a run that never got further.
  if (w && w->muted) {
    w->muted = false;
    console_emit(*w, w->muted_output);
  }
  if (w && w->in_run) {
    w->exit_status = status;
    longjmp(w->run_exit, 1);
  }
  teardown();
  exit(status);
}

int last_command_status() {
  const char *v = vesk_env_get("?");
  return v && strcmp(v, "0") != 0 ? 1 : 0;
}

namespace {

// The rescue parser reports an unknown command on the console and leaves no
// error, so the line's command word is looked up as well.
bool names_unknown_command(const char *line) {
  vesk_parser *parser = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
  if (!parser || strcmp(parser->name, "rescue") != 0) return false;
  int argc = 0;
  char **argv = nullptr;
  vesk_err_t saved = vesk_errno;
  if (vesk_parser_split_cmdline(line, nullptr, &argc, &argv) != VESK_ERR_NONE) {
    vesk_errno = saved;
    return false;
  }
  bool unknown = argv[0][0] && !(argc == 0 && strchr(argv[0], '=')) && !vesk_command_find(argv[0]);
  vesk_free(argv[0]);
  vesk_free(argv);
  return unknown;
}

// The -c text, one line after another, as the reader loop runs typed lines:
// a pending error is printed before each line, and continuation lines come
// from the lines that follow.
[[noreturn]] void run_command(world &w) {
  w.command_done = true;
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    size_t nl = w.opts.command.find('\n', pos);
    lines.push_back(w.opts.command.substr(pos, nl == std::string::npos ? nl : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  size_t next = 0;
  auto getline = [&](char **line, int) -> vesk_err_t {
    *line = next < lines.size() ? vesk_strdup(lines[next++].c_str()) : nullptr;
    return VESK_ERR_NONE;
  };

  int status = 0;
  while (next < lines.size()) {
    vesk_print_error();
    vesk_errno = VESK_ERR_NONE;
    std::string text = lines[next];
    char *line = nullptr;
    (void)getline(&line, 0);
    if (!line) break;
    auto *parser = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
    vesk_err_t result = parser->parse_line(line, getline);
    vesk_free(line);
    status = result != VESK_ERR_NONE || vesk_errno != VESK_ERR_NONE ||
                     names_unknown_command(text.c_str())
                 ? 1
                 : 0;
  }
  vesk_print_error();
  vesk_errno = VESK_ERR_NONE;
  finish(status);
}

}  // namespace

void boot_setup(world &w) {
  w.bs.hdr.signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  w.bs.hdr.revision = (2 << 16) | 10;
  w.bs.hdr.header_size = sizeof w.bs;
  w.bs.stall = stall;
  w.bs.exit = exit_image;
  w.bs.wait_for_event = wait_for_event;
  w.bs.set_watchdog_timer = set_watchdog_timer;
  w.bs.load_image = load_image;
  w.bs.start_image = start_image;
  w.bs.unload_image = unload_image;

  static const char VENDOR[] = "vesk-emu";
  w.vendor.assign(VENDOR, VENDOR + sizeof VENDOR);
  w.st.hdr.signature = 0x5453595320494249ull;  // "IBI SYST"
  w.st.hdr.revision = (2 << 16) | 10;
  w.st.hdr.header_size = sizeof w.st;
  w.st.firmware_vendor = w.vendor.data();
  w.st.firmware_revision = 0x10000;
  w.st.boot_services = &w.bs;
  w.st.num_table_entries = 0;
  w.st.configuration_table = nullptr;
}

bool setup(const options &opts, std::string *error) {
  std::string dummy;
  if (!error) error = &dummy;
  teardown();
  g_world = new world();
  world &w = *g_world;
  w.opts = opts;
  ports_setup(w);
  handles_setup(w);
  boot_setup(w);
  image_services_setup(w);
  runtime_setup(w);
  if (!memory_setup(w, error)) {
    teardown();
    return false;
  }
  console_setup(w);
  if (opts.has_script && !read_text_file(opts.script_path, &w.script_text)) {
    *error = opts.script_path + ": cannot read";
    teardown();
    return false;
  }
  if (!legacy_setup(w, error) || !disks_setup(w, error) || !image_setup(w, error) || !video_setup(w, error)) {
    teardown();
    return false;
  }
  return true;
}

void teardown() {
  world *w = g_world;
  if (!w) return;
  if (w->opts.stats && w->first_prompt_ns)
    fprintf(stderr, "vesk-emu: %.6f s from the first prompt to the end\n",
            static_cast<double>(host_ns() - w->first_prompt_ns) / 1e9);
  console_teardown(*w);
  video_teardown(*w);
  disks_teardown(*w);
  memory_teardown(*w);
  legacy_teardown(*w);
  g_world = nullptr;
  delete w;
}

bool is_set_up() { return g_world != nullptr; }

struct vesk_efi_system_table *system_table() {
  return g_world ? &g_world->st : nullptr;
}
vesk_efi_handle_t image_handle() { return g_world ? g_world->image : nullptr; }

int run() {
  world &w = *g_world;
  w.in_run = true;
  if (setjmp(w.run_exit) == 0) {
    w.entered = true;
    vesk_efi_status_t s = vesk_efi_main(w.image, &w.st);
    w.exit_status = s == VESK_EFI_SUCCESS ? 0 : 1;
  }
  w.in_run = false;
  if (!w.opts.capture_output) fflush(stdout);
  return w.exit_status;
}

}  // namespace emu

using namespace emu;

extern "C" void vesk_emu_prompt(void) {
  world *w = current();
  if (w && !w->first_prompt_ns) w->first_prompt_ns = host_ns();
  // How the last typed line ended: its error is still pending here.
  if (w) w->last_line_status = vesk_errno != VESK_ERR_NONE || last_command_status() ? 1 : 0;
  if (w && w->opts.quiet && w->opts.has_keys && !w->opts.has_command) {
    // The last line's error is shown; the prompt and the next line not.
    vesk_print_error();
    vesk_errno = VESK_ERR_NONE;
    w->hide_line = true;
    w->hide_line_ending = false;
  }
  if (w && w->opts.has_command && !w->command_done) run_command(*w);
}

extern "C" const char *vesk_emu_config_file(void) {
  world *w = current();
  if (!w) return nullptr;
  // Start-up is done: what follows is the configuration's.
  w->muted = false;
  w->muted_output.clear();
  if (w->script_disk < 0) return nullptr;
  char *device = vesk_efidisk_get_device_name(disk_handle(static_cast<unsigned>(w->script_disk)));
  if (!device) return nullptr;
  w->script_config = std::string("(") + device + ")0+" +
                     std::to_string(w->disks[static_cast<size_t>(w->script_disk)]->blocks);
  vesk_free(device);
  return w->script_config.c_str();
}
