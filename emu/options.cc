// The command line of vesk-emu and the memory map script.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "emu.h"

namespace emu {
namespace {

// Turns the vesk-emu command line into an options record and a memory map script into a list of
// ranges, and holds the help text. parse_args walks the arguments once, takes an option's value
// from the argument after it and passes structured values to the helpers, which return false on
// bad input. Most numbers go through parse_u64, which accepts decimal, 0x and octal forms and
// refuses empty, negative, oversized or trailing text. Settings that concern the disks as a whole
// are applied after the loop. After a failure the record may be partly filled, so it should not be
// used.
bool parse_u64(const std::string &s, uint64_t *out) {
  if (s.empty()) return false;
  char *end;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would make
  // a good number look bad.
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  // The sign is tested because strtoull accepts "-1" and returns the largest value for it.
  if (*end || errno || s[0] == '-') return false;
  *out = v;
  return true;
}

// DISK:FIRST-LAST,FIRST-LAST,... (a single number is one block).
bool parse_bad(const std::string &arg, options *o, std::string *error) {
  size_t colon = arg.find(':');
  uint64_t disk;
  if (colon == std::string::npos || !parse_u64(arg.substr(0, colon), &disk)) {
    *error = "--bad-sectors: expected DISK:FIRST-LAST,...";
    return false;
  }
  // The index counts the disks seen so far, so --bad-sectors must come after the --disk or --cdrom
  // it refers to.
  if (disk >= o->disks.size()) {
    *error = "--bad-sectors: no disk " + std::to_string(disk) + " (give disks first)";
    return false;
  }
  std::string rest = arg.substr(colon + 1);
  size_t pos = 0;
  // The "<=" lets a trailing comma produce one last empty item, so "0:5," is refused instead of
  // passing silently.
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    std::string item =
        rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t dash = item.find('-');
    bad_range r;
    // The comma operator copies first into last for a single number, so "0:5,10-12" adds the
    // ranges 5-5 and 10-12 to disk 0.
    bool ok = dash == std::string::npos
                  ? parse_u64(item, &r.first) && (r.last = r.first, true)
                  : parse_u64(item.substr(0, dash), &r.first) &&
                        parse_u64(item.substr(dash + 1), &r.last) && r.first <= r.last;
    if (!ok) {
      *error = "--bad-sectors: bad range \"" + item + "\"";
      return false;
    }
    o->disks[disk].bad.push_back(r);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// DISK[,PART][:PATH]
bool parse_boot(const std::string &arg, options *o, std::string *error) {
  // Without a colon, find returns npos and the substr below takes the whole argument. "1,2:/a.efi"
  // gives disk 1, partition 2 and path /a.efi; "1" gives disk 1, partition 0 and leaves the path
  // at its default.
  size_t colon = arg.find(':');
  std::string dev = arg.substr(0, colon);
  size_t comma = dev.find(',');
  uint64_t disk, part = 0;
  if (!parse_u64(dev.substr(0, comma), &disk) ||
      (comma != std::string::npos && !parse_u64(dev.substr(comma + 1), &part))) {
    *error = "--boot: expected DISK[,PART][:PATH]";
    return false;
  }
  // Whether the disk exists is checked at the end of parse_args, because --boot may come before
  // the disks.
  o->boot.set = true;
  o->boot.disk = static_cast<unsigned>(disk);
  o->boot.partition = static_cast<unsigned>(part);
  if (colon != std::string::npos) o->boot.path = arg.substr(colon + 1);
  return true;
}

bool parse_time(const std::string &arg, vesk_efi_time *t) {
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  int n = sscanf(arg.c_str(), "%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &s);
  // Either the date alone or date and full time: a time without seconds yields 5 fields and is
  // refused. With the date alone, the time stays at the midnight set above.
  if (n != 3 && n != 6) return false;
  *t = {};
  t->year = static_cast<uint16_t>(y);
  t->month = static_cast<uint8_t>(mo);
  t->day = static_cast<uint8_t>(d);
  t->hour = static_cast<uint8_t>(h);
  t->minute = static_cast<uint8_t>(mi);
  t->second = static_cast<uint8_t>(s);
  return true;
}

// BB:DD.F,VVVV:DDDD,CCSSPP[,BAR...] in hexadecimal, as lspci writes them.
bool parse_pci(const std::string &arg, options *o) {
  pci_function f;
  unsigned bus, dev, fn, vendor, device, cls;
  int n = 0;
  // %n stores how many characters were read and is not counted in the result, so six means all
  // fields were found. The limits are those of PCI: 8 bits of bus, 5 of device, 3 of function.
  if (sscanf(arg.c_str(), "%x:%x.%x,%x:%x,%x%n", &bus, &dev, &fn, &vendor, &device, &cls, &n) !=
          6 ||
      bus > 0xff || dev > 0x1f || fn > 7 || vendor > 0xffff || device > 0xffff || cls > 0xffffff)
    return false;
  f.bus = static_cast<uint8_t>(bus);
  f.device = static_cast<uint8_t>(dev);
  f.function = static_cast<uint8_t>(fn);
  // Laid out as the first dword of PCI configuration space, with the vendor in the low half:
  // 1234:5678 becomes 0x56781234.
  f.id = device << 16 | vendor;
  f.class_code = cls;
  // What is left is empty or must start with a comma, so stray characters after the class code
  // fail in the loop.
  std::string rest = arg.substr(static_cast<size_t>(n));
  for (unsigned i = 0; !rest.empty(); i++) {
    uint64_t bar;
    // The search starts at 1 to skip the leading comma: from ",0x1000,0x2000" the first round
    // takes 0x1000 and leaves ",0x2000". With no further comma, the huge count makes substr take
    // everything that remains.
    size_t comma = rest.find(',', 1);
    // The index is tested first, so a seventh value is refused before bars is written. These
    // values use C notation, so unlike the fields before them they need 0x to be hexadecimal.
    if (i >= 6 || rest[0] != ',' || !parse_u64(rest.substr(1, comma - 1), &bar) ||
        bar > 0xffffffffu)
      return false;
    f.bars[i] = static_cast<uint32_t>(bar);
    rest = comma == std::string::npos ? "" : rest.substr(comma);
  }
  o->pci.push_back(f);
  return true;
}

}  // namespace

// Appends to *out without clearing it, so callers pass an empty string. An empty file counts as
// success.
bool read_text_file(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart, and must be asked
  // before the file is closed.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string usage(const char *program) {
  std::string s = "Usage: ";
  s += program;
  s += R"( [OPTION]...
Run the vesk kernel on a simulated 32-bit UEFI firmware.

Image and boot device:
  --image FILE          boot image (PE32 with a "mods" section); default
                        ../i386-efi/vesk.efi next to this program
  --no-image            run without a boot image (no embedded modules)
  --boot DISK[,PART][:PATH]
                        device and file the image was loaded from: disk index
                        (order of --disk/--cdrom), partition (0 or absent:
                        whole disk), file path (default /EFI/BOOT/BOOTIA32.EFI)
Disks:
  --disk FILE           hard disk, 512-byte blocks; writes go to FILE
  --cdrom FILE          CD-ROM, 2048-byte blocks, read-only, removable
  --snapshot            keep writes to all disks in memory
  --readonly            report all disks read-only
  --bad-sectors DISK:FIRST-LAST,...
                        reads touching these blocks of DISK fail
  --flat-partitions     logical partitions as children of the disk, not
                        nested under their extended partition
  --stats               at the end, print to stderr each disk's firmware read
                        requests and bytes, and the time from the first key
                        request (the end of start-up) to the end
Memory:
  --memmap FILE         memory map script: lines "TYPE START PAGES"
                        (TYPE a number or conventional, reserved, loader_code,
                        loader_data, boot_code, boot_data, runtime_code,
                        runtime_data, unusable, acpi_reclaim, acpi_nvs, mmio)
  --desc-size N         memory descriptor size GetMemoryMap reports (>= 40,
                        a multiple of 8; default 48)
Machine and clock:
  --deterministic       virtual time: no sleeping, a TSC that advances a fixed
                        step per read, a timer that completes at once, a fixed
                        clock; repeatable instruction counts
  --no-cpuid            processor without CPUID
  --no-tsc              CPUID reports no time-stamp counter
  --time "YYYY-MM-DD[ HH:MM:SS]"
                        start GetTime's clock at this time
  --time-fails          GetTime and SetTime fail
Console:
  --no-console-control  firmware without the Console Control protocol
  --query-mode-fails    QueryMode fails
  --screen COLSxROWS    text mode size (default 80x25)
  --keys TEXT           keystrokes instead of stdin (C escapes: \n \r \t \e
                        \\ \xHH \NNN; terminal sequences such as \e[A work)
Display and Linux:
  --uga                 offer the UGA Draw protocol, drawing into the frame
                        buffer of --display
  --display             PCI devices: a host bridge and a display controller
                        whose prefetchable window holds the frame buffer
  --fb-bar64            the frame buffer window is a 64-bit BAR
  --pci-device BB:DD.F,VVVV:DDDD,CCSSPP[,BAR0[,BAR1...]]
                        one more PCI function: bus, device, function, vendor
                        and device id, class code (hexadecimal) and base
                        address registers (numbers in C notation); one at
                        00:00.0 stands in for the host bridge
  --no-firmware-tables  no ACPI and SMBIOS entries in the configuration table
  --handover-dump FILE  at a Linux hand-over, write the boot parameters,
                        command line, e820 table and GDT to FILE (JSON); the
                        run then ends with status 0
)";
  // The image services parse their own options through image_services_parse_arg and supply the
  // matching help text, placed here between the two fixed parts.
  s += image_services_usage();
  s += R"(Running:
  --script FILE         run FILE as the configuration instead of vesk.cfg
                        under prefix: its menu entries build the menu, and
                        the default entry boots when the timeout runs out.
                        The kernel reads FILE from an extra read-only disk
                        that follows the others
  -c TEXT               when the first prompt is due (start-up, the
                        configuration and its menu are done), run TEXT line by
                        line as typed lines run, through the current parser,
                        and exit: 0 when the last line succeeded, 1 otherwise
                        or when the run ended before TEXT could run
  -q, --quiet           no banner or start-up text: output begins with the
                        configuration's (or -c's) commands; plain "\n" line
                        ends
  --heap-stats          at the end of the run, print the kernel heap's blocks
                        and bytes in use on stderr (runs that differ only in
                        how often a script ran show a leak as a difference)
  --help                show this text
  --version             print the version

The run ends when the kernel calls Exit (status 0 for success, else 1) or
ResetSystem (0), at a Linux hand-over (0, with a note on stderr), or when
input ends while the kernel waits for a key (0 when the last line typed at a
prompt succeeded, else 1). A chainloaded image is not run: StartImage
returns at once, with a note on stderr. Usage errors exit 2.
)";
  return s;
}

std::string unescape(const std::string &t) {
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (t[i] != '\\' || i + 1 >= t.size()) {
      out += t[i];
      continue;
    }
    char c = t[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x': {
        unsigned v = 0, k = 0;
        // Takes at most two digits, so \x41B gives "A" followed by "B". With no digit after it, \x
        // gives a zero byte.
        while (k < 2 && i + 1 < t.size() && isxdigit(static_cast<unsigned char>(t[i + 1]))) {
          char h = t[++i];
          v = v * 16 + (isdigit(static_cast<unsigned char>(h)) ? h - '0' : (tolower(h) - 'a' + 10));
          k++;
        }
        out += static_cast<char>(v);
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          unsigned v = c - '0', k = 1;
          // Up to three octal digits, the first already in v: \101 gives 65, the letter A. Three
          // digits can exceed a byte, and the cast then keeps the low 8 bits, so \777 gives 0xff.
          while (k < 3 && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '7') {
            v = v * 8 + (t[++i] - '0');
            k++;
          }
          out += static_cast<char>(v);
        } else {
          // An unknown escape loses its backslash and keeps the character, so \q gives q.
          out += c;
        }
    }
  }
  return out;
}

// Each line gives a type, a start address and a count of 4 KiB pages: "conventional 0x100000
// 0x100" is 1 MiB of free memory starting at 1 MiB. Alignment, empty ranges and overlaps are left
// to memory_setup.
bool parse_memmap(const std::string &text, std::vector<mem_range> *out, std::string *error) {
  static const struct {
    const char *name;
    uint32_t type;
  } NAMES[] = {
      {"reserved", VESK_EFI_RESERVED_MEMORY_TYPE},
      {"loader_code", VESK_EFI_LOADER_CODE},
      {"loader_data", VESK_EFI_LOADER_DATA},
      {"boot_code", VESK_EFI_BOOT_SERVICES_CODE},
      {"boot_data", VESK_EFI_BOOT_SERVICES_DATA},
      {"runtime_code", VESK_EFI_RUNTIME_SERVICES_CODE},
      {"runtime_data", VESK_EFI_RUNTIME_SERVICES_DATA},
      {"conventional", VESK_EFI_CONVENTIONAL_MEMORY},
      {"unusable", VESK_EFI_UNUSABLE_MEMORY},
      {"acpi_reclaim", VESK_EFI_ACPI_RECLAIM_MEMORY},
      {"acpi_nvs", VESK_EFI_ACPI_MEMORY_NVS},
      {"mmio", VESK_EFI_MEMORY_MAPPED_IO},
  };
  out->clear();
  size_t pos = 0;
  unsigned line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Moved on before the line is examined, so the continue below cannot loop forever; a last line
    // without a newline ends the text.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    line_no++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    char type[32], start[32], pages[32];
    // The width 31 leaves room for the terminator in each 32-byte buffer. Text after the third
    // field is not looked at.
    int n = sscanf(line.c_str(), "%31s %31s %31s", type, start, pages);
    // A blank line, or one holding only a comment, yields EOF, which is negative.
    if (n <= 0) continue;
    mem_range r;
    uint64_t t = 0;
    // A separate flag is needed because reserved memory has type 0, so t alone cannot show that a
    // name matched.
    bool named = false;
    for (const auto &e : NAMES)
      if (strcmp(type, e.name) == 0) t = e.type, named = true;
    // The field count is tested first, because start and pages are not set when the line has fewer
    // than three fields.
    if (n != 3 || (!named && !parse_u64(type, &t)) || !parse_u64(start, &r.start) ||
        !parse_u64(pages, &r.pages) || t > 0xffffffffu) {
      *error = "memory map line " + std::to_string(line_no) + ": expected TYPE START PAGES";
      return false;
    }
    r.type = static_cast<uint32_t>(t);
    out->push_back(r);
  }
  // memory_setup takes an empty list as a request for the default map, so a script without ranges
  // would otherwise be ignored without a word.
  if (out->empty()) {
    *error = "memory map is empty";
    return false;
  }
  return true;
}

bool parse_args(int argc, char **argv, options *o, bool *help, std::string *error) {
  *help = false;
  // Held back until the loop ends, so these two options also reach disks named after them.
  bool snapshot = false, readonly = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string *v) {
      // Moves the loop's own index, so the value is not read again as an option. The next argument
      // is taken whatever it looks like, even if it starts with a dash.
      if (i + 1 >= argc) {
        *error = a + ": missing argument";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      *help = true;
      // Returns at once: later arguments and the checks after the loop are skipped, while an error
      // in an earlier argument has already been reported.
      return true;
    } else if (a == "--disk" || a == "--cdrom") {
      if (!value(&v)) return false;
      disk_spec d;
      d.path = v;
      d.kind = a == "--disk" ? disk_kind::HARD_DISK : disk_kind::CDROM;
      d.mode = disk_mode::READ_WRITE;
      // The position in this list is the disk index that --boot and --bad-sectors use, counting
      // hard disks and CD-ROMs together.
      o->disks.push_back(d);
    } else if (a == "--snapshot") {
      snapshot = true;
    } else if (a == "--readonly") {
      readonly = true;
    } else if (a == "--bad-sectors") {
      if (!value(&v) || !parse_bad(v, o, error)) return false;
    } else if (a == "--stats") {
      o->stats = true;
    } else if (a == "--flat-partitions") {
      o->nested_partitions = false;
    } else if (a == "--memmap") {
      std::string text;
      if (!value(&v)) return false;
      // The text starts empty here for each --memmap, and parse_memmap clears the list, so a
      // second script replaces the first.
      if (!read_text_file(v, &text)) {
        *error = v + ": cannot read";
        return false;
      }
      if (!parse_memmap(text, &o->memmap, error)) {
        *error = v + ": " + *error;
        return false;
      }
    } else if (a == "--desc-size") {
      uint64_t n;
      // The lower bound and the multiple of 8 match what memory_setup demands; the cap of 4096 is
      // added here.
      if (!value(&v) || !parse_u64(v, &n) || n < 40 || n % 8 || n > 4096) {
        *error = "--desc-size: a multiple of 8 from 40 to 4096";
        return false;
      }
      o->descriptor_size = static_cast<uint32_t>(n);
    } else if (a == "--deterministic") {
      o->deterministic = true;
    } else if (a == "--no-cpuid") {
      o->no_cpuid = true;
    } else if (a == "--no-tsc") {
      o->no_tsc = true;
    } else if (a == "--time") {
      if (!value(&v) || !parse_time(v, &o->fixed_time)) {
        *error = "--time: expected \"YYYY-MM-DD[ HH:MM:SS]\"";
        return false;
      }
      // Set only after the text parsed, so the fixed source comes with a filled-in fixed_time.
      o->time = time_source::FIXED;
    } else if (a == "--time-fails") {
      o->get_time_fails = true;
    } else if (a == "--uga") {
      o->uga = true;
    } else if (a == "--display") {
      o->display = true;
    } else if (a == "--fb-bar64") {
      o->fb_bar64 = true;
    } else if (a == "--pci-device") {
      if (!value(&v) || !parse_pci(v, o)) {
        *error = "--pci-device: expected BB:DD.F,VVVV:DDDD,CCSSPP[,BAR...]";
        return false;
      }
    } else if (a == "--no-firmware-tables") {
      o->firmware_tables = false;
    } else if (a == "--handover-dump") {
      if (!value(&v)) {
        *error = "--handover-dump: expected FILE";
        return false;
      }
      o->handover_dump = v;
    } else if (a == "--no-console-control") {
      o->console_control = false;
    } else if (a == "--query-mode-fails") {
      o->query_mode_fails = true;
    } else if (a == "--screen") {
      unsigned c, r;
      // Both numbers must be present and within 20 to 1000 columns and 5 to 1000 rows.
      if (!value(&v) || sscanf(v.c_str(), "%ux%u", &c, &r) != 2 || c < 20 || r < 5 || c > 1000 ||
          r > 1000) {
        *error = "--screen: expected COLSxROWS";
        return false;
      }
      o->columns = c;
      o->rows = r;
    } else if (a == "--keys") {
      if (!value(&v)) return false;
      // Records that the option was given, which an empty TEXT alone would not show.
      o->has_keys = true;
      o->keys = unescape(v);
    } else if (a == "--image") {
      if (!value(&v)) return false;
      o->image_path = v;
    } else if (a == "--no-image") {
      // The later of --image and --no-image wins: a path given afterwards is used, and one given
      // before is dropped, with main's own flag keeping the default from being filled in.
      o->image_path.clear();
    } else if (a == "--boot") {
      if (!value(&v) || !parse_boot(v, o, error)) return false;
    } else if (a == "-c") {
      if (!value(&v)) return false;
      o->has_command = true;
      // Stored as typed, unlike --keys, whose text goes through unescape first.
      o->command = v;
    } else if (a == "--script") {
      if (!value(&v)) return false;
      o->has_script = true;
      o->script_path = v;
    } else if (a == "--heap-stats") {
      o->heap_stats = true;
    } else if (a == "-q" || a == "--quiet") {
      o->quiet = true;
    } else if (int r = image_services_parse_arg(argc, argv, &i, &o->images, error)) {
      // A negative result means the option was recognised but its value was bad; a positive one
      // means it was handled. Zero falls through to the unknown option error. The call gets the
      // address of i so that it can consume values as well.
      if (r < 0) return false;
    } else {
      *error = "unknown option " + a + " (see --help)";
      return false;
    }
  }
  // Read-only is applied second, so it wins when both options are given.
  for (disk_spec &d : o->disks) {
    if (snapshot) d.mode = disk_mode::SNAPSHOT;
    if (readonly) d.mode = disk_mode::READ_ONLY;
  }
  // Checked only now, when all disks are known, so --boot may come before the disks it refers to.
  if (o->boot.set && o->boot.disk >= o->disks.size()) {
    *error = "--boot: no disk " + std::to_string(o->boot.disk);
    return false;
  }
  return true;
}

}  // namespace emu
