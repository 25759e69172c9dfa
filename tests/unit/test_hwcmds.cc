// The hardware and firmware commands on the simulated machine: lspci over
// scripted PCI functions, fix_video on a chip whose registers are test
// memory, the memory commands, and loadbios/fakebios with the ROM window's
// shadow registers, legacy low memory and the firmware's tables.
#include <stdlib.h>
#include <string.h>
#include <vesk/command.h>
#include <vesk/cpu.h>
#include <vesk/disk.h>
#include <vesk/fs.h>

#include <memory>
#include <string>
#include <vector>

#include "efi_world.h"
#include "harness.h"
#include "memdisk.h"

namespace {

// The id has the device in its upper half and the vendor in its lower, as in configuration space:
// 0x8086 and 0x29c0 give 0x29c08086. The class code is class, subclass and programming interface,
// so 0x010601 is class 01, subclass 06, interface 01. Only BAR 0 can be set; the others keep their
// defaults.
emu::pci_function pci(uint8_t dev, uint8_t fn, uint32_t vendor, uint32_t device, uint32_t cls,
                      uint32_t bar0 = 0, uint8_t bus = 0) {
  emu::pci_function f;
  f.bus = bus;
  f.device = dev;
  f.function = fn;
  f.id = device << 16 | vendor;
  f.class_code = cls;
  f.bars[0] = bar0;
  return f;
}

// Base of the three suites here. A test first calls start to build a simulated machine, then runs
// commands through run, which returns the captured output, and looks at physical memory with peek.
class HwTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The derived suites inherit this function, so it runs once for each suite and asks again for
    // modules that are already loaded.
    for (const char *m : {"pci", "lspci", "fixvideo", "memrw", "loadbios", "fshelp", "fat"})
      ASSERT_TRUE(memdisk::load_module(m)) << m;
  }
  void SetUp() override {
    harness::use_capture_terminal();
    harness::clear_errors();
  }
  void TearDown() override {
    m_world.reset();
    harness::clear_errors();
  }
  void start(const emu::options &o = emu::options()) {
    // The old machine is destroyed before the new one is built; the assignment alone would
    // construct the second while the first still existed.
    m_world.reset();
    m_world = std::make_unique<efi_world>(o);
    ASSERT_TRUE(m_world->ok());
  }
  // Runs a command; what it printed.
  std::string run(const std::vector<std::string> &words, vesk_err_t *err = nullptr) {
    // Output is cleared first, so the result holds what this one command printed.
    harness::clear_output();
    vesk_err_t e = harness::run_command(words);
    if (err) *err = e;
    return harness::output();
  }
  template <typename T>
  static T peek(uint64_t addr) {
    // Copying instead of dereferencing allows addresses of any alignment.
    T v;
    memcpy(&v, emu::phys_ptr(addr), sizeof v);
    return v;
  }

  std::unique_ptr<efi_world> m_world;
};

TEST_F(HwTest, LspciListsEveryFunctionWithItsClass) {
  emu::options o;
  o.pci = {
      pci(0x00, 0, 0x8086, 0x29c0, 0x060000),  // host bridge
      pci(0x01, 0, 0x1234, 0x5678, 0x060900),  // bridge of a subclass the table lacks
      pci(0x1f, 0, 0x8086, 0x2918, 0x060100),  // functions 0, 2, 3 of one device
      pci(0x1f, 2, 0x8086, 0x2922, 0x010601),       pci(0x1f, 3, 0x8086, 0x2930, 0x0c0500),
      pci(0x00, 0, 0x10de, 0x0001, 0xff0000, 0, 3),  // no row for the class at all
  };
  start(o);
  vesk_err_t err;
  std::string out = run({"lspci"}, &err);
  EXPECT_EQ(err, VESK_ERR_NONE);
  // The id is printed as vendor:device, and the interface only where it is not zero, as for
  // 0x010601. A class without a row leaves the name empty but keeps the space before it.
  EXPECT_EQ(out,
            "00:00.0 8086:29c0 [0600] Host Bridge\n"
            "00:01.0 1234:5678 [0609] Unknown Bridge\n"
            "00:1f.0 8086:2918 [0601] ISA Bridge\n"
            "00:1f.2 8086:2922 [0106] SATA Controller [PI 01]\n"
            "00:1f.3 8086:2930 [0c05] Serial Bus Controller\n"
            "03:00.0 10de:0001 [ff00] \n");

  start(emu::options());
  EXPECT_EQ(run({"lspci"}), "");
}

class FixVideoTest : public HwTest {
 protected:
  static constexpr uint32_t REG = 0x71184;  // of the 945GM
  void SetUp() override {
    HwTest::SetUp();
    // The buffer is large enough for REG and for a second register block 0x1000 further on. Page
    // alignment leaves the low address bits zero, and in a BAR the lowest four are flags, so the
    // bare address reads as plain memory.
    m_mmio = static_cast<uint8_t *>(aligned_alloc(4096, 0x80000));
    ASSERT_NE(m_mmio, nullptr);
    memset(m_mmio, 0, 0x80000);
  }
  void TearDown() override {
    // The machine goes first, because its PCI functions may still point at this buffer.
    HwTest::TearDown();
    free(m_mmio);
  }
  // A BAR of this kind holds 32 bits, so the buffer has to lie below 4 GiB for its address to
  // survive the cast.
  uint32_t bar() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_mmio)); }
  uint32_t reg() const {
    uint32_t v;
    memcpy(&v, m_mmio + REG, 4);
    return v;
  }
  void set_reg(uint32_t v) { memcpy(m_mmio + REG, &v, 4); }
  uint8_t *m_mmio = nullptr;
};

TEST_F(FixVideoTest, ClearsTheRegisterOfAKnownChip) {
  emu::options o;
  // The host bridge is not a display device and does not appear in the output. The unknown card is
  // reported and passed over, and the search goes on to the known one.
  o.pci = {pci(0, 0, 0x8086, 0x27a0, 0x060000), pci(1, 0, 0x1234, 0x1111, 0x030000),
           pci(2, 0, 0x8086, 0x27a2, 0x030000, bar())};
  start(o);
  set_reg(0x01000000);
  EXPECT_EQ(run({"fix_video"}),
            "Unknown graphic card: 11111234\nFound graphic card: Intel 945GM\n");
  EXPECT_EQ(reg(), 0u);

  // A value other than the known one is left alone.
  set_reg(0x01000001);
  EXPECT_EQ(run({"fix_video"}),
            "Unknown graphic card: 11111234\nFound graphic card: Intel 945GM\nOld value don't "
            "match\n");
  EXPECT_EQ(reg(), 0x01000001u);
}

TEST_F(FixVideoTest, RefusesBarsThatAreNotPlainMemory) {
  // No address, an I/O BAR (bit 0 set) and a prefetchable one (bit 3 set). The last does point at
  // the test's register, so finding it unchanged shows that the command held back. The refusal is
  // only printed; the command still returns no error.
  for (uint32_t b : {0u, 0xe001u, bar() | 8u}) {
    emu::options o;
    o.pci = {pci(2, 0, 0x8086, 0x2a02, 0x030000, b)};
    start(o);
    set_reg(0x01000000);
    vesk_err_t err;
    EXPECT_EQ(run({"fix_video"}, &err), "Found graphic card: Intel 965GM\nInvalid MMIO bar 0\n");
    EXPECT_EQ(err, VESK_ERR_NONE);
    EXPECT_EQ(reg(), 0x01000000u);
  }
}

TEST_F(FixVideoTest, StopsAtTheFirstKnownChip) {
  emu::options o;
  o.pci = {pci(2, 0, 0x8086, 0x27a2, 0x030000, bar()),
           pci(3, 0, 0x8086, 0x27a2, 0x030000, bar() + 0x1000)};
  start(o);
  set_reg(0x01000000);
  const uint32_t second = 0x01000000;
  // The second chip's register is at 0x72184 in the buffer, clear of the first one at 0x71184.
  memcpy(m_mmio + 0x1000 + REG, &second, 4);
  EXPECT_EQ(run({"fix_video"}), "Found graphic card: Intel 945GM\n");
  EXPECT_EQ(reg(), 0u);
  uint32_t v;
  memcpy(&v, m_mmio + 0x1000 + REG, 4);
  EXPECT_EQ(v, second);
}

TEST_F(HwTest, MemoryCommandsReadAndWriteEachWidth) {
  start();
  vesk_err_t err;
  EXPECT_EQ(run({"write_dword", "0x9fc40", "0x11223344"}, &err), "");
  EXPECT_EQ(err, VESK_ERR_NONE);
  EXPECT_EQ(peek<uint32_t>(0x9fc40), 0x11223344u);
  EXPECT_EQ(run({"read_byte", "0x9fc40"}), "0x44\n");
  EXPECT_EQ(run({"read_word", "0x9fc40"}), "0x3344\n");
  EXPECT_EQ(run({"read_dword", "0x9fc40"}), "0x11223344\n");
  // Memory holds 44 33 22 11. The word at the odd address makes it 44 cd ab 11, and the byte then
  // replaces cd with ff, which reads back as 0x11abff44.
  run({"write_word", "0x9fc41", "0xabcd"});
  run({"write_byte", "654401", "0x1ff"});  // 0x9fc41: only the low byte is stored
  EXPECT_EQ(peek<uint32_t>(0x9fc40), 0x11abff44u);
  // Page 0 (the interrupt vectors) is reachable too.
  run({"write_word", "0x42", "0xc000"});
  EXPECT_EQ(run({"read_word", "0x42"}), "0xc000\n");

  // Too few arguments and too many are both refused, with the message left in vesk_errmsg and
  // nothing printed.
  for (auto words : std::vector<std::vector<std::string>>{
           {"read_byte"}, {"read_dword", "1", "2"}, {"write_word", "1"}, {"write_byte"}}) {
    EXPECT_EQ(run(words, &err), "") << words[0];
    EXPECT_EQ(err, VESK_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(vesk_errmsg, "Invalid number of arguments");
  }
}

class LoadbiosTest : public HwTest {
 protected:
  void SetUp() override {
    HwTest::SetUp();
    std::vector<uint8_t> bios(0x10000);
    // As 13 is odd, the pattern runs through all 256 byte values before repeating, so a copy
    // shifted by less than 256 bytes would not compare equal. The first two bytes then become the
    // option ROM signature 55 aa.
    for (size_t i = 0; i < bios.size(); i++) bios[i] = static_cast<uint8_t>(i * 13 + 1);
    bios[0] = 0x55;
    bios[1] = 0xaa;
    std::string log;
    // The sizes sit at the limits: bios.rom has 0x10000 bytes and is accepted, short.rom is one
    // byte below that, and big.rom is one byte over 0x40000. The int10 dump must be 4 bytes, the
    // size of one interrupt vector.
    std::vector<uint8_t> img = memdisk::fat_image({{"bios.rom", bios},
                                                   {"big.rom", std::vector<uint8_t>(0x40001, 1)},
                                                   {"short.rom", std::vector<uint8_t>(0xffff, 1)},
                                                   {"int10.bin", {0x12, 0x34, 0x00, 0xc0}},
                                                   {"int10bad.bin", {1, 2, 3}}},
                                                  &log);
    ASSERT_FALSE(img.empty()) << log;
    m_bios = bios;
    m_driver.add_bytes("md", img, false);
  }
  void TearDown() override {
    HwTest::TearDown();
    m_driver.clear();
  }
  std::vector<uint8_t> low(uint64_t addr, size_t n) {
    auto *p = static_cast<const uint8_t *>(emu::phys_ptr(addr));
    return std::vector<uint8_t>(p, p + n);
  }
  std::vector<uint8_t> shadow() {
    std::vector<uint8_t> v;
    for (unsigned i = 0; i < 8; i++) v.push_back(emu::rom_shadow(i));
    return v;
  }
  memdisk::scoped_driver m_driver;
  std::vector<uint8_t> m_bios;
};

TEST_F(LoadbiosTest, LoadsTheImageAndFakesTheBiosData) {
  start();
  vesk_err_t err;
  run({"loadbios", "(md)/bios.rom", "(md)/int10.bin"}, &err);
  EXPECT_EQ(err, VESK_ERR_NONE) << vesk_errmsg;
  EXPECT_EQ(low(0xc0000, m_bios.size()), m_bios);
  // Vector 0x10 lies at 0x10 * 4 = 0x40. The file's bytes 12 34 00 c0 read as a little-endian
  // 0xc0003412, that is c000:3412, inside the loaded image.
  EXPECT_EQ(peek<uint32_t>(0x40), 0xc0003412u);
  // Opened with 0x30/0x33, closed again (0x95 and 0x96 stay open).
  EXPECT_EQ(shadow(), (std::vector<uint8_t>{0x10, 0x11, 0x11, 0x11, 0x11, 0x33, 0x33, 0x00}));

  // Three values that must agree: the EBDA segment 0x9fc0 is address 0x9fc00, the 0x27f = 639 KiB
  // of base memory end exactly there, and the first word of the EBDA gives its size as 1 KiB.
  EXPECT_EQ(peek<uint16_t>(0x40e), 0x9fc0);
  EXPECT_EQ(peek<uint16_t>(0x413), 0x27f);
  EXPECT_EQ(peek<uint16_t>(0x9fc00), 1);
  auto *acpi = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(emu::acpi20_table()));
  // The copy starts 0x10 into the EBDA and fills the rest of its 1 KiB: 0x9fc10 + 0x3f0 = 0xa0000.
  EXPECT_EQ(low(0x9fc10, 0x3f0), std::vector<uint8_t>(acpi, acpi + 0x3f0));
  auto *smbios = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(emu::smbios_table()));
  // The _DMI_ part of the SMBIOS entry point begins 16 bytes into it, and only that part is
  // copied.
  EXPECT_EQ(low(0xf0000, 16), std::vector<uint8_t>(smbios + 16, smbios + 32));
  EXPECT_EQ(memcmp(emu::phys_ptr(0xf0000), "_DMI_", 5), 0);
}

TEST_F(LoadbiosTest, LeavesAPresentRomAndExistingBiosDataAlone) {
  start();
  const uint8_t rom[4] = {0x55, 0xaa, 0x40, 0xe9};
  // The signature must be in place before loadbios runs, as it is what marks a ROM as present.
  emu::legacy_write(0xc0000, rom, 4);
  const uint16_t ebda = 0x9e00;
  emu::legacy_write(0x40e, &ebda, 2);
  vesk_err_t err;
  EXPECT_EQ(run({"loadbios", "(md)/bios.rom"}, &err), "ROM image present.\n");
  EXPECT_EQ(err, VESK_ERR_NONE);
  EXPECT_EQ(low(0xc0000, 4), std::vector<uint8_t>(rom, rom + 4));
  // Entries 5 and 6 are still 0x11, where a run that writes the BIOS data leaves them at 0x33.
  EXPECT_EQ(shadow(), (std::vector<uint8_t>{0x10, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x00}));

  // fakebios: the ROM stays, and BIOS data that is there already too.
  EXPECT_EQ(run({"fakebios"}, &err), "ROM image present.\n");
  EXPECT_EQ(err, VESK_ERR_NONE);
  EXPECT_EQ(peek<uint16_t>(0x40e), 0x9e00);
  // The memory size stays 0 although it was never set: a nonzero EBDA segment alone is enough for
  // the BIOS data to be left alone.
  EXPECT_EQ(peek<uint16_t>(0x413), 0);
}

TEST_F(LoadbiosTest, FakebiosWithoutRomWritesTheDataOnly) {
  emu::options o;
  o.firmware_tables = false;
  start(o);
  vesk_err_t err;
  EXPECT_EQ(run({"fakebios"}, &err), "");
  EXPECT_EQ(err, VESK_ERR_NONE);
  EXPECT_EQ(peek<uint16_t>(0x40e), 0x9fc0);
  EXPECT_EQ(peek<uint16_t>(0x413), 0x27f);
  // No tables: nothing is copied to the EBDA or the SMBIOS anchor.
  EXPECT_EQ(low(0x9fc10, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(low(0xf0000, 16), std::vector<uint8_t>(16, 0));
  // Entries 5 and 6 are opened even though there was no table to copy there.
  EXPECT_EQ(shadow(), (std::vector<uint8_t>{0x10, 0x11, 0x11, 0x11, 0x11, 0x33, 0x33, 0x00}));
}

TEST_F(LoadbiosTest, RefusesWhatItCannotUse) {
  start();
  // A null message means that only the error code is compared. Two cases name a good bios.rom with
  // a bad second file; since 0xc0000 is still zero at the end, both files must be checked before
  // the first is copied.
  struct {
    std::vector<std::string> words;
    vesk_err_t err;
    const char *message;
  } cases[] = {
      {{"loadbios"}, VESK_ERR_BAD_ARGUMENT, "No rom image specified"},
      {{"loadbios", "(md)/short.rom"}, VESK_ERR_BAD_ARGUMENT, "Invalid bios dump size"},
      {{"loadbios", "(md)/big.rom"}, VESK_ERR_BAD_ARGUMENT, "Invalid bios dump size"},
      {{"loadbios", "(md)/bios.rom", "(md)/int10bad.bin"},
       VESK_ERR_BAD_ARGUMENT,
       "Invalid int10 dump size"},
      {{"loadbios", "(md)/none.rom"}, VESK_ERR_FILE_NOT_FOUND, nullptr},
      {{"loadbios", "(md)/bios.rom", "(md)/none.bin"}, VESK_ERR_FILE_NOT_FOUND, nullptr},
  };
  // Counted after start, so the machine's own allocations are part of the baseline. The disk cache
  // is emptied before the second count because reading the files fills it.
  size_t blocks = harness::heap_allocated_blocks();
  for (auto &c : cases) {
    vesk_err_t err;
    run(c.words, &err);
    EXPECT_EQ(err, c.err) << c.words.back();
    if (c.message) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    }
    harness::clear_errors();
  }
  vesk_disk_cache_invalidate_all();
  EXPECT_EQ(harness::heap_allocated_blocks(), blocks);
  // Nothing was written anywhere.
  EXPECT_EQ(low(0xc0000, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(peek<uint32_t>(0x40), 0u);
  EXPECT_EQ(peek<uint16_t>(0x40e), 0);
  // The same values as when a ROM is present: a refused command leaves no shadow register open.
  EXPECT_EQ(shadow(), (std::vector<uint8_t>{0x10, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x00}));
}

}  // namespace
