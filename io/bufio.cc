// Buffered files: the pseudo-filesystem "bufio" over an open file. The
// buffer holds one window of the wrapped file, aligned to the buffer size;
// reads are served from it and refill it as the position moves on.
#include <vesk/bufio.h>
#include <vesk/dl.h>
#include <vesk/misc.h>
#include <vesk/mm.h>

namespace {

struct bufio {
  vesk_file *file;     // the wrapped file
  vesk_size_t size;    // of the buffer
  vesk_off_t window;   // file offset of the buffer's first byte
  vesk_size_t filled;  // bytes of the window in the buffer; 0 when none
  char buffer[];
};

// Reads LEN bytes at OFFSET of the wrapped file into BUF; the count read,
// or -1 with the error set. The wrapped file is left at WINDOW_START.
vesk_ssize_t read_at(bufio &b, vesk_off_t offset, char *buf, vesk_size_t len) {
  if (len == 0) return 0;  // vesk_file_read would take the rest
  b.file->offset = offset;
  vesk_ssize_t n = vesk_file_read(b.file, buf, len);
  b.file->offset = b.window;
  return n;
}

// Makes the window starting at START current.
bool fill(bufio &b, vesk_off_t start) {
  b.filled = 0;
  b.window = start;
  vesk_off_t rest = b.file->size - start;
  vesk_size_t want = rest < b.size ? static_cast<vesk_size_t>(rest) : b.size;
  vesk_ssize_t n = read_at(b, start, b.buffer, want);
  if (n < 0) return false;
  b.filled = static_cast<vesk_size_t>(n);
  return true;
}

vesk_ssize_t bufio_read(vesk_file *file, char *buf, vesk_size_t len) {
  bufio &b = *static_cast<bufio *>(file->data);
  b.file->read_hook = file->read_hook;
  vesk_off_t pos = file->offset;
  vesk_size_t done = 0;

  // What the current window holds.
  if (b.filled && pos >= b.window && pos < b.window + b.filled) {
    vesk_size_t in = static_cast<vesk_size_t>(pos - b.window);
    vesk_size_t n = b.filled - in < len ? b.filled - in : len;
    vesk_memcpy(buf, b.buffer + in, n);
    done = n;
    pos += n;
  }
  if (done == len) return static_cast<vesk_ssize_t>(done);

  vesk_off_t start = pos - pos % b.size;
  vesk_off_t end = pos + (len - done);
  if (end - start > b.size) {
    // Whole windows go straight to the caller; the last partial one is buffered.
    vesk_off_t direct_end = end - end % b.size;
    auto count = static_cast<vesk_size_t>(direct_end - pos);
    vesk_ssize_t n = read_at(b, pos, buf + done, count);
    if (n < 0) return -1;
    done += static_cast<vesk_size_t>(n);
    pos += static_cast<vesk_size_t>(n);
    if (static_cast<vesk_size_t>(n) < count || pos == end) return static_cast<vesk_ssize_t>(done);
    start = pos;
  }
  if (!fill(b, start)) return -1;
  vesk_size_t in = static_cast<vesk_size_t>(pos - start);
  vesk_size_t avail = b.filled > in ? b.filled - in : 0;
  vesk_size_t n = avail < len - done ? avail : len - done;
  vesk_memcpy(buf + done, b.buffer + in, n);
  return static_cast<vesk_ssize_t>(done + n);
}

vesk_err_t bufio_close(vesk_file *file) {
  auto *b = static_cast<bufio *>(file->data);
  // The wrapped file owns the device: it is closed with it, not twice.
  file->device = nullptr;
  vesk_err_t err = vesk_file_close(b->file);
  vesk_free(b);
  return err;
}

vesk_fs bufio_fs = {"bufio", nullptr, nullptr, bufio_read, bufio_close,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

vesk_file *vesk_bufio_open(vesk_file *io, vesk_size_t size) {
  if (size == 0) size = VESK_BUFIO_DEFAULT_SIZE;
  if (size > VESK_BUFIO_MAX_SIZE) size = VESK_BUFIO_MAX_SIZE;
  if (io->size < size && io->size < (1ull << 32)) size = static_cast<vesk_size_t>(io->size);
  // An empty file still gets a window of one byte (never filled).
  if (size == 0) size = 1;

  auto *file = static_cast<vesk_file *>(vesk_zalloc(sizeof(vesk_file)));
  auto *b = file ? static_cast<bufio *>(vesk_malloc(sizeof(bufio) + size)) : nullptr;
  if (!b) {
    vesk_free(file);
    vesk_error_push();
    vesk_file_close(io);
    vesk_error_pop();
    return nullptr;
  }
  b->file = io;
  b->size = size;
  b->window = 0;
  b->filled = 0;
  file->device = io->device;
  file->fs = &bufio_fs;
  file->offset = 0;
  file->size = io->size;
  file->data = b;
  io->offset = 0;
  return file;
}

vesk_file *vesk_buffile_open(const char *name, vesk_size_t size) {
  vesk_file *io = vesk_file_open(name);
  return io ? vesk_bufio_open(io, size) : nullptr;
}

VESK_MOD_INIT(bufio) {}

VESK_MOD_FINI(bufio) {}
