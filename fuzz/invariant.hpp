// How a fuzz target reports a broken invariant: a line libFuzzer's log keeps (and
// scripts/fuzz.sh looks for), then an abort, which libFuzzer records as a crash with
// the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane::fuzzing {

[[noreturn]] inline void violated(const std::string& what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

inline void require(bool holds, const std::string& what) {
  if (!holds) violated(what);
}

}  // namespace quorvane::fuzzing
