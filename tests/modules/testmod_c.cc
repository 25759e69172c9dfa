// Test module with two dependencies, the second of which needs the first.
#include <vesk/dl.h>

VESK_EXPORT int vesk_testmod_b_twice(int x);

namespace {

void trace(const char *event) {
  auto fn = reinterpret_cast<void (*)(const char *)>(vesk_dl_resolve_symbol("vesk_test_trace"));
  if (fn) fn(event);
}

}  // namespace

VESK_EXPORT int vesk_testmod_c_value(void) { return vesk_testmod_b_twice(0); }

VESK_MOD_INIT(testmod_c) { trace("testmod_c:init"); }
VESK_MOD_FINI(testmod_c) { trace("testmod_c:fini"); }
