// The SCSI disk framework (module `scsi`): a disk driver that speaks SCSI
// block commands to devices of the transports that register with it (USB
// mass storage, say). Disks are named after the transport: "usb0" for LUN
// 0 of bus 0, "usb0l2" for its LUN 2.
#pragma once

#include <vesk/cpp/function_ref.h>
#include <vesk/err.h>

// Operation codes of the commands the driver sends.
enum : uint8_t {
  VESK_SCSI_CMD_TEST_UNIT_READY = 0x00,
  VESK_SCSI_CMD_INQUIRY = 0x12,
  VESK_SCSI_CMD_READ_CAPACITY10 = 0x25,
  VESK_SCSI_CMD_READ10 = 0x28,
  VESK_SCSI_CMD_WRITE10 = 0x2a,
  VESK_SCSI_CMD_READ16 = 0x88,
  VESK_SCSI_CMD_WRITE16 = 0x8a,
  VESK_SCSI_CMD_SERVICE_ACTION_IN16 = 0x9e,  // READ CAPACITY (16) with action 0x10
};
#define VESK_SCSI_READ_CAPACITY16_ACTION 0x10

// Peripheral device types (byte 0 of the INQUIRY data, low 5 bits).
#define VESK_SCSI_DEVTYPE_DIRECT 0x00
#define VESK_SCSI_DEVTYPE_CDROM 0x05

struct vesk_scsi_dev;

// An open logical unit.
struct vesk_scsi {
  vesk_scsi_dev *dev;
  int bus;
  unsigned lun;
  uint8_t devtype;
  int removable;
  uint64_t last_block;
  uint32_t block_size;  // bytes
  void *data;           // the transport's
};

typedef vesk::function_ref<int(int bus, unsigned luns)> vesk_scsi_dev_iterate_hook_t;

// A transport.
struct vesk_scsi_dev {
  const char *name;  // the prefix of its disks' names
  // Calls HOOK with every bus number and the count of its logical units.
  int (*iterate)(vesk_scsi_dev_iterate_hook_t hook);
  // Opens BUS; VESK_ERR_UNKNOWN_DEVICE when there is no such bus.
  vesk_err_t (*open)(int bus, vesk_scsi *scsi);
  void (*close)(vesk_scsi *scsi);
  // Sends the command CMD (CMDSIZE bytes) to SCSI->lun and takes SIZE
  // bytes of data from the device into BUF, or gives them from BUF.
  vesk_err_t (*read)(vesk_scsi *scsi, vesk_size_t cmdsize, const uint8_t *cmd, vesk_size_t size,
                     void *buf);
  vesk_err_t (*write)(vesk_scsi *scsi, vesk_size_t cmdsize, const uint8_t *cmd, vesk_size_t size,
                      const void *buf);
  vesk_scsi_dev *next;
};

// Puts DEV at the head of the transport list.
VESK_EXPORT void vesk_scsi_dev_register(vesk_scsi_dev *dev);
// Unlinks DEV; nothing when it is not registered.
VESK_EXPORT void vesk_scsi_dev_unregister(vesk_scsi_dev *dev);
