// Shared helpers for the unit tests: a kernel heap in a fixed arena, a
// capture terminal, heap consistency checks and module file access.
//
// Every test binary gets the heap set up before the first test runs (a
// global test environment in harness.cc). Tests that print call
// harness::use_capture_terminal() first (a fixture's SetUp is the place);
// afterwards harness::output() holds everything printed, as UTF-8.
//
// Fatal paths (vesk_fatal -> vesk_abort -> Exit) end the process, so
// they are tested with GoogleTest death tests. The message goes to the
// terminal, not to stderr; HARNESS_EXPECT_FATAL turns on the capture
// terminal's copy to stderr inside the child and accepts any way of exiting:
//
//   HARNESS_EXPECT_FATAL(vesk_free(p), "alloc magic is broken at 0x");
//
// which is EXPECT_EXIT with harness::any_exit and harness::fatal_prologue().
// Name death-test suites *DeathTest so that GoogleTest runs them first.
#pragma once

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <vesk/dl.h>
#include <vesk/mm.h>

#include <string>
#include <vector>

namespace harness {

// Base and size of the arena handed to the heap.
constexpr uintptr_t HEAP_ARENA_ADDR = 0x20000000;
constexpr size_t HEAP_ARENA_SIZE = 64u << 20;

// Maps the arena and makes it the heap's one region; later calls do nothing.
void heap_init();

// Blocks currently allocated in all regions (walks every region block by
// block). Compare before and after an operation to show it leaks nothing.
size_t heap_allocated_blocks();
// Bytes in free blocks, headers included, over all regions.
size_t heap_free_bytes();
// Checks every region: blocks tile it exactly with valid magics, the free
// ring is ascending with one wrap-around, holds every free block, and no two
// free blocks are adjacent. Returns "" when all is well, else what is wrong.
std::string heap_check();

// Makes the heap consist of only the regions handed to add() for the
// lifetime of the object, then puts the previous heap back. The memory
// must outlive the object. For tests that need an exact layout or a small
// heap. Use it around direct heap calls only: anything that keeps memory
// past the scope (the disk cache, loaded modules) would later hand the
// restored heap a pointer it does not own. For the same reason the
// constructor empties the disk cache and unloads unreferenced modules first:
// a failing allocation inside the scope would otherwise free their memory
// into the wrong heap.
class scoped_heap {
 public:
  scoped_heap();
  ~scoped_heap();
  scoped_heap(const scoped_heap &) = delete;
  scoped_heap &operator=(const scoped_heap &) = delete;
  void add(void *addr, size_t size);

 private:
  vesk_mm_region *m_saved;
};

// Registers the capture terminal (input and output) once and makes it the
// current handler of both terminal classes. Clears output and keys.
void use_capture_terminal();
// Everything the capture terminal was given since the last clear_output(),
// encoded as UTF-8, with the carriage returns that follow newlines dropped.
const std::string &output();
// The same without dropping anything.
const std::string &raw_output();
void clear_output();
// Keys served, in order, by getkey/checkkey; each byte is one key code.
void push_keys(const std::string &keys);
void push_key(int key);
size_t pending_keys();
// getkey calls that found the queue empty (they return ESC; a test that
// waits for keys forever is aborted after 10000 of them).
size_t key_underflows();
// Copies everything printed on the capture terminal to stderr as well.
void echo_to_stderr(bool on);
// Cursor position and screen size the capture terminal reports (80x25).
int cursor_x();
int cursor_y();

// Clears the pending error and empties the error stack.
void clear_errors();
// Runs the registered command WORDS[0] with the other words as arguments,
// as the shell would (pending error cleared first); its result. Fails the
// current test when no such command is registered.
vesk_err_t run_command(const std::vector<std::string> &words);

// The build directory: $VESK_BUILD, or "build".
std::string build_dir();
// build_dir()/i386-efi/NAME.mod, or build_dir()/test-modules/NAME.mod for a
// module only tests use.
std::string module_path(const std::string &name);
// Reads a whole file; fails the current test (and returns empty) when absent.
std::vector<uint8_t> read_file(const std::string &path);
std::vector<uint8_t> read_module(const std::string &name);
// Links module_path(NAME) from memory unless a module of that
// name is loaded, registering the kernel's symbols first if needed; fails
// the current test when it cannot.
void link_module(const std::string &name);
// The address of a symbol a loaded module exports, as a function pointer.
template <typename F> F *module_fn(const char *name) {
  void *p = vesk_dl_resolve_symbol(name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F *>(p);
}

// Exit predicate for death tests: any exit status or signal.
inline bool any_exit(int) { return true; }
// Run first in a death test's child: copies terminal output to stderr.
void fatal_prologue();

}  // namespace harness

#define HARNESS_EXPECT_FATAL(statement, regex) \
  EXPECT_EXIT(                                 \
      {                                        \
        harness::fatal_prologue();             \
        statement;                             \
      },                                       \
      harness::any_exit, regex)
