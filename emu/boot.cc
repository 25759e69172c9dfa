// The firmware world: set-up, the system table, the remaining boot services
// (Stall, Exit, WaitForEvent, the watchdog, image loading) and the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/err.h>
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

void finish(int status) {
  world *w = current();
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

// The rescue parser reports an unknown command on the console and leaves no
// error, so for -c the last line's command word is looked up as well.
bool last_line_names_unknown_command(const std::string &text) {
  vesk_parser *parser = reinterpret_cast<vesk_parser *>(vesk_parser_class.cur_handler);
  if (!parser || strcmp(parser->name, "rescue") != 0) return false;
  size_t end = text.find_last_not_of(" \n");
  if (end == std::string::npos) return false;
  size_t start = text.rfind('\n', end);
  std::string line = text.substr(start == std::string::npos ? 0 : start + 1, end + 1);
  int argc = 0;
  char **argv = nullptr;
  vesk_err_t saved = vesk_errno;
  if (vesk_parser_split_cmdline(line.c_str(), nullptr, &argc, &argv) != VESK_ERR_NONE) {
    vesk_errno = saved;
    return false;
  }
  bool unknown = argv[0][0] && !(argc == 0 && strchr(argv[0], '=')) && !vesk_command_find(argv[0]);
  vesk_free(argv[0]);
  vesk_free(argv);
  return unknown;
}

void console_key_request(world &w) {
  if (!w.first_key_ns) w.first_key_ns = host_ns();
  if (!w.entered || !w.opts.has_command || w.command_done) return;
  w.command_done = true;
  std::vector<char> text(w.opts.command.begin(), w.opts.command.end());
  text.push_back('\0');
  vesk_errno = VESK_ERR_NONE;
  vesk_err_t err = vesk_parser_execute(text.data());
  (void)err;
  int status = vesk_errno == VESK_ERR_NONE ? 0 : 1;
  vesk_print_error();
  if (last_line_names_unknown_command(w.opts.command)) status = 1;
  finish(status);
}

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
  if (!legacy_setup(w, error) || !disks_setup(w, error) || !image_setup(w, error) || !video_setup(w, error)) {
    teardown();
    return false;
  }
  return true;
}

void teardown() {
  world *w = g_world;
  if (!w) return;
  if (w->opts.stats && w->first_key_ns)
    fprintf(stderr, "vesk-emu: %.6f s from the first key request to the end\n",
            static_cast<double>(host_ns() - w->first_key_ns) / 1e9);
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
