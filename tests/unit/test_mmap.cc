// The memory map service (module `mmap`): the merged map over scripted and
// crafted firmware maps, registrations made real in the firmware's map,
// and `badram` expanding address/mask pairs into the pages it takes.
#include <string.h>
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/mmap.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "efi_world.h"
#include "harness.h"
#include "memdisk.h"

namespace {

template <typename F>
F *sym(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F *>(p);
}

typedef std::tuple<uint64_t, uint64_t, uint32_t> region;  // start, size, type

// A firmware map of overlapping descriptors, which no simulated map can hold.
std::vector<vesk_efi_memory_descriptor> g_crafted;
vesk_efi_status_t crafted_map(vesk_efi_uintn_t *size, vesk_efi_memory_descriptor *map,
                              vesk_efi_uintn_t *key, vesk_efi_uintn_t *desc_size,
                              uint32_t *version) {
  vesk_efi_uintn_t need = g_crafted.size() * sizeof(vesk_efi_memory_descriptor);
  if (desc_size) *desc_size = sizeof(vesk_efi_memory_descriptor);
  if (version) *version = 1;
  if (*size < need) {
    *size = need;
    return VESK_EFI_BUFFER_TOO_SMALL;
  }
  memcpy(map, g_crafted.data(), need);
  *size = need;
  if (key) *key = 1;
  return VESK_EFI_SUCCESS;
}

class MmapTest : public ::testing::Test {
 protected:
  void start(const emu::options &o) {
    harness::use_capture_terminal();
    harness::clear_errors();
    m_world.reset(new efi_world(o));
    ASSERT_TRUE(m_world->ok());
    memdisk::unload_module("mmap");  // a fresh handle counter
    ASSERT_TRUE(memdisk::load_module("mmap"));
  }
  void TearDown() override {
    memdisk::unload_module("mmap");
    m_world.reset();
    harness::clear_errors();
  }
  std::vector<region> merged() {
    std::vector<region> out;
    sym<decltype(vesk_mmap_iterate)>("vesk_mmap_iterate")([&](uint64_t s, uint64_t n, uint32_t t) {
      out.push_back({s, n, t});
      return 0;
    });
    return out;
  }
  vesk_err_t badram(std::vector<std::string> args) {
    vesk_command *cmd = vesk_command_find("badram");
    EXPECT_NE(cmd, nullptr);
    std::vector<char *> ptrs;
    for (auto &a : args) ptrs.push_back(&a[0]);
    ptrs.push_back(nullptr);
    vesk_errno = VESK_ERR_NONE;
    return cmd->func(cmd, static_cast<int>(args.size()), ptrs.data());
  }
  // Pages the firmware now counts as unusable memory (what badram asks for).
  std::vector<uint64_t> unusable() {
    std::vector<uint64_t> out;
    for (const emu::mem_range &r : emu::memory_map())
      if (r.type == VESK_EFI_UNUSABLE_MEMORY)
        for (uint64_t p = 0; p < r.pages; p++) out.push_back(r.start + p * 4096);
    return out;
  }
  std::unique_ptr<efi_world> m_world;
};

const uint32_t CONV = VESK_EFI_CONVENTIONAL_MEMORY;

TEST_F(MmapTest, MergedMapJoinsOneTypeAndSkipsGaps) {
  emu::options o;
  o.memmap = {{CONV, 0, 0x9f},
              {CONV, 0x100000, 0xf00},
              {VESK_EFI_BOOT_SERVICES_DATA, 0x1000000, 0x100},
              {VESK_EFI_ACPI_RECLAIM_MEMORY, 0x1100000, 0x10},
              {VESK_EFI_RUNTIME_SERVICES_DATA, 0x1110000, 0x10},
              {VESK_EFI_MEMORY_MAPPED_IO, 0x1120000, 0x10}};
  start(o);
  EXPECT_EQ(merged(), (std::vector<region>{{0, 0x9f000, 1},
                                           {0x100000, 0xf00000 + 0x100000, 1},
                                           {0x1100000, 0x10000, 3},
                                           {0x1110000, 0x20000, 2}}));
  EXPECT_EQ(sym<decltype(vesk_mmap_get_lower)>("vesk_mmap_get_lower")(), 0x9f000u);
  EXPECT_EQ(sym<decltype(vesk_mmap_get_upper)>("vesk_mmap_get_upper")(), 0xf00000u + 0x100000u);
  EXPECT_EQ(sym<decltype(vesk_mmap_get_post64)>("vesk_mmap_get_post64")(), 0u);
}

TEST_F(MmapTest, OverlapsResolveByPriority) {
  start(emu::options());
  auto d = [](uint32_t type, uint64_t start, uint64_t pages) {
    vesk_efi_memory_descriptor x = {};
    x.type = type;
    x.physical_start = start;
    x.num_pages = pages;
    return x;
  };
  g_crafted = {d(CONV, 0x0, 0x100), d(VESK_EFI_ACPI_RECLAIM_MEMORY, 0x80000, 0x10),
               d(VESK_EFI_ACPI_MEMORY_NVS, 0x200000, 0x100),
               d(VESK_EFI_RESERVED_MEMORY_TYPE, 0x250000, 0x100)};
  m_world->bs()->get_memory_map = crafted_map;
  EXPECT_EQ(merged(), (std::vector<region>{{0, 0x80000, 1},
                                           {0x80000, 0x10000, 3},
                                           {0x90000, 0x70000, 1},
                                           {0x200000, 0x50000, 4},
                                           {0x250000, 0x100000, 2}}));
  // The same without the heap, in a caller's buffer; too small a buffer fails.
  std::vector<uint8_t> work(4096);
  std::vector<region> in;
  auto iterate_in = sym<decltype(vesk_mmap_iterate_in)>("vesk_mmap_iterate_in");
  EXPECT_EQ(iterate_in(work.data(), 4096,
                       [&](uint64_t s, uint64_t n, uint32_t t) {
                         in.push_back({s, n, t});
                         return 0;
                       }),
            VESK_ERR_NONE);
  EXPECT_EQ(in, merged());
  EXPECT_EQ(iterate_in(work.data(), 100, [](uint64_t, uint64_t, uint32_t) { return 0; }),
            VESK_ERR_OUT_OF_MEMORY);
  // A hook that stops the walk is not called again.
  int calls = 0;
  sym<decltype(vesk_mmap_iterate)>("vesk_mmap_iterate")(
      [&](uint64_t, uint64_t, uint32_t) { return ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST_F(MmapTest, RegistrationsAndHandles) {
  start(emu::options());
  auto reg = sym<decltype(vesk_mmap_register)>("vesk_mmap_register");
  auto unreg = sym<decltype(vesk_mmap_unregister)>("vesk_mmap_unregister");
  EXPECT_EQ(reg(0x200100, 0x100, VESK_MACHINE_MEMORY_ACPI), 1);  // widened to the page
  EXPECT_EQ(reg(0x300000, 0x2000, VESK_MACHINE_MEMORY_BADRAM), 2);
  EXPECT_EQ(reg(0x400000, 0x1000, VESK_MACHINE_MEMORY_NVS), 3);
  EXPECT_EQ(reg(0x9f000, 0x1000, VESK_MACHINE_MEMORY_BADRAM), 0);  // reserved by the firmware
  bool acpi = false;
  for (const emu::mem_range &r : emu::memory_map())
    if (r.start == 0x200000 && r.pages == 1 && r.type == VESK_EFI_ACPI_RECLAIM_MEMORY) acpi = true;
  EXPECT_TRUE(acpi);
  EXPECT_EQ(unusable(), (std::vector<uint64_t>{0x300000, 0x301000}));
  EXPECT_EQ(unreg(2), VESK_ERR_NONE);
  EXPECT_TRUE(unusable().empty());
  EXPECT_EQ(reg(0x300000, 0x1000, VESK_MACHINE_MEMORY_BADRAM), 4);
  EXPECT_EQ(unreg(2), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "handle 2 not found");
}

TEST_F(MmapTest, BadramExpandsAddressAndMask) {
  start(emu::options());
  EXPECT_EQ(badram({}), VESK_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(vesk_errmsg, "badram string required");

  // A 32-bit mask: the page at 0x1234000 (its copies every 4 GiB lie above
  // any memory here).
  EXPECT_EQ(badram({"0x1234000,0xfffff000"}), VESK_ERR_NONE);
  EXPECT_EQ(unusable(), (std::vector<uint64_t>{0x1234000}));

  // All bits: exactly one page. Two free bits (14, 15): four pages.
  EXPECT_EQ(badram({"0x2345000,0xfffffffffffff000,0x5000000,0xffffffffffff3000"}), VESK_ERR_NONE);
  EXPECT_EQ(unusable(), (std::vector<uint64_t>{0x1234000, 0x2345000, 0x5000000, 0x5004000,
                                               0x5008000, 0x500c000}));

  // The low 10 bits of a mask do not count; ranges then are 1 KiB, and their page is taken.
  EXPECT_EQ(badram({"0x6000400,0xffffffffffffffff"}), VESK_ERR_NONE);
  EXPECT_NE(std::find(unusable().begin(), unusable().end(), 0x6000000u), unusable().end());

  // A mask with no bit left would mean all memory: refused, and it ends.
  EXPECT_EQ(badram({"0x0,0x3ff"}), VESK_ERR_BAD_ARGUMENT);
  // Overflowing numbers stop the command instead of looping on them.
  EXPECT_EQ(badram({"0x1ffffffffffffffff,0xfffff000"}), VESK_ERR_OUT_OF_RANGE);
  // Junk after the pairs ends the list quietly.
  EXPECT_EQ(badram({"0x7000000,0xfffffffffffff000,zz"}), VESK_ERR_NONE);
  EXPECT_NE(std::find(unusable().begin(), unusable().end(), 0x7000000u), unusable().end());
}

// Bad ranges the firmware refuses (above the 4 GiB it can address here, or
// in memory it holds itself) are still taken out of the merged map, with
// and without the heap: the e820 table is built from it.
TEST_F(MmapTest, BadramRangesTheFirmwareRefusesStayOutOfTheMap) {
  emu::options o;
  o.memmap = {{CONV, 0x100000, 0x7f00},
              {VESK_EFI_BOOT_SERVICES_DATA, 0x8000000, 0x100},
              {CONV, 0x100000000, 0x300000}};
  start(o);
  // Every 4 GiB: 0x1234000 (taken by the firmware) and three copies above.
  EXPECT_EQ(badram({"0x1234000,0xfffff000"}), VESK_ERR_NONE);
  EXPECT_EQ(unusable(), (std::vector<uint64_t>{0x1234000}));
  // 0x8010000 lies in the firmware's own data: refused, kept all the same.
  EXPECT_EQ(badram({"0x8010000,0xfffffffffffff000"}), VESK_ERR_NONE);
  const std::vector<region> want = {
      {0x100000, 0x1134000, 1},       {0x1234000, 0x1000, 2},
      {0x1235000, 0x6ddb000, 1},      {0x8010000, 0x1000, 2},
      {0x8011000, 0xef000, 1},        {0x100000000, 0x1234000, 1},
      {0x101234000, 0x1000, 2},       {0x101235000, 0x201234000 - 0x101235000, 1},
      {0x201234000, 0x1000, 2},       {0x201235000, 0x301234000 - 0x201235000, 1},
      {0x301234000, 0x1000, 2},       {0x301235000, 0x400000000 - 0x301235000, 1},
  };
  EXPECT_EQ(merged(), want);
  std::vector<uint8_t> work(8192);
  std::vector<region> in;
  auto iterate_in = sym<decltype(vesk_mmap_iterate_in)>("vesk_mmap_iterate_in");
  auto work_size = sym<decltype(vesk_mmap_work_size)>("vesk_mmap_work_size");
  EXPECT_LE(work_size(8 * sizeof(vesk_efi_memory_descriptor)), work.size());
  EXPECT_EQ(iterate_in(work.data(), work.size(),
                       [&](uint64_t s, uint64_t n, uint32_t t) {
                         in.push_back({s, n, t});
                         return 0;
                       }),
            VESK_ERR_NONE);
  EXPECT_EQ(in, want);
}

}  // namespace
