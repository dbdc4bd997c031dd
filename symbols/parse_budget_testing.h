// Test helpers for the parse budget: a text whose parse takes long, and a small allowance for the
// length of one test.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "symbols/ts_tree.h"

namespace korvane::symbols::testing {

// At least `bytes` bytes of JSON objects in a row, which the C++ grammar cannot parse: error
// recovery makes the parse cost grow with the square of the size (seconds for 128 KiB).
inline std::string unparsable_as_cpp(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += R"({"k": [0.5, 0.25], "s": "xx"}, )";
  return out;
}

// Gives every parse `base` of processor time (nothing per MiB) until the end of the scope: far
// more than a small file takes, far less than an unparsable text.
class ScopedParseAllowance {
 public:
  explicit ScopedParseAllowance(std::chrono::microseconds base)
      : old_(set_parse_allowance(ParseAllowance{base, std::chrono::microseconds(0)})) {}
  ~ScopedParseAllowance() { set_parse_allowance(old_); }
  ScopedParseAllowance(const ScopedParseAllowance&) = delete;
  ScopedParseAllowance& operator=(const ScopedParseAllowance&) = delete;

 private:
  ParseAllowance old_;
};

}  // namespace korvane::symbols::testing
