// Fuzz target: the gzip layer (module gzio) over an in-memory file. The
// first byte picks how the rest is used: as a whole gzip file, or as
// DEFLATE data behind a fixed header (so that mutations land in the
// blocks rather than in the magic). The output is read in a few chunk
// sizes with seeks back and forth, up to MAX_OUT bytes.
// Seeds: gzip files made by tests/fuzz/run.sh.
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/fs.h>

#include <vector>

#include "fuzz_common.h"
#include "memfile.h"

namespace {

constexpr size_t MAX_OUT = 4u << 20;

using open_fn = vesk_file *(vesk_file *, int);
open_fn *gz_open;

void read_some(vesk_file *f) {
  static char buf[70000];
  size_t total = 0;
  const vesk_size_t chunks[] = {65536, 1, 4099};
  for (int i = 0; total < MAX_OUT; i++) {
    vesk_ssize_t n = vesk_file_read(f, buf, chunks[i % 3]);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (i == 3) (void)vesk_file_seek(f, f->offset > 40000 ? f->offset - 40000 : 0);
    if (i == 5) (void)vesk_file_seek(f, f->offset > 1000 ? f->offset - 1000 : 0);
  }
  vesk_errno = VESK_ERR_NONE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::need_module("crc");
  fuzz::need_module("gzio");
  gz_open = reinterpret_cast<open_fn *>(vesk_dl_resolve_symbol("vesk_gzio_open"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::reset();
  if (size == 0) return 0;
  memfile::contents m;
  if (data[0] & 1) {
    m.data = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    m.data.insert(m.data.end(), data + 1, data + size);
  } else {
    m.data.assign(data + 1, data + size);
  }
  vesk_file *file = memfile::open(m);
  vesk_file *f = gz_open(file, 1);
  if (!f) {
    vesk_errno = VESK_ERR_NONE;
    (void)vesk_file_close(file);
    return 0;
  }
  read_some(f);
  (void)vesk_file_close(f);
  vesk_errno = VESK_ERR_NONE;
  return 0;
}
