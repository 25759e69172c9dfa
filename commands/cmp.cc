// cmp FILE1 FILE2: compares two files byte by byte.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/gzio.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// Compares two files, sizes first and then contents block by block, and stops at the first
// difference. Both are opened through vesk_gzfile_open. A failed open or read prints no verdict:
// control falls through to the shared closing code and vesk_errno becomes the result. A difference
// is only printed and sets no error here.
constexpr vesk_size_t CHUNK = 512;

vesk_err_t cmd_cmp(vesk_command *, int argc, char **argv) {
  if (argc != 2) return vesk_error(VESK_ERR_BAD_ARGUMENT, "two arguments required");
  vesk_printf("Compare `%s' and `%s':\n", argv[0], argv[1]);

  vesk_file *f1 = vesk_gzfile_open(argv[0], 1);
  vesk_file *f2 = f1 ? vesk_gzfile_open(argv[1], 1) : nullptr;
  if (f1 && f2) {
    if (vesk_file_size(f1) != vesk_file_size(f2)) {
      vesk_printf("Differ in size: %llu [%s], %llu [%s]\n",
                  static_cast<unsigned long long>(vesk_file_size(f1)), argv[0],
                  static_cast<unsigned long long>(vesk_file_size(f2)), argv[1]);
    } else {
      char b1[CHUNK], b2[CHUNK];
      vesk_off_t pos = 0;
      for (;;) {
        const vesk_ssize_t n1 = vesk_file_read(f1, b1, sizeof(b1));
        const vesk_ssize_t n2 = vesk_file_read(f2, b2, sizeof(b2));
        // The sizes are equal here, so unequal or negative counts mean that a read fell short, and
        // the blocks are not compared.
        if (n1 != n2 || n1 < 0) break;
        if (n1 == 0) {
          vesk_printf("The files are identical.\n");
          break;
        }
        vesk_ssize_t i = 0;
        while (i < n1 && b1[i] == b2[i]) i++;
        // i stops below n1 only at a mismatch: index 10 of the second full block is reported as
        // 512 + 10 = 522.
        if (i < n1) {
          vesk_printf("Differ at the offset %llu: 0x%x [%s], 0x%x [%s]\n",
                      static_cast<unsigned long long>(pos + i), static_cast<signed char>(b1[i]),
                      argv[0], static_cast<signed char>(b2[i]), argv[1]);
          break;
        }
        pos += static_cast<vesk_off_t>(n1);
      }
    }
  }
  if (f2) vesk_file_close(f2);
  if (f1) vesk_file_close(f1);
  return vesk_errno;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(cmp) {
  cmd = vesk_register_command("cmp", cmd_cmp, "cmp FILE1 FILE2", "Compare two files.");
}

VESK_MOD_FINI(cmp) { vesk_unregister_command(cmd); }
