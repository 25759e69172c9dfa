// The NTFS driver's hand-over to a decompression module: a cursor over an
// attribute's runs and the decompressor slot.
#pragma once

#include <vesk/fshelp.h>

// Where a walk over the runs of a non-resident attribute stands: the run in
// hand covers the virtual clusters [curr_vcn, next_vcn) and starts at the
// logical cluster curr_lcn, unless it is sparse. The other fields belong to
// the driver.
struct vesk_ntfs_rlst {
  uint64_t curr_vcn;
  uint64_t next_vcn;
  uint64_t curr_lcn;
  int sparse;
  // The driver's part: the attribute piece whose mapping pairs are walked,
  // the position in them, and the attribute walk that finds further pieces.
  const uint8_t *attr;
  uint32_t pos;
  uint32_t end;
  uint64_t piece_end;
  uint64_t last_lcn;
  uint64_t total_clusters;
  void *chain;
};

// Moves CTX to the next run, into the next piece of a split attribute when
// this one's runs end.
VESK_EXPORT VESK_NODISCARD vesk_err_t vesk_ntfs_read_run_list(vesk_ntfs_rlst *ctx);

// Reads LEN bytes at OFS of FILE's compressed data into DEST; CTX walks the
// data's runs and VCN is the first cluster of the compression unit that
// holds OFS.
typedef vesk_err_t (*vesk_ntfs_decompress_t)(vesk_fshelp_node *file, char *dest, vesk_off_t ofs,
                                             vesk_size_t len, vesk_ntfs_rlst *ctx,
                                             vesk_disk_addr_t vcn);
// Empty unless a decompression module is loaded: compressed files are refused.
VESK_EXPORT vesk_ntfs_decompress_t vesk_ntfs_decompress;
