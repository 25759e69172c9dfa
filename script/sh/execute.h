// Limits of a script's run: how deeply it may nest, how long an argument
// may grow.
#pragma once

#include <vesk/err.h>

// The longest expanded argument, its NUL included: far beyond any command
// line a boot needs.
#define VESK_SCRIPT_ARG_SIZE 65536

// Units (a sourced file's lines run inside the command that sourced it),
// blocks, ifs and function calls count alike.
#define VESK_SCRIPT_MAX_NESTING 128

// Marks one level of nesting for its lifetime. It is false past the limit:
// from then on every nested level fails at once until the outermost one
// has returned, so runaway recursion (a function calling itself, a file
// sourcing itself) ends quickly and the stack stays small.
class vesk_script_nesting {
 public:
  vesk_script_nesting();
  ~vesk_script_nesting();
  vesk_script_nesting(const vesk_script_nesting &) = delete;
  vesk_script_nesting &operator=(const vesk_script_nesting &) = delete;
  explicit operator bool() const { return m_ok; }

 private:
  bool m_ok;
};
