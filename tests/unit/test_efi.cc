// Firmware service wrappers: device-path file names and printing, handle
// lookup, the real-time clock, text mode, leaving to the firmware.
#include <string.h>
#include <unistd.h>
#include <vesk/kernel.h>
#include <vesk/mm.h>
#include <vesk/term.h>

#include <string>
#include <vector>

#include "efi_world.h"
#include "harness.h"

namespace {

// ---- device paths ----

typedef std::vector<uint8_t> bytes;

// Low byte first whatever the host's byte order: le16(0x9abc) gives bc 9a. The wider helpers
// follow the same order.
bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Built from two 32-bit halves, the low half first, so the eight bytes run from least to most
// significant.
bytes le64(uint64_t v) {
  bytes b = le32(uint32_t(v));
  bytes h = le32(uint32_t(v >> 32));
  b.insert(b.end(), h.begin(), h.end());
  return b;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The length is explicit so that texts with embedded NULs survive; a plain C-string conversion
// would stop at the first one.
bytes text(const char *s, size_t n) { return bytes(s, s + n); }
bytes zeros(size_t n) { return bytes(n, 0); }

// The length field counts the four header bytes as well as the payload: a two-byte payload gives
// 06 00. It is 16 bits wide, so a payload above 65531 bytes would wrap it. Tests that need a wrong
// length write the raw bytes instead of calling this.
bytes node(uint8_t type, uint8_t subtype, const bytes &payload = {}) {
  bytes n = {type, subtype};
  bytes len = le16(uint16_t(payload.size() + 4));
  n.insert(n.end(), len.begin(), len.end());
  n.insert(n.end(), payload.begin(), payload.end());
  return n;
}
// A file-path node of UTF-16 units, taken as given (no terminator added).
bytes file_units(const std::u16string &units) {
  bytes p;
  for (char16_t u : units) {
    bytes b = le16(u);
    p.insert(p.end(), b.begin(), b.end());
  }
  return node(4, 4, p);
}
// A file-path node as firmware writes it: the text and its NUL.
bytes file(const std::u16string &s) { return file_units(s + u'\0'); }
// An end node is a bare header, here 7f ff 04 00. Subtype 0xff closes the whole path, while
// subtype 1 below closes one instance and lets another follow.
bytes end_entire() { return node(0x7f, 0xff); }
bytes end_instance() { return node(0x7f, 0x01); }

// The first three fields are stored little-endian and the last eight bytes in reading order. The
// data therefore starts 78 56 34 12, yet prints as 12345678.
const bytes GUID = cat({le32(0x12345678), le16(0x9abc), le16(0xdef0), {1, 2, 3, 4, 5, 6, 7, 8}});
const char *GUID_TEXT = "12345678-9abc-def0-0102-030405060708";

// The result points into the vector's own storage, so the vector must outlive every use of it and
// must not be resized meanwhile.
vesk_efi_device_path_t *as_path(bytes &b) {
  return reinterpret_cast<vesk_efi_device_path_t *>(b.data());
}

// File nodes are joined with a slash and backslashes become slashes. In the odd-length case the
// payload is three bytes, so only the one whole unit 'z' counts and the stray 'q' is dropped. The
// zero-length case has no end node at all: the walk has to stop at the bad length by itself.
TEST(EfiDevicePath, FileNames) {
  // This node shares type 4 with file nodes and differs only in subtype, so skipping it shows that
  // both bytes are checked.
  const bytes HD = node(4, 1, zeros(38));
  struct {
    const char *what;
    bytes path;
    const char *name;  // null: no file name
  } cases[] = {
      {"directory and file nodes", cat({file(u"\\EFI\\BOOT"), file(u"bootia32.efi"), end_entire()}),
       "/EFI/BOOT/bootia32.efi"},
      {"one node", cat({file(u"\\vesk.efi"), end_entire()}), "/vesk.efi"},
      {"other nodes skipped", cat({HD, file(u"\\efi\\boot"), HD, file(u"a.efi"), end_entire()}),
       "/efi/boot/a.efi"},
      {"no file node", cat({HD, end_entire()}), nullptr},
      {"empty path", end_entire(), nullptr},
      {"units after a NUL do not count",
       cat({file_units(std::u16string(u"ab\0cd", 5)), file(u"ef"), end_entire()}), "ab/ef"},
      {"no terminator in the node", cat({file_units(u"x"), file_units(u"y"), end_entire()}), "x/y"},
      {"non-ASCII", cat({file(u"\\caf\u00e9"), end_entire()}), "/caf\xc3\xa9"},
      {"the first end node ends the walk",
       cat({file(u"a"), end_instance(), file(u"b"), end_entire()}), "a"},
      {"odd node length", cat({node(4, 4, {'z', 0, 'q'}), end_entire()}), "z"},
      // A node claiming less than its header would never advance the walk.
      {"zero-length node", cat({file(u"k"), {4, 4, 0, 0}}), "k"},
  };
  // Taken before the first call, so the comparison after the loop covers the cases that return
  // null too.
  size_t blocks = harness::heap_allocated_blocks();
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    char *name = vesk_efi_get_filename(as_path(c.path));
    if (c.name) {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
    // The caller owns the returned name. The cases without a file name pass null here.
    vesk_free(name);
  }
  EXPECT_EQ(harness::heap_allocated_blocks(), blocks);
}

class EfiPrintTest : public ::testing::Test {
 protected:
  void SetUp() override { harness::use_capture_terminal(); }
  // The path is taken by value, which gives as_path() a modifiable buffer that lives until the
  // call returns. Clearing first means the result holds the output of this one path.
  std::string print(bytes path) {
    harness::clear_output();
    vesk_efi_print_device_path(as_path(path));
    return harness::output();
  }
};

// Most numbers print in hex, so subtype 16 shows as 10 and IP protocol 17 as 11, but ports and the
// UART speed print in decimal. In the ACPI case with 17 bytes of text, the three strings are
// "PNP0A08", an empty one and "PNP0A03"; the empty one falls back to its number, 5. The disk
// signature prints its first eight bytes in stored order.
TEST_F(EfiPrintTest, NodeForms) {
  std::string guid = GUID_TEXT;
  struct {
    bytes node;
    std::string out;
  } cases[] = {
      {node(1, 1, {2, 0x1f}), "/PCI(2,1f)"},
      {node(1, 2, {7}), "/PCCARD(7)"},
      {node(1, 3, cat({le32(0xb), le64(0x1000), le64(0x1ffffffffull)})), "/MMap(b,1000,1ffffffff)"},
      {node(1, 4, GUID), "/Vendor(" + guid + ")"},
      {node(1, 5, le32(3)), "/Ctrl(3)"},
      {node(1, 9), "/UnknownHW(9)"},
      {node(2, 1, cat({le32(0x41d0a03), le32(0)})), "/ACPI(41d0a03,0)"},
      {node(2, 2, cat({le32(1), le32(5), le32(3), text("PNP0A08\0\0PNP0A03\0", 17)})),
       "/ACPI(PNP0A08,5,PNP0A03)"},
      {node(2, 2, cat({le32(0xa), le32(0xb), le32(0xc), zeros(3)})), "/ACPI(a,b,c)"},
      // Texts cut off by the node's end: the missing ones fall back to numbers.
      {node(2, 2, cat({le32(1), le32(2), le32(3), text("AB", 2)})), "/ACPI(AB,2,3)"},
      {node(2, 7), "/UnknownACPI(7)"},
      {node(3, 1, cat({{1, 0}, le16(2)})), "/ATAPI(1,0,2)"},
      {node(3, 2, cat({le16(2), le16(1)})), "/SCSI(2,1)"},
      {node(3, 3, cat({le32(0), le64(0x1122334455667788ull), le64(9)})),
       "/FibreChannel(1122334455667788,9)"},
      {node(3, 4, cat({le32(0), le64(0xabc)})), "/1394(abc)"},
      {node(3, 5, {3, 1}), "/USB(3,1)"},
      {node(3, 6, le32(0x10)), "/I2O(10)"},
      {node(3, 9, cat({le32(0), {0xfe}, zeros(15), le64(1), le64(2), le64(3)})),
       "/InfiniBand(fe,1,2,3)"},
      {node(3, 10, GUID), "/Vendor(" + guid + ")"},
      {node(3, 11, cat({{0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}, zeros(26), {1}})),
       "/MacAddr(00:1b:21:aa:bb:cc,1)"},
      {node(3, 12, cat({{192, 168, 1, 2, 10, 0, 0, 1}, le16(68), le16(67), le16(17), {1}})),
       "/IPv4(192.168.1.2,10.0.0.1,68,67,11,1)"},
      {node(3, 13,
            cat({le16(0xfe80),
                 zeros(12),
                 le16(1),
                 le16(0x2001),
                 le16(0xdb8),
                 zeros(10),
                 le16(2),
                 le16(546),
                 le16(547),
                 le16(17),
                 {0}})),
       "/IPv6(fe80:0:0:0:0:0:0:1,2001:db8:0:0:0:0:0:2,546,547,11,0)"},
      {node(3, 14, cat({le32(0), le64(115200), {8, 1, 1}})), "/UART(115200,8,1,1)"},
      {node(3, 15, cat({le16(0x46d), le16(0xc52b), {3, 1, 2}})), "/USBClass(46d,c52b,3,1,2)"},
      {node(3, 0), "/UnknownMessaging(0)"},
      {node(3, 7), "/UnknownMessaging(7)"},
      {node(3, 16), "/UnknownMessaging(10)"},
      {node(4, 1,
            cat({le32(1),
                 le64(0x800),
                 le64(0x100000),
                 {0x78, 0x56, 0x34, 0x12},
                 zeros(12),
                 {2, 1}})),
       "/HD(1,800,100000,7856341200000000,2,1)"},
      {node(4, 2, cat({le32(0), le64(0x10), le64(0x20)})), "/CD(0,10,20)"},
      {node(4, 3, GUID), "/Vendor(" + guid + ")"},
      {file(u"\\EFI\\BOOT"), "/File(\\EFI\\BOOT)"},
      {node(4, 5, GUID), "/Protocol(" + guid + ")"},
      {node(4, 6), "/UnknownMedia(6)"},
      {node(5, 1, cat({le16(2), le16(0x100), text("USB stick\0", 10)})), "/BIOS(2,100,USB stick)"},
      {node(5, 2), "/UnknownBIOS(2)"},
      // Bit 7 of the type is not part of it.
      {node(0x81, 1, {4, 5}), "/PCI(4,5)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.out);
    // The end node after each case also checks the step to the next node: a printer that advanced
    // by the wrong length would miss it and lose the "/EndEntire" line.
    EXPECT_EQ(print(cat({c.node, end_entire()})), c.out + "/EndEntire\n");
  }
}

// Each path places a node after the point of interest, so the expected text shows whether the walk
// went on. End nodes finish a line, and only the end-entire subtype among them stops the walk;
// even the unknown subtype 2 lets the next node print. The last path stops at a node claiming
// length 2, less than its own header, and there no newline is written.
TEST_F(EfiPrintTest, WhereOutputStops) {
  bytes pci = node(1, 1, {1, 2});
  bytes acpi = node(2, 1, cat({le32(0xa), le32(0)}));
  // The next instance follows an end-of-instance node.
  EXPECT_EQ(print(cat({pci, end_instance(), acpi, end_entire(), pci})),
            "/PCI(1,2)/EndThis\n/ACPI(a,0)/EndEntire\n");
  EXPECT_EQ(print(cat({node(0x7f, 2), pci, end_entire()})),
            "/EndUnknown(2)\n/PCI(1,2)/EndEntire\n");
  // An unknown type ends the output: nothing after it is trusted.
  EXPECT_EQ(print(cat({node(6, 1), pci, end_entire()})), "/UnknownType(6,1)\n");
  EXPECT_EQ(print(cat({pci, node(0x20, 3), pci, end_entire()})), "/PCI(1,2)/UnknownType(20,3)\n");
  // A node too short to advance ends the walk instead of spinning.
  EXPECT_EQ(print(cat({pci, {1, 1, 2, 0}, pci})), "/PCI(1,2)");
}

// ---- handles ----

std::vector<vesk_efi_uintn_t> g_locate_sizes;
// Set before each call. The firmware table takes a plain function pointer, so the scripted
// function gets its input and leaves its record in globals.
unsigned g_locate_found;

// Follows the firmware's two-step protocol: a buffer that is too small fails with the needed size
// written back, and one that is large enough is filled with the handles 0x1000, 0x1001 and so on.
vesk_efi_status_t scripted_locate_handle(vesk_efi_locate_search_type, vesk_efi_guid_t *, void *,
                                         vesk_efi_uintn_t *size, vesk_efi_handle_t *buffer) {
  // Recorded on entry, because the same variable is overwritten with the needed size further down.
  g_locate_sizes.push_back(*size);
  if (g_locate_found == 0) return VESK_EFI_NOT_FOUND;
  vesk_efi_uintn_t need = g_locate_found * sizeof(vesk_efi_handle_t);
  if (*size < need) {
    *size = need;
    return VESK_EFI_BUFFER_TOO_SMALL;
  }
  for (unsigned i = 0; i < g_locate_found; i++)
    buffer[i] = reinterpret_cast<vesk_efi_handle_t>(uintptr_t(0x1000 + i));
  *size = need;
  return VESK_EFI_SUCCESS;
}

// The first offer is 32 bytes, room for 8 four-byte handles. Eight found fit exactly and need no
// second call; 20 need 80 bytes, so the call is repeated with that size. Finding none is a
// different status from a short buffer and must not cause a retry.
TEST(EfiHandles, LocateHandleGrowsTheBuffer) {
  efi_world world;
  world.bs()->locate_handle = scripted_locate_handle;
  struct {
    unsigned found;
    std::vector<vesk_efi_uintn_t> sizes;  // buffer sizes offered, call by call
  } cases[] = {
      {3, {32}},
      {8, {32}},
      {20, {32, 80}},
      {0, {32}},
  };
  size_t blocks = harness::heap_allocated_blocks();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.found);
    g_locate_sizes.clear();
    g_locate_found = c.found;
    // An arbitrary start value, so a count that was never written would not match the number
    // found.
    vesk_efi_uintn_t count = 12345;
    vesk_efi_handle_t *handles =
        vesk_efi_locate_handle(VESK_EFI_BY_PROTOCOL, nullptr, nullptr, &count);
    EXPECT_EQ(g_locate_sizes, c.sizes);
    if (c.found == 0) {
      EXPECT_EQ(handles, nullptr);
      // Nothing is freed on this path, so the block count at the end also proves that the lookup
      // released its own buffer before returning null.
      continue;
    }
    ASSERT_NE(handles, nullptr);
    EXPECT_EQ(count, c.found);
    // Checking the last entry shows that the buffer was filled to its end: with 20 found it is
    // 0x1013.
    EXPECT_EQ(handles[c.found - 1],
              reinterpret_cast<vesk_efi_handle_t>(uintptr_t(0x1000 + c.found - 1)));
    vesk_free(handles);
  }
  EXPECT_EQ(harness::heap_allocated_blocks(), blocks);
}

TEST(EfiHandles, ProtocolsOfTheSimulator) {
  efi_world world;
  vesk_efi_loaded_image *image = vesk_efi_get_loaded_image(vesk_efi_image_handle);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(image->image_base, nullptr);
  // The image handle has no device path; a handle without the protocol gives none.
  EXPECT_EQ(vesk_efi_get_device_path(vesk_efi_image_handle), nullptr);
  vesk_efi_guid_t block_io = VESK_EFI_BLOCK_IO_GUID;
  // A protocol that no handle offers is reported as a null pointer, which is what callers have to
  // test for.
  EXPECT_EQ(vesk_efi_locate_protocol(&block_io, nullptr), nullptr);
}

// ---- real-time clock ----

// GetTime answering with one fixed moment.
vesk_efi_time g_now;
// Ignores the capabilities argument and always succeeds, so a test moves time just by assigning
// g_now.
vesk_efi_status_t fixed_get_time(vesk_efi_time *time, vesk_efi_time_capabilities *) {
  *time = g_now;
  return VESK_EFI_SUCCESS;
}

// The date and the hour are fixed because the tick count depends only on the position within the
// hour.
vesk_efi_time at(uint8_t minute, uint8_t second, uint32_t nanosecond) {
  vesk_efi_time t = {2024, 5, 17, 13, minute, second, 0, nanosecond, 0, 0, 0};
  return t;
}

// The expected values are milliseconds into the hour times 1193046, divided by 1000 and rounded
// down. For 30:00.5 that is 1800500 * 1193046 / 1000 = 2148079323. A whole hour would be
// 4294965600, just under 2^32, so every moment in the hour fits the 32-bit result.
TEST(EfiRtc, TicksIntoTheHour) {
  efi_world world;
  world.st()->runtime_services->get_time = fixed_get_time;
  struct {
    vesk_efi_time time;
    uint32_t ticks;
  } cases[] = {
      {at(0, 0, 0), 0},
      {at(0, 1, 0), 1193046},
      {at(30, 0, 500000000), 2148079323u},
      // The product no longer fits 32 bits; the quotient still does.
      {at(59, 59, 999000000), 4294964406u},
      {at(59, 59, 999999999), 4294964406u},  // below a millisecond is dropped
  };
  for (const auto &c : cases) {
    g_now = c.time;
    EXPECT_EQ(vesk_get_rtc(), c.ticks)
        << int(c.time.minute) << ":" << int(c.time.second) << "." << c.time.nanosecond;
  }
}

// The clock built on it carries the hour over: it keeps rising across the
// hour and the day, so a sleep across them does not end early.
TEST(EfiRtc, ClockKeepsRisingAcrossTheHour) {
  efi_world world;
  world.st()->runtime_services->get_time = fixed_get_time;
  // Half a second before the hour. The next reading has a far smaller tick count, about 835
  // thousand after about 4294 million, and the clock has to take that drop as a new hour.
  g_now = at(59, 59, 500000000);
  // This reading also gives the clock the tick count that later ones are compared with, so it must
  // come before g_now moves. Only differences are checked, since the clock's starting value is not
  // fixed here.
  uint64_t before = vesk_rtc_get_time_ms();
  // Ticks round down, so a reading may lose a millisecond.
  g_now = at(0, 0, 700000000);  // the next hour
  EXPECT_NEAR(double(vesk_rtc_get_time_ms() - before), 1200, 1);
  g_now = at(0, 0, 800000000);
  EXPECT_NEAR(double(vesk_rtc_get_time_ms() - before), 1300, 1);
  // The ticks carry neither hour nor day, so this counts as 30:01 into the hour already reached:
  // 0.5 s before the hour plus 1801 s after it makes 1801500 ms.
  g_now = {2024, 5, 18, 0, 30, 1, 0, 0, 0, 0, 0};  // later in the same hour
  EXPECT_NEAR(double(vesk_rtc_get_time_ms() - before), 1801500, 1);
}

// The failure value is the same as the reading exactly on the hour, so a caller cannot tell the
// two apart.
TEST(EfiRtc, GetTimeFailureGivesZero) {
  emu::options o;
  o.get_time_fails = true;
  efi_world world(o);
  EXPECT_EQ(vesk_get_rtc(), 0u);
}

// ---- text mode ----

vesk_efi_status_t failing_get_mode(vesk_efi_console_control_protocol *, vesk_efi_screen_mode *,
                                   vesk_efi_boolean_t *, vesk_efi_boolean_t *) {
  return VESK_EFI_DEVICE_ERROR;
}
vesk_efi_status_t failing_set_mode(vesk_efi_console_control_protocol *, vesk_efi_screen_mode) {
  return VESK_EFI_DEVICE_ERROR;
}

// Gives null when the firmware has no such protocol. The GUID is a local copy because the lookup
// takes a pointer to a modifiable one.
vesk_efi_console_control_protocol *console_control() {
  vesk_efi_guid_t guid = VESK_EFI_CONSOLE_CONTROL_GUID;
  return static_cast<vesk_efi_console_control_protocol *>(vesk_efi_locate_protocol(&guid, nullptr));
}

// Asks the firmware directly instead of going through the code under test. It needs the protocol
// to be present. The starting value is neither text nor graphics, so a GetMode that wrote nothing
// could not pass for either.
vesk_efi_screen_mode screen_mode() {
  vesk_efi_screen_mode mode = VESK_EFI_SCREEN_TEXT_MAX_VALUE;
  console_control()->get_mode(console_control(), &mode, nullptr, nullptr);
  return mode;
}

TEST(EfiTextMode, WithoutConsoleControlThereIsNothingToSwitch) {
  emu::options o;
  o.console_control = false;
  efi_world world(o);
  // A missing protocol counts as success in both directions; 0 is kept for firmware calls that
  // fail.
  EXPECT_EQ(vesk_efi_set_text_mode(1), 1);
  EXPECT_EQ(vesk_efi_set_text_mode(0), 1);
}

TEST(EfiTextMode, SwitchesBothWays) {
  efi_world world;
  ASSERT_NE(console_control(), nullptr);
  // Without this check the first switch might find text mode already set and prove nothing.
  ASSERT_EQ(screen_mode(), VESK_EFI_SCREEN_GRAPHICS);  // as the simulator starts
  EXPECT_EQ(vesk_efi_set_text_mode(1), 1);
  EXPECT_EQ(screen_mode(), VESK_EFI_SCREEN_TEXT);
  EXPECT_EQ(vesk_efi_set_text_mode(0), 1);
  EXPECT_EQ(screen_mode(), VESK_EFI_SCREEN_GRAPHICS);
}

TEST(EfiTextMode, FirmwareFailures) {
  efi_world world;
  vesk_efi_console_control_protocol *cc = console_control();
  ASSERT_NE(cc, nullptr);
  auto get_mode = cc->get_mode;

  cc->set_mode = failing_set_mode;
  // The simulator starts in graphics mode, so asking for text does need SetMode, and its failure
  // comes back as 0.
  EXPECT_EQ(vesk_efi_set_text_mode(1), 0);
  // Already in the wanted mode: SetMode is not called.
  EXPECT_EQ(vesk_efi_set_text_mode(0), 1);

  cc->get_mode = failing_get_mode;
  // The same request succeeded just above. With GetMode failing the current mode is unknown, so
  // the result is 0 even though no switch is needed.
  EXPECT_EQ(vesk_efi_set_text_mode(0), 0);
  cc->get_mode = get_mode;
}

// ---- boot services end, leaving ----

TEST(EfiBootServices, FinishEndsThem) {
  efi_world world;
  // The caller passes no map key here, unlike the exit call in the next test. The simulator's
  // counter confirms that the firmware itself saw boot services end.
  EXPECT_EQ(vesk_efi_finish_boot_services(), 1);
  EXPECT_TRUE(emu::get_counters().boot_services_exited);
}

TEST(EfiBootServices, ExitWithAStaleKeyFails) {
  efi_world world;
  // One past the current key is a key the firmware does not accept. The call returns 0 and boot
  // services stay up.
  EXPECT_EQ(vesk_efi_exit_boot_services(emu::get_counters().map_key + 1), 0);
  EXPECT_FALSE(emu::get_counters().boot_services_exited);
}

// Exit and ResetSystem end the child with a code saying what they were given.
vesk_efi_status_t checking_exit(vesk_efi_handle_t image, vesk_efi_status_t status,
                                vesk_efi_uintn_t size, vesk_efi_char16_t *data) {
  // Uses _exit so that the child ends at once, without running exit handlers copied from the test
  // process. Code 10 means that all four arguments were right, and 1 that some were not.
  _exit(image == vesk_efi_image_handle && status == VESK_EFI_SUCCESS && size == 0 && !data ? 10
                                                                                           : 1);
}
void checking_reset(vesk_efi_reset_type type, vesk_efi_status_t status, vesk_efi_uintn_t size,
                    vesk_efi_char16_t *data) {
  // The reset type is added to 20, so the exit code tells a cold reset from a shutdown and neither
  // can be confused with the 10 of the Exit path.
  _exit(status == VESK_EFI_SUCCESS && size == 0 && !data ? 20 + int(type) : 1);
}

TEST(EfiLeaveDeathTest, ExitRebootHalt) {
  efi_world world;
  world.bs()->exit = checking_exit;
  world.st()->runtime_services->reset_system = checking_reset;
  // Each of these statements runs in a child process, so ending it leaves this world, with its
  // replaced services, in place for the next one.
  EXPECT_EXIT(vesk_exit(), ::testing::ExitedWithCode(10), "");
  EXPECT_EXIT(vesk_reboot(), ::testing::ExitedWithCode(20 + VESK_EFI_RESET_COLD), "");
  EXPECT_EXIT(vesk_halt(), ::testing::ExitedWithCode(20 + VESK_EFI_RESET_SHUTDOWN), "");
}

// Exit finds every page given back and no console left to print on.
vesk_efi_status_t exit_after_shutdown(vesk_efi_handle_t, vesk_efi_status_t, vesk_efi_uintn_t,
                                      vesk_efi_char16_t *) {
  // Evaluated at the moment the firmware's Exit is called, so it sees what the shutdown before
  // that call has left behind.
  bool pages_returned = emu::live_allocations().empty();
  bool console_gone = true;
  // Input and output terminals are registered in separate lists, so both are searched for the
  // name.
  for (vesk_handler *h = vesk_term_output_class.handler_list; h; h = h->next)
    if (strcmp(h->name, "console") == 0) console_gone = false;
  for (vesk_handler *h = vesk_term_input_class.handler_list; h; h = h->next)
    if (strcmp(h->name, "console") == 0) console_gone = false;
  _exit(pages_returned && console_gone ? 0 : 1);
}

TEST(EfiLeaveDeathTest, ExitShutsThePlatformDownFirst) {
  // The world is built inside the child, so the parent's state is untouched. The Exit hook goes in
  // before vesk_exit() can reach it. The check for live allocations between set-up and exit
  // matters: had the set-up taken no pages, finding none at the end would mean nothing, so that
  // case ends with its own code, 2.
  EXPECT_EXIT(
      {
        emu::options o;
        o.capture_output = true;
        efi_world world(o);
        world.bs()->exit = exit_after_shutdown;
        vesk_efi_init();
        if (emu::live_allocations().empty()) _exit(2);  // the heap set-up took nothing
        vesk_exit();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
