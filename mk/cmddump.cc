// Build-time probe for the command reference (mk/cmdref.py): prints every
// registered command as the registry holds it, with the module that
// provides it and, for extended commands, their option table and their own
// --help text. Never installed: it lives with the test modules.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/misc.h>
#include <vesk/term.h>

namespace {

vesk_command *cmd;

// TEXT on one line: newlines, tabs and backslashes escaped.
void put_text(const char *text) {
  for (const char *p = text; *p; p++) {
    if (*p == '\n')
      vesk_printf("\\n");
    else if (*p == '\t')
      vesk_printf("\\t");
    else if (*p == '\\')
      vesk_printf("\\\\");
    else
      vesk_printf("%c", *p);
  }
}

void field(const char *name, const char *text) {
  if (!text) return;
  vesk_printf("@@%s ", name);
  put_text(text);
  vesk_printf("\n");
}

// The module whose code holds ADDR, or "kernel".
const char *owner(uintptr_t addr) {
  const char *name = "kernel";
  vesk_dl_iterate([&](vesk_dl *mod) {
    for (vesk_dl_segment *s = mod->segment; s; s = s->next) {
      auto start = reinterpret_cast<uintptr_t>(s->addr);
      if (addr >= start && addr - start < s->size) {
        name = mod->name;
        return 1;
      }
    }
    return 0;
  });
  return name;
}

// Runs C with ARGS (a writable copy) and frames what it prints.
void run_framed(const char *tag, vesk_command *c, int argc, char **args) {
  vesk_printf("@@%s-begin\n", tag);
  (void)c->func(c, argc, args);
  vesk_errno = VESK_ERR_NONE;
  vesk_printf("\n@@%s-end\n", tag);
}

vesk_err_t cmd_cmddump(vesk_command *, int, char **) {
  for (vesk_command *c = vesk_command_list; c; c = c->next) {
    if (c->flags & VESK_COMMAND_FLAG_AUTOLOAD) continue;  // stands for a module not yet loaded
    vesk_printf("@@command ");
    put_text(c->name);
    // An extended command runs through extcmd's dispatcher: its own
    // function tells where it comes from.
    auto *ext = (c->flags & VESK_COMMAND_FLAG_EXTCMD) ? static_cast<vesk_extcmd *>(c->data) : nullptr;
    uintptr_t code = ext ? reinterpret_cast<uintptr_t>(ext->func) : reinterpret_cast<uintptr_t>(c->func);
    vesk_printf("\n@@module %s\n@@prio %d\n@@flags %u\n", owner(code), c->prio & 0xff,
                static_cast<unsigned>(c->flags));
    vesk_printf("@@active %d\n", (c->prio & VESK_PRIO_LIST_FLAG_ACTIVE) ? 1 : 0);
    field("summary", c->summary);
    field("description", c->description);
    if (ext) {
      for (const vesk_arg_option *o = ext->options; o && (o->longarg || o->shortarg || o->doc); o++) {
        vesk_printf("@@option %s|", o->longarg ? o->longarg : "");
        if (o->shortarg > 0x20 && o->shortarg < 0x7f) vesk_printf("%c", o->shortarg);
        vesk_printf("|%s|", o->arg ? o->arg : "");
        put_text(o->doc ? o->doc : "");
        vesk_printf("\n");
      }
      char help[] = "--help";
      char *args[] = {help, nullptr};
      run_framed("usage", c, 1, args);
    }
    vesk_printf("@@end\n");
  }
  // The system's own overview, once a `help` command exists.
  if (vesk_command *help = vesk_command_find("help")) {
    char *args[] = {nullptr};
    run_framed("help", help, 0, args);
  }
  vesk_printf("@@done\n");
  return VESK_ERR_NONE;
}

}  // namespace

VESK_MOD_INIT(cmddump) {
  cmd = vesk_register_command("cmddump", cmd_cmddump, "cmddump",
                              "Print every registered command for the reference.");
}
VESK_MOD_FINI(cmddump) { vesk_unregister_command(cmd); }
