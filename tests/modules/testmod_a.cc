// Test module: exports data and functions, calls the kernel, and shows
// that its init and fini ran.
#include <vesk/dl.h>
#include <vesk/misc.h>

namespace {

int init_bonus;                       // .bss, set by init
const char *self_name = "testmod_a";  // .data pointing into .rodata

// Reports an event to the test that loaded us, when it installed a tracer.
void trace(const char *event) {
  auto fn = reinterpret_cast<void (*)(const char *)>(vesk_dl_resolve_symbol("vesk_test_trace"));
  if (fn) fn(event);
}

}  // namespace

VESK_EXPORT int vesk_testmod_a_value;
int vesk_testmod_a_value = 40;

VESK_EXPORT int vesk_testmod_a_add(int x) { return x + vesk_testmod_a_value + init_bonus; }
VESK_EXPORT const char *vesk_testmod_shared(void) { return self_name; }
VESK_EXPORT vesk_size_t vesk_testmod_a_strlen(const char *s) { return vesk_strlen(s); }

// A data word relocated against code.
VESK_EXPORT int (*vesk_testmod_a_op)(int);
int (*vesk_testmod_a_op)(int) = vesk_testmod_a_add;

VESK_MOD_INIT(testmod_a) {
  init_bonus = 2;
  // Something only a running init could have registered.
  if (vesk_dl_register_symbol("vesk_testmod_a_ready", &init_bonus, mod) == VESK_ERR_NONE)
    trace("testmod_a:init");
}

VESK_MOD_FINI(testmod_a) { trace("testmod_a:fini"); }
