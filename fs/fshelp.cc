// Path lookup through directories and symbolic links, and reads of files
// kept in fixed-size blocks, for the filesystem drivers that want them.
#include <vesk/dl.h>
#include <vesk/fshelp.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

// A lookup follows at most this many links, nested ones included.
constexpr int MAX_SYMLINK_DEPTH = 8;

struct lookup {
  vesk_fshelp_node *root;
  vesk_fshelp_iterate_dir_t iterate_dir;
  vesk_fshelp_read_symlink_t read_symlink;
  int symlinks;
};

bool name_matches(const char *entry, const char *wanted, int filetype) {
  if (filetype & VESK_FSHELP_FLAG_CASE_INSENSITIVE)
    return vesk_strncasecmp(entry, wanted, 0x7fffffff) == 0;
  return vesk_strcmp(entry, wanted) == 0;
}

// Walks PATH from START. The walk frees every node it acquired except its
// result; it never frees the lookup's root or START.
vesk_err_t walk(lookup &lk, const char *path, vesk_fshelp_node *start, vesk_fshelp_node **out,
                int *out_type) {
  auto release = [&](vesk_fshelp_node *n) {
    if (n != lk.root && n != start) vesk_free(n);
  };

  char *copy = vesk_strdup(path);
  if (!copy) return vesk_errno;
  char *name = copy;
  while (*name == '/') name++;
  if (!*name) {
    vesk_free(copy);
    // Every walk starts at a directory: the root or the one holding a link.
    *out = start;
    *out_type = VESK_FSHELP_TYPE_DIRECTORY;
    return VESK_ERR_NONE;
  }

  vesk_fshelp_node *cur = start;
  vesk_fshelp_node *prev = start;
  int cur_type = VESK_FSHELP_TYPE_DIRECTORY;
  for (;;) {
    char *rest = vesk_strchr(name, '/');
    if (rest)
      while (*rest == '/') *rest++ = '\0';

    if (cur_type != VESK_FSHELP_TYPE_DIRECTORY) {
      release(cur);
      vesk_free(copy);
      return vesk_error(VESK_ERR_BAD_FILE_TYPE, "not a directory");
    }

    bool found = false;
    int found_type = VESK_FSHELP_TYPE_UNKNOWN;
    vesk_fshelp_node *dir = cur;
    lk.iterate_dir(dir, [&](const char *ename, int etype, vesk_fshelp_node *enode) -> int {
      int type = etype & ~VESK_FSHELP_FLAG_CASE_INSENSITIVE;
      if (type == VESK_FSHELP_TYPE_UNKNOWN || !name_matches(ename, name, etype)) {
        vesk_free(enode);
        return 0;
      }
      found = true;
      found_type = type;
      prev = cur;
      cur = enode;
      return 1;
    });
    if (!found) {
      release(cur);
      vesk_free(copy);
      if (vesk_errno) return vesk_errno;
      return vesk_error(VESK_ERR_FILE_NOT_FOUND, "file not found");
    }
    cur_type = found_type;

    if (cur_type == VESK_FSHELP_TYPE_SYMLINK) {
      if (++lk.symlinks >= MAX_SYMLINK_DEPTH) {
        release(cur);
        release(prev);
        vesk_free(copy);
        return vesk_error(VESK_ERR_SYMLINK_LOOP, "too deep nesting of symlinks");
      }
      char *target = lk.read_symlink(cur);
      release(cur);
      if (!target) {
        release(prev);
        vesk_free(copy);
        if (!vesk_errno) vesk_error(VESK_ERR_BAD_FS, "cannot read symlink");
        return vesk_errno;
      }
      if (target[0] == '/') {
        release(prev);
        prev = lk.root;
      }
      vesk_err_t err = walk(lk, target, prev, &cur, &cur_type);
      vesk_free(target);
      if (err) {
        release(prev);
        vesk_free(copy);
        return err;
      }
    }

    // A link to "." resolves to the directory that held it: keep it then.
    if (prev != cur) release(prev);

    if (!rest || !*rest) {
      vesk_free(copy);
      *out = cur;
      *out_type = cur_type;
      return VESK_ERR_NONE;
    }
    name = rest;
  }
}

}  // namespace

vesk_err_t vesk_fshelp_find_file(const char *path, vesk_fshelp_node *root, vesk_fshelp_node **found,
                                 vesk_fshelp_iterate_dir_t iterate_dir,
                                 vesk_fshelp_read_symlink_t read_symlink, int expected_type) {
  if (!path || path[0] != '/') return vesk_error(VESK_ERR_BAD_FILENAME, "bad filename");

  lookup lk{root, iterate_dir, read_symlink, 0};
  int type = VESK_FSHELP_TYPE_DIRECTORY;
  vesk_fshelp_node *node = nullptr;
  vesk_err_t err = walk(lk, path, root, &node, &type);
  if (err) return err;

  const char *bad = nullptr;
  if (expected_type == VESK_FSHELP_TYPE_REGULAR && type != VESK_FSHELP_TYPE_REGULAR)
    bad = "not a regular file";
  else if (expected_type == VESK_FSHELP_TYPE_DIRECTORY && type != VESK_FSHELP_TYPE_DIRECTORY)
    bad = "not a directory";
  if (bad) {
    if (node != root) vesk_free(node);
    return vesk_error(VESK_ERR_BAD_FILE_TYPE, "%s", bad);
  }
  *found = node;
  return VESK_ERR_NONE;
}

vesk_ssize_t vesk_fshelp_read_file(vesk_disk *disk, vesk_fshelp_node *node,
                                   vesk_disk_read_hook_t read_hook, vesk_off_t pos, vesk_size_t len,
                                   char *buf, vesk_fshelp_get_block_t get_block,
                                   vesk_off_t filesize, int log2blocksize) {
  if (pos >= filesize) return 0;
  if (pos + len > filesize) len = static_cast<vesk_size_t>(filesize - pos);
  if (len == 0) return 0;

  const int shift = log2blocksize + VESK_DISK_SECTOR_BITS;
  const uint32_t blocksize = 1u << shift;
  const vesk_off_t end = pos + len;
  const vesk_off_t blockcnt = (end + blocksize - 1) >> shift;
  const vesk_off_t first = pos >> shift;

  // Blocks that follow each other on disk are read as one request, so the
  // disk layer can hand long runs to the firmware whole.
  vesk_disk_addr_t run_start = 0;  // first block of the pending run; 0: none
  vesk_off_t run_blocks = 0;
  uint32_t run_skip = 0;
  vesk_size_t run_bytes = 0;
  char *run_buf = nullptr;
  auto flush = [&]() -> bool {
    if (!run_blocks) return true;
    disk->read_hook = read_hook;
    vesk_err_t err = vesk_disk_read(disk, run_start << log2blocksize, run_skip, run_bytes, run_buf);
    disk->read_hook = nullptr;
    run_blocks = 0;
    return err == VESK_ERR_NONE;
  };

  for (vesk_off_t i = first; i < blockcnt; i++) {
    vesk_disk_addr_t blk = get_block(node, i);
    if (vesk_errno) {
      // What came before the failing block is read first, as block by block
      // would; a failure there is the one to report.
      if (run_blocks) {
        vesk_err_t code = vesk_errno;
        char msg[VESK_MAX_ERRMSG];
        vesk_memcpy(msg, vesk_errmsg, sizeof msg);
        vesk_errno = VESK_ERR_NONE;
        if (flush()) {
          vesk_errno = code;
          vesk_memcpy(vesk_errmsg, msg, sizeof msg);
        }
      }
      return -1;
    }

    uint32_t blockend = blocksize;
    if (i == blockcnt - 1) {
      blockend = static_cast<uint32_t>(end & (blocksize - 1));
      if (blockend == 0) blockend = blocksize;
    }
    uint32_t skip = 0;
    if (i == first) {
      skip = static_cast<uint32_t>(pos & (blocksize - 1));
      blockend -= skip;
    }

    if (blk && run_blocks && blk == run_start + static_cast<vesk_disk_addr_t>(run_blocks)) {
      run_blocks++;
      run_bytes += blockend;
    } else {
      if (!flush()) return -1;
      if (blk) {
        run_start = blk;
        run_blocks = 1;
        run_skip = skip;
        run_bytes = blockend;
        run_buf = buf;
      } else {
        vesk_memset(buf, 0, blockend);
      }
    }
    buf += blocksize - skip;
  }
  if (!flush()) return -1;
  return static_cast<vesk_ssize_t>(len);
}

vesk_err_t vesk_fshelp_log2blksize(uint32_t blksize, int *pow) {
  int p = 0;
  while (blksize > 1) {
    if (blksize & 1) return vesk_error(VESK_ERR_BAD_NUMBER, "the blocksize is not a power of two");
    blksize >>= 1;
    p++;
  }
  *pow = p;
  return VESK_ERR_NONE;
}
