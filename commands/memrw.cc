// read_byte/word/dword ADDR and write_byte/word/dword ADDR VALUE: raw
// memory access at the address the user names, unchecked.
#include <vesk/command.h>
#include <vesk/cpu.h>
#include <vesk/dl.h>
#include <vesk/misc.h>

namespace {

// The width a command name selects with the letter at INDEX.
unsigned width_of(const char *name, unsigned index) {
  // Guards the index below: a name too short to have that letter counts as byte wide.
  if (vesk_strlen(name) <= index) return 1;
  // Index 5 follows "read_" and index 6 follows "write_", so "read_dword" gives 4, "write_word"
  // gives 2 and a 'b' falls through to 1.
  return name[index] == 'd' ? 4 : name[index] == 'w' ? 2 : 1;
}

// Serves the three read commands; the name it was registered under is what tells them apart, so
// renaming a command can change its width.
vesk_err_t cmd_read(vesk_command *cmd, int argc, char **argv) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "Invalid number of arguments");
  vesk_addr_t addr = vesk_strtoul(argv[0], nullptr, 0);
  // volatile keeps the compiler from dropping the access, which matters when the address belongs
  // to a device register.
  volatile void *p = vesk_phys_ptr(addr);
  // Narrower reads are widened with zeros, so a byte 0xff prints as 0xff and not as a negative
  // number.
  uint32_t value;
  switch (width_of(cmd->name, 5)) {
    case 4:
      value = *static_cast<volatile uint32_t *>(p);
      break;
    case 2:
      value = *static_cast<volatile uint16_t *>(p);
      break;
    default:
      value = *static_cast<volatile uint8_t *>(p);
  }
  vesk_printf("0x%x\n", value);
  return VESK_ERR_NONE;
}

vesk_err_t cmd_write(vesk_command *cmd, int argc, char **argv) {
  if (argc != 2) return vesk_error(VESK_ERR_BAD_ARGUMENT, "Invalid number of arguments");
  vesk_addr_t addr = vesk_strtoul(argv[0], nullptr, 0);
  // Parsed at full width and cut down by the casts below: write_byte with 0x1234 stores 0x34.
  uint32_t value = vesk_strtoul(argv[1], nullptr, 0);
  volatile void *p = vesk_phys_ptr(addr);
  switch (width_of(cmd->name, 6)) {
    case 4:
      *static_cast<volatile uint32_t *>(p) = value;
      break;
    case 2:
      *static_cast<volatile uint16_t *>(p) = static_cast<uint16_t>(value);
      break;
    default:
      *static_cast<volatile uint8_t *>(p) = static_cast<uint8_t>(value);
  }
  return VESK_ERR_NONE;
}

// One row per command name; several rows share a handler.
struct registration {
  const char *name;
  vesk_command_func_t func;
  const char *summary;
  const char *description;
};

constexpr registration COMMANDS[] = {
    {"read_byte", cmd_read, "read_byte ADDR", "read byte."},
    {"read_word", cmd_read, "read_word ADDR", "read word."},
    {"read_dword", cmd_read, "read_dword ADDR", "read dword."},
    {"write_byte", cmd_write, "write_byte ADDR VALUE", "write byte."},
    {"write_word", cmd_write, "write_word ADDR VALUE", "write word."},
    {"write_dword", cmd_write, "write_dword ADDR VALUE", "write dword."},
};

// Parallel to COMMANDS: slot i holds the handle of row i.
vesk_command *cmds[VESK_ARRAY_SIZE(COMMANDS)];

}  // namespace

VESK_MOD_INIT(memrw) {
  for (unsigned i = 0; i < VESK_ARRAY_SIZE(COMMANDS); i++)
    cmds[i] = vesk_register_command(COMMANDS[i].name, COMMANDS[i].func, COMMANDS[i].summary,
                                    COMMANDS[i].description);
}

VESK_MOD_FINI(memrw) {
  // Slots left null by a registration that gave no command are skipped.
  for (vesk_command *c : cmds)
    if (c) vesk_unregister_command(c);
}
