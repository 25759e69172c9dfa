// vesk-mkfont: turns a BDF font (from otf2bdf or pcf2bdf) or a GNU Unifont
// .hex file into the font files that loadfont reads.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/cli.h"
#include "lib/font_file.h"

using namespace vesk::util;

namespace {

const char *program = "vesk-mkfont";

void usage(FILE *out) {
  fprintf(out,
          "Usage: %s [OPTION]... -o OUTPUT FONT\n"
          "Writes the bitmap font FONT, a BDF file (as otf2bdf makes from TrueType and\n"
          "OpenType fonts, or pcf2bdf from X11 fonts) or a GNU Unifont .hex file, as a\n"
          "font file for the boot loader's loadfont command.\n"
          "\n"
          "  -o, --output=FILE     the font file to write\n"
          "  -n, --name=NAME       the font's name (default: family, style and size,\n"
          "                        as \"DejaVu Sans Regular 16\")\n"
          "  -r, --range=RANGES    keep only these code points: FROM-TO or single ones,\n"
          "                        separated by commas, each 0xHEX, U+HEX or decimal\n"
          "                        (\"0x20-0x7e,U+2500-U+257F\"); may be repeated\n"
          "  -h, --help            show this text and exit\n"
          "  -V, --version         show the version and exit\n"
          "\n"
          "Exit status: 0 when the font was written, 1 when the input could not be read\n"
          "or converted or the output not written (no output file is left then), 2 for\n"
          "bad usage.\n",
          program);
}

int usage_error(const std::string &msg) {
  fprintf(stderr, "%s: %s\nTry `%s --help'.\n", program, msg.c_str(), program);
  return 2;
}

int fail(const std::string &msg) {
  fprintf(stderr, "%s: error: %s\n", program, msg.c_str());
  return 1;
}

bool read_file(const std::string &path, std::string *out, std::string *error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (f.bad()) {
    *error = "read error";
    return false;
  }
  return true;
}

// The file appears whole or not at all.
bool write_file(const std::string &path, const std::vector<uint8_t> &data, std::string *error) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  FILE *f = fopen(tmp.c_str(), "wb");
  if (!f) {
    *error = tmp + ": " + strerror(errno);
    return false;
  }
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = fclose(f) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  *error = path + ": " + strerror(errno);
  remove(tmp.c_str());
  return false;
}

bool is_bdf(const std::string &text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  return b != std::string::npos && text.compare(b, 9, "STARTFONT") == 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string output, name, input;
  std::vector<code_range> ranges;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string value;
    // OPT VALUE, OPT=VALUE, or -xVALUE.
    auto take = [&](const char *shortopt, const char *longopt) {
      size_t n = strlen(longopt);
      if (a == shortopt || a == longopt) {
        if (i + 1 >= argc) return -1;
        value = argv[++i];
        return 1;
      }
      if (a.compare(0, n, longopt) == 0 && a.size() > n && a[n] == '=') {
        value = a.substr(n + 1);
        return 1;
      }
      if (a.size() > 2 && a.compare(0, 2, shortopt) == 0) {
        value = a.substr(2);
        return 1;
      }
      return 0;
    };
    int r;
    if (vesk::util::standard_option(a, program, usage)) {
      return 0;
    } else if ((r = take("-o", "--output"))) {
      if (r < 0) return usage_error("option " + a + " needs a file name");
      output = value;
    } else if ((r = take("-n", "--name"))) {
      if (r < 0) return usage_error("option " + a + " needs a name");
      name = value;
    } else if ((r = take("-r", "--range"))) {
      if (r < 0 || !parse_ranges(value, &ranges))
        return usage_error("bad code point range `" + value + "'");
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (!input.empty()) {
      return usage_error("more than one input font");
    } else {
      input = a;
    }
  }
  if (input.empty()) return usage_error("no input font given");
  if (output.empty()) return usage_error("no output file given (-o)");

  std::string text, error;
  if (!read_file(input, &text, &error)) return fail(input + ": " + error);
  font_data font;
  bool ok = is_bdf(text) ? read_bdf(text, &font, &error) : read_hex(text, &font, &error);
  if (!ok) return fail(input + ":" + error);
  select_ranges(&font, ranges);
  if (font.glyphs.empty()) return fail(input + ": no characters in the ranges asked for");
  // The loader needs both; a font without descent still works with one row.
  for (int *m : {&font.ascent, &font.descent})
    if (*m <= 0) {
      fprintf(stderr, "%s: warning: %s: %s %d taken as 1\n", program, input.c_str(),
              m == &font.ascent ? "ascent" : "descent", *m);
      *m = 1;
    }
  if (name.empty()) name = font.default_name();

  std::vector<uint8_t> data;
  if (!write_pff2(font, name, &data, &error)) return fail(input + ": " + error);
  if (!write_file(output, data, &error)) return fail(error);
  return 0;
}
