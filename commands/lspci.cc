// lspci: one line per PCI function with its ids and class.
#include <vesk/command.h>
#include <vesk/dl.h>
#include <vesk/misc.h>
#include <vesk/pci.h>

namespace {

// Walks the PCI functions through a callback that reads each one's class register, splits it into
// bytes and looks the class up in a constant table. The lookup goes from the exact pair to the
// class's general entry and then to an empty string, so an unknown device still gets its line with
// the numeric ids. No state is kept between functions; the command handle is the sole variable of
// the module.
struct class_name {
  uint8_t cls;
  uint8_t subclass;
  const char *name;
};

// Subclass 0x80 is the general entry of a class and serves as the fallback in find_name. The last
// row's null name ends the searches; the first row's name is empty but not null, so it does not
// stop them.
constexpr class_name CLASSES[] = {
    {0x00, 0x00, ""},
    {0x01, 0x00, "SCSI Controller"},
    {0x01, 0x01, "IDE Controller"},
    {0x01, 0x02, "Floppy Controller"},
    {0x01, 0x03, "IPI Controller"},
    {0x01, 0x04, "RAID Controller"},
    {0x01, 0x06, "SATA Controller"},
    {0x01, 0x80, "Mass storage Controller"},
    {0x02, 0x00, "Ethernet Controller"},
    {0x02, 0x01, "Token Ring Controller"},
    {0x02, 0x02, "FDDI Controller"},
    {0x02, 0x03, "ATM Controller"},
    {0x02, 0x04, "ISDN Controller"},
    {0x02, 0x80, "Network controller"},
    {0x03, 0x00, "VGA Controller"},
    {0x03, 0x01, "XGA Controller"},
    {0x03, 0x02, "3D Controller"},
    {0x03, 0x80, "Display Controller"},
    {0x04, 0x00, "Multimedia Video Device"},
    {0x04, 0x01, "Multimedia Audio Device"},
    {0x04, 0x02, "Multimedia Telephony Device"},
    {0x04, 0x80, "Multimedia device"},
    {0x05, 0x00, "RAM Controller"},
    {0x05, 0x01, "Flash Memory Controller"},
    {0x05, 0x80, "Memory Controller"},
    {0x06, 0x00, "Host Bridge"},
    {0x06, 0x01, "ISA Bridge"},
    {0x06, 0x02, "EISA Bride"},
    {0x06, 0x03, "MCA Bridge"},
    {0x06, 0x04, "PCI-PCI Bridge"},
    {0x06, 0x05, "PCMCIA Bridge"},
    {0x06, 0x06, "NuBus Bridge"},
    {0x06, 0x07, "CardBus Bridge"},
    {0x06, 0x08, "Raceway Bridge"},
    {0x06, 0x80, "Unknown Bridge"},
    {0x07, 0x80, "Communication controller"},
    {0x08, 0x80, "System hardware"},
    {0x09, 0x00, "Keyboard Controller"},
    {0x09, 0x01, "Digitizer"},
    {0x09, 0x02, "Mouse Controller"},
    {0x09, 0x03, "Scanner Controller"},
    {0x09, 0x04, "Gameport Controller"},
    {0x09, 0x80, "Unknown Input Device"},
    {0x0a, 0x00, "Generic Docking Station"},
    {0x0a, 0x80, "Unknown Docking Station"},
    {0x0b, 0x00, "80386 Processor"},
    {0x0b, 0x01, "80486 Processor"},
    {0x0b, 0x02, "Pentium Processor"},
    {0x0b, 0x10, "Alpha Processor"},
    {0x0b, 0x20, "PowerPC Processor"},
    {0x0b, 0x30, "MIPS Processor"},
    {0x0b, 0x40, "Co-Processor"},
    {0x0b, 0x80, "Unknown Processor"},
    {0x0c, 0x80, "Serial Bus Controller"},
    {0x0d, 0x80, "Wireless Controller"},
    {0x0e, 0x00, "I2O"},
    {0x0f, 0x00, "IrDA Controller"},
    {0x0f, 0x01, "Consumer IR"},
    {0x0f, 0x10, "RF-Controller"},
    {0x0f, 0x80, "Satellite Communication Controller"},
    {0x10, 0x00, "Network Decryption"},
    {0x10, 0x01, "Entertainment Decryption"},
    {0x10, 0x80, "Unknown Decryption Controller"},
    {0x11, 0x00, "Digital IO Module"},
    {0x11, 0x80, "Unknown Data Input System"},
    {0, 0, nullptr},
};
// 65 named rows and the terminator; adding or removing a row means changing this number too.
static_assert(VESK_ARRAY_SIZE(CLASSES) == 66);

// Exact matches are tried over the whole table first, so a general row never hides a specific one.
// Class 0x0c with subclass 0x03 has no row of its own and gets "Serial Bus Controller" from
// 0x0c/0x80; class 0x12 has neither and yields "", which is fit for printing.
const char *find_name(uint8_t cls, uint8_t subclass) {
  for (const class_name *c = CLASSES; c->name; c++)
    if (c->cls == cls && c->subclass == subclass) return c->name;
  for (const class_name *c = CLASSES; c->name; c++)
    if (c->cls == cls && c->subclass == 0x80) return c->name;
  return "";
}

vesk_err_t cmd_lspci(vesk_command *, int, char **) {
  vesk_pci_iterate([](int bus, int device, int function, vesk_pci_id_t id) {
    // The id register holds the vendor in its low half and the device in its high half, so the
    // output reads vendor:device.
    vesk_printf("%02x:%02x.%x %04x:%04x", bus, device, function, id & 0xffff, id >> 16);
    uint32_t cls = vesk_pci_read_register(bus, device, function, VESK_PCI_REG_CLASS);
    // From the top byte down the register holds class, subclass, programming interface and
    // revision. A value of 0x0c033002 gives base 0x0c, sub 0x03 and pi 0x30, printed as "[0c03]
    // Serial Bus Controller [PI 30]"; the revision is dropped.
    uint8_t base = static_cast<uint8_t>(cls >> 24), sub = static_cast<uint8_t>(cls >> 16),
            pi = static_cast<uint8_t>(cls >> 8);
    vesk_printf(" [%04x] %s", base << 8 | sub, find_name(base, sub));
    if (pi) vesk_printf(" [PI %02x]", pi);
    vesk_printf("\n");
    // Zero continues the walk to the next function.
    return 0;
  });
  return VESK_ERR_NONE;
}

vesk_command *cmd;

}  // namespace

VESK_MOD_INIT(lspci) {
  cmd = vesk_register_command("lspci", cmd_lspci, nullptr, "List PCI devices");
}

VESK_MOD_FINI(lspci) { vesk_unregister_command(cmd); }
