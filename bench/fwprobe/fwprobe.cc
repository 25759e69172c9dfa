// Benchmark probe, loaded by bench/ovmf-read on real firmware: what the
// firmware itself achieves, and how long a vesk command takes, measured
// with the same clock in the same machine.
//
//   fwprobe_read DISK MIB KIB [spread]
//                               read MIB MiB of DISK through the firmware's
//                               Disk I/O in requests of KIB KiB, into one
//                               buffer of KIB KiB, or with "spread" each
//                               request to its own place in MIB MiB of pages
//                               (as a file read into memory lands)
//   fwprobe_loadimage FILE      the firmware's LoadImage of FILE by its
//                               device path (then UnloadImage)
//   fwprobe_time COMMAND ARG... run a command and print how long it took
#include <vesk/command.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/efi/efi.h>
#include <vesk/kernel.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

#include "../../loader/efi/file_path.h"

namespace {

// Each command checks its arguments, samples vesk_get_time_ms just before and after the operation
// it measures, and prints through report() only on success. The two firmware probes use the
// loader's disk layer only to turn a disk name into a firmware handle; they then close the disk
// and call the firmware directly, so the loader's own read path stays out of the measured time.
// The init hook keeps the registered commands in cmds for the exit hook to remove.
vesk_efi_guid_t disk_io_guid = VESK_EFI_DISK_IO_GUID;
vesk_efi_guid_t block_io_guid = VESK_EFI_BLOCK_IO_GUID;

vesk_efi_boot_services *boot_services() { return vesk_efi_system_table->boot_services; }

// BYTES is 0 where the caller has no count to give, so those lines read "0 bytes in N ms".
void report(const char *what, uint64_t bytes, uint64_t ms) {
  vesk_printf("fwprobe: %s: %llu bytes in %llu ms\n", what, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(ms));
}

vesk_err_t cmd_read(vesk_command *, int argc, char **argv) {
  if (argc != 3 && !(argc == 4 && vesk_strcmp(argv[3], "spread") == 0))
    return vesk_error(VESK_ERR_BAD_ARGUMENT, "usage: fwprobe_read DISK MIB KIB [spread]");
  const bool spread = argc == 4;
  const uint64_t total = vesk_strtoull(argv[1], nullptr, 0) << 20;
  const vesk_size_t chunk = static_cast<vesk_size_t>(vesk_strtoul(argv[2], nullptr, 0)) << 10;
  // A zero chunk would never advance the read loop. The cap is 1 GiB: MIB 1024 passes, 1025 is
  // refused.
  if (!total || !chunk || total > 0x40000000) return vesk_error(VESK_ERR_BAD_ARGUMENT, "bad sizes");
  vesk_disk *disk = vesk_disk_open(argv[0]);
  if (!disk) return vesk_errno;
  // The handle is the firmware's, not the disk object's, so it stays usable after the close below.
  vesk_efi_handle_t handle = vesk_efidisk_get_device_handle(disk);
  vesk_disk_close(disk);
  if (!handle) return vesk_error(VESK_ERR_BAD_DEVICE, "not a firmware disk");
  auto *dio = static_cast<vesk_efi_disk_io *>(
      vesk_efi_open_protocol(handle, &disk_io_guid, VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  // Block I/O is opened only for its media ID, which each Disk I/O read must pass; the reads
  // themselves take byte offsets.
  auto *bio = static_cast<vesk_efi_block_io *>(
      vesk_efi_open_protocol(handle, &block_io_guid, VESK_EFI_OPEN_PROTOCOL_GET_PROTOCOL));
  if (!dio || !bio) return vesk_error(VESK_ERR_BAD_DEVICE, "no Disk I/O protocol");

  const uint64_t bytes = spread ? total : chunk;
  // Rounded up to whole 4 KiB pages: a 1 KiB buffer gives (1024 + 4095) >> 12 = 1.
  const vesk_efi_uintn_t pages = static_cast<vesk_efi_uintn_t>((bytes + 4095) >> 12);
  vesk_efi_physical_address_t addr = 0;
  if (boot_services()->allocate_pages(VESK_EFI_ALLOCATE_ANY_PAGES, VESK_EFI_LOADER_DATA, pages,
                                      &addr) != VESK_EFI_SUCCESS)
    return vesk_error(VESK_ERR_OUT_OF_MEMORY, "no pages for the buffer");
  char *buf = reinterpret_cast<char *>(static_cast<uintptr_t>(addr));
  // The clock starts after the allocation and stops before the pages are freed, so neither is
  // counted.
  const uint64_t start = vesk_get_time_ms();
  uint64_t done = 0;
  while (done < total) {
    char *to = spread ? buf + done : buf;
    // On failure DONE keeps the offset of the request that failed, which the error message prints.
    if (dio->read(dio, bio->media->media_id, done, chunk, to) != VESK_EFI_SUCCESS) break;
    done += chunk;
  }
  const uint64_t ms = vesk_get_time_ms() - start;
  // Freed before the result is checked, so a failed read releases the pages too.
  boot_services()->free_pages(addr, pages);
  if (done < total) return vesk_error(VESK_ERR_READ_ERROR, "read failed at %llu",
                                      static_cast<unsigned long long>(done));
  report("read", done, ms);
  return VESK_ERR_NONE;
}

vesk_err_t cmd_loadimage(vesk_command *, int argc, char **argv) {
  if (argc != 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "usage: fwprobe_loadimage FILE");
  const char *close = argv[0][0] == '(' ? vesk_strchr(argv[0], ')') : nullptr;
  if (!close) return vesk_error(VESK_ERR_BAD_FILENAME, "a (device)path is needed");
  // For "(hd0,1)/a.efi" the ')' is at index 6, so 6 - 1 = 5 characters are copied: "hd0,1".
  char *name = vesk_strndup(argv[0] + 1, static_cast<vesk_size_t>(close - argv[0] - 1));
  if (!name) return vesk_errno;
  vesk_disk *disk = vesk_disk_open(name);
  vesk_free(name);
  if (!disk) return vesk_errno;
  vesk_efi_handle_t device = vesk_efidisk_get_device_handle(disk);
  vesk_disk_close(disk);
  vesk_efi_device_path_t *root = device ? vesk_efi_get_device_path(device) : nullptr;
  if (!root) return vesk_error(VESK_ERR_BAD_DEVICE, "no device path");
  vesk_efi_device_path_t *path = make_file_path(root, argv[0]);
  if (!path) return vesk_errno;
  vesk_efi_handle_t image = nullptr;
  const uint64_t start = vesk_get_time_ms();
  // With no source buffer the firmware fetches the file itself through PATH, so the time includes
  // reading it. The image is never started.
  vesk_efi_status_t status =
      boot_services()->load_image(0, vesk_efi_image_handle, path, nullptr, 0, &image);
  const uint64_t ms = vesk_get_time_ms() - start;
  vesk_free(path);
  if (status != VESK_EFI_SUCCESS)
    return vesk_error(VESK_ERR_BAD_OS, "LoadImage failed: 0x%lx", static_cast<unsigned long>(status));
  boot_services()->unload_image(image);
  report("loadimage", 0, ms);
  return VESK_ERR_NONE;
}

vesk_err_t cmd_time(vesk_command *, int argc, char **argv) {
  if (argc < 1) return vesk_error(VESK_ERR_BAD_ARGUMENT, "usage: fwprobe_time COMMAND ...");
  vesk_command *cmd = vesk_command_find(argv[0]);
  if (!cmd) return vesk_error(VESK_ERR_UNKNOWN_COMMAND, "unknown command `%s'", argv[0]);
  const uint64_t start = vesk_get_time_ms();
  // The name is dropped from the arguments: "fwprobe_time ls (hd0,1)" calls ls with argc 1 and
  // "(hd0,1)" as argv[0].
  vesk_err_t err = cmd->func(cmd, argc - 1, argv + 1);
  const uint64_t ms = vesk_get_time_ms() - start;
  // A command that fails prints no time; its error is returned unchanged.
  if (err == VESK_ERR_NONE) report(argv[0], 0, ms);
  return err;
}

vesk_command *cmds[3];

}  // namespace

VESK_MOD_INIT(fwprobe) {
  cmds[0] = vesk_register_command("fwprobe_read", cmd_read, "DISK MIB KIB", "Firmware read rate.");
  cmds[1] = vesk_register_command("fwprobe_loadimage", cmd_loadimage, "FILE",
                                  "Time of the firmware's LoadImage.");
  cmds[2] = vesk_register_command("fwprobe_time", cmd_time, "COMMAND ...", "Time a command.");
}

VESK_MOD_FINI(fwprobe) {
  // Slots start out null, and a null one is skipped.
  for (vesk_command *c : cmds)
    if (c) vesk_unregister_command(c);
}
