// Test module: uses testmod_a's exports and defines a name testmod_a
// defines too, so the newer definition hides the older one.
#include <vesk/dl.h>

VESK_EXPORT int vesk_testmod_a_add(int x);

namespace {

void trace(const char *event) {
  auto fn = reinterpret_cast<void (*)(const char *)>(vesk_dl_resolve_symbol("vesk_test_trace"));
  if (fn) fn(event);
}

}  // namespace

VESK_EXPORT const char *vesk_testmod_shared(void) { return "testmod_b"; }
VESK_EXPORT int vesk_testmod_b_twice(int x) { return 2 * vesk_testmod_a_add(x); }

VESK_MOD_INIT(testmod_b) { trace("testmod_b:init"); }
VESK_MOD_FINI(testmod_b) { trace("testmod_b:fini"); }
