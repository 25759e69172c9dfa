// PCI configuration access (module `pci`) against the simulator's
// configuration space: a host bridge that answers for every function
// number, and a display controller.
#include <vesk/dl.h>
#include <vesk/pci.h>

#include <vector>

#include "efi_world.h"
#include "harness.h"
#include "memdisk.h"

namespace {

struct found {
  int bus, device, function;
  uint32_t id;
  bool operator==(const found &o) const {
    return bus == o.bus && device == o.device && function == o.function && id == o.id;
  }
};

TEST(Pci, AddressesAndTheWalk) {
  emu::options o;
  o.display = true;
  efi_world world(o);
  ASSERT_TRUE(memdisk::load_module("pci"));
  auto make = reinterpret_cast<decltype(vesk_pci_make_address) *>(
      vesk_dl_resolve_symbol("vesk_pci_make_address"));
  auto iterate =
      reinterpret_cast<decltype(vesk_pci_iterate) *>(vesk_dl_resolve_symbol("vesk_pci_iterate"));
  ASSERT_TRUE(make && iterate);
  EXPECT_EQ(make(0, 0, 0, 0), 0x80000000u);
  EXPECT_EQ(make(0xff, 31, 7, 63), 0x80fffffcu);
  EXPECT_EQ(make(1, 2, 3, 4), 0x80011310u);

  std::vector<found> seen;
  iterate([&](int b, int d, int f, vesk_pci_id_t id) {
    seen.push_back({b, d, f, id});
    return 0;
  });
  // The bridge answers for all function numbers but is single-function.
  EXPECT_EQ(seen, (std::vector<found>{{0, 0, 0, 0x12378086}, {0, 2, 0, 0x11111234}}));

  seen.clear();
  iterate([&](int b, int d, int f, vesk_pci_id_t id) {
    seen.push_back({b, d, f, id});
    return 1;
  });
  EXPECT_EQ(seen.size(), 1u);
  memdisk::unload_module("pci");
}

}  // namespace
