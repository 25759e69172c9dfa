// vesk-emu: runs the kernel on the simulated firmware.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "emu.h"
#include "version.h"

namespace {

// ../i386-efi/vesk.efi next to the program (build/bin -> build/i386-efi),
// or ../lib/vesk/i386-efi/vesk.efi where it is installed (PREFIX/bin).
std::string default_image() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink writes no terminator, which is why one byte was held back above and the zero is
  // stored by hand.
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  // Keeps the final slash, so /x/bin/vesk-emu becomes /x/bin/ and the relative paths can be
  // appended directly.
  dir.resize(dir.rfind('/') + 1);
  std::string installed = dir + "../lib/vesk/i386-efi/vesk.efi";
  if (access(installed.c_str(), R_OK) == 0) return installed;
  return dir + "../i386-efi/vesk.efi";
}

}  // namespace

int main(int argc, char **argv) {
  emu::options opts;
  bool help = false, no_image = false;
  std::string error;
  for (int i = 1; i < argc; i++) {
    // Noted here because parse_args only clears image_path for this option, which looks the same
    // as giving no image option; without the flag the default image would be loaded anyway.
    if (strcmp(argv[i], "--no-image") == 0) no_image = true;
    if (strcmp(argv[i], "--version") == 0) {
      printf("vesk-emu (vesk) %s\n", VESK_VERSION);
      return 0;
    }
  }
  if (!emu::parse_args(argc, argv, &opts, &help, &error)) {
    fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 2;
  }
  if (help) {
    fputs(emu::usage(argv[0]).c_str(), stdout);
    return 0;
  }
  if (opts.image_path.empty() && !no_image) {
    std::string path = default_image();
    if (access(path.c_str(), R_OK) == 0)
      opts.image_path = path;
    else
      fprintf(stderr, "%s: warning: no boot image at %s, running without one\n", argv[0],
              path.c_str());
  }
  if (!emu::setup(opts, &error)) {
    fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 2;
  }
  // The status is held across teardown, so the simulated world is gone before the process exits
  // with it.
  int status = emu::run();
  emu::teardown();
  return status;
}
