// Fuzz target: the module loader on damaged ELF objects. Seeds: the
// build's modules (build/i386-efi/*.mod).
//
// The loader runs a module's init once it is linked; code damaged by the
// mutator would then crash for reasons that are no fault of the loader.
// So every "vesk_mod_init"/"vesk_mod_fini" in the input is renamed first:
// everything up to the init call is still exercised.
#include <string.h>
#include <vesk/dl.h>

#include <vector>

#include "fuzz_common.h"

namespace {

void rename_all(std::vector<uint8_t> &buf, const char *name) {
  size_t n = strlen(name) + 1;  // with the NUL: only whole names
  for (size_t i = 0; i + n <= buf.size(); i++)
    if (memcmp(buf.data() + i, name, n) == 0) buf[i + n - 2] = 'X';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::init();
  fuzz::reset();
  std::vector<uint8_t> buf(data, data + size);
  rename_all(buf, "vesk_mod_init");
  rename_all(buf, "vesk_mod_fini");
  if (vesk_dl *mod = vesk_dl_load_core(buf.data(), static_cast<vesk_size_t>(buf.size()))) {
    mod->ref_count = 0;
    vesk_dl_unload(mod);
  }
  return 0;
}
