// What every host tool's command line has in common.
#pragma once

#include <stdio.h>

#include <string>

#include "version.h"

namespace vesk::util {

// Answers -h/--help (USAGE on stdout) and -V/--version for PROGRAM; true
// when ARG was one of them (the tool then exits with status 0).
inline bool standard_option(const std::string &arg, const char *program, void (*usage)(FILE *)) {
  if (arg == "-h" || arg == "--help") {
    usage(stdout);
    return true;
  }
  if (arg == "-V" || arg == "--version") {
    printf("%s (vesk) %s\n", program, VESK_VERSION);
    return true;
  }
  return false;
}

}  // namespace vesk::util
