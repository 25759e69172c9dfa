// Path lookup and block-mapped reads shared by filesystem drivers.
#pragma once

#include <vesk/fs.h>

// A driver's own record for one directory entry; opaque here. Nodes are
// heap blocks that the path helper frees with vesk_free.
struct vesk_fshelp_node;

enum vesk_fshelp_filetype {
  VESK_FSHELP_TYPE_UNKNOWN = 0,
  VESK_FSHELP_TYPE_REGULAR = 1,
  VESK_FSHELP_TYPE_DIRECTORY = 2,
  VESK_FSHELP_TYPE_SYMLINK = 3,
};
// Or-ed into a type code: compare this entry's name ignoring case.
#define VESK_FSHELP_FLAG_CASE_INSENSITIVE 0x100

namespace vesk {
// The type code of a POSIX file mode: regular, directory, link, else unknown.
constexpr int fshelp_type_of_mode(uint32_t mode) {
  switch (mode & 0xf000) {
    case 0x8000:
      return VESK_FSHELP_TYPE_REGULAR;
    case 0x4000:
      return VESK_FSHELP_TYPE_DIRECTORY;
    case 0xa000:
      return VESK_FSHELP_TYPE_SYMLINK;
    default:
      return VESK_FSHELP_TYPE_UNKNOWN;
  }
}
}  // namespace vesk

// Receives each entry; owns NODE from then on. Non-zero stops the listing.
typedef vesk::function_ref<int(const char *name, int filetype, vesk_fshelp_node *node)>
    vesk_fshelp_dir_hook_t;
// Lists DIR; non-zero when a hook stopped it, 0 at the end (error set on failure).
typedef vesk::function_ref<int(vesk_fshelp_node *dir, vesk_fshelp_dir_hook_t hook)>
    vesk_fshelp_iterate_dir_t;
// A fresh NUL-terminated link target, or null with the error set.
typedef vesk::function_ref<char *(vesk_fshelp_node *node)> vesk_fshelp_read_symlink_t;
// The disk block holding file block BLOCK; 0 is a hole. Errors via vesk_errno.
typedef vesk::function_ref<vesk_disk_addr_t(vesk_fshelp_node *node, vesk_disk_addr_t block)>
    vesk_fshelp_get_block_t;

// Looks PATH up from ROOT; *FOUND belongs to the caller unless it is ROOT.
VESK_EXPORT VESK_NODISCARD vesk_err_t vesk_fshelp_find_file(const char *path,
                                                            vesk_fshelp_node *root,
                                                            vesk_fshelp_node **found,
                                                            vesk_fshelp_iterate_dir_t iterate_dir,
                                                            vesk_fshelp_read_symlink_t read_symlink,
                                                            int expected_type);

// Reads LEN bytes at POS of a file stored in blocks of 512 << LOG2BLOCKSIZE.
VESK_EXPORT vesk_ssize_t vesk_fshelp_read_file(vesk_disk *disk, vesk_fshelp_node *node,
                                               vesk_disk_read_hook_t read_hook, vesk_off_t pos,
                                               vesk_size_t len, char *buf,
                                               vesk_fshelp_get_block_t get_block,
                                               vesk_off_t filesize, int log2blocksize);

// log2 of a power-of-two block size in bytes.
VESK_EXPORT VESK_NODISCARD vesk_err_t vesk_fshelp_log2blksize(uint32_t blksize, int *pow);

namespace vesk {
// The `dir' operation of a driver on the path helper, once mounted: looks
// PATH up from ROOT as a directory and tells HOOK each entry, handing every
// node to FREE_NODE (the root excepted).
template <typename FreeNode>
vesk_err_t fshelp_list(const char *path, vesk_fshelp_node *root,
                       vesk_fshelp_iterate_dir_t iterate_dir,
                       vesk_fshelp_read_symlink_t read_symlink, FreeNode free_node,
                       vesk_fs_dir_hook_t hook) {
  vesk_fshelp_node *dir = nullptr;
  if (vesk_fshelp_find_file(path, root, &dir, iterate_dir, read_symlink,
                            VESK_FSHELP_TYPE_DIRECTORY))
    return vesk_errno;
  iterate_dir(dir, [&](const char *name, int type, vesk_fshelp_node *node) -> int {
    vesk_dirhook_info info;
    __builtin_memset(&info, 0, sizeof(info));
    info.dir = (type & ~VESK_FSHELP_FLAG_CASE_INSENSITIVE) == VESK_FSHELP_TYPE_DIRECTORY;
    info.case_insensitive = (type & VESK_FSHELP_FLAG_CASE_INSENSITIVE) != 0;
    free_node(node);
    return hook(name, &info);
  });
  if (dir != root) free_node(dir);
  return vesk_errno;
}
}  // namespace vesk
