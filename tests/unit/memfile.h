// A file whose contents live in a vector, for layers that wrap an open file
// (the gzip layer): no device, no filesystem behind it. It counts the reads
// that start at or before AT, to see whether a reader started over.
#pragma once

#include <string.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include <vector>

namespace memfile {

struct contents {
  std::vector<uint8_t> data;
  uint64_t at = 0;
  int reads_from_start = 0;
};

inline vesk_ssize_t read(vesk_file *file, char *buf, vesk_size_t len) {
  auto *m = static_cast<contents *>(file->data);
  if (file->offset <= m->at) m->reads_from_start++;
  memcpy(buf, m->data.data() + file->offset, len);
  return static_cast<vesk_ssize_t>(len);
}

inline vesk_fs fs = {"memfile", nullptr, nullptr, read, nullptr, nullptr, nullptr, nullptr, nullptr};

// An open file over M (which must outlive it); vesk_file_close frees it.
inline vesk_file *open(contents &m) {
  auto *f = static_cast<vesk_file *>(vesk_zalloc(sizeof(vesk_file)));
  if (!f) return nullptr;
  f->fs = &fs;
  f->size = m.data.size();
  f->data = &m;
  return f;
}

}  // namespace memfile
