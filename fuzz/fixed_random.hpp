// A random source that always gives the same bytes, for the discovery fuzz target and the
// recorder of its seeds: every challenge nonce is then the same, so a recorded
// challenge-response still verifies when the fuzzer replays it, and a fuzzed client can
// keep its login while the messages after it are mutated.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace quorvane::fuzzing {

inline void fixed_bytes(void* const buf, const std::size_t size) {
  auto* out = static_cast<std::uint8_t*>(buf);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 7));
}

// Must run before sodium_init().
inline void use_fixed_random() {
  static randombytes_implementation fixed = {
      [] { return "fixed"; },
      []() -> std::uint32_t { return 0x5a5a5a5a; },
      [] {},
      [](const std::uint32_t upper_bound) -> std::uint32_t { return upper_bound > 1 ? upper_bound / 2 : 0; },
      fixed_bytes,
      [] { return 0; },
  };
  if (randombytes_set_implementation(&fixed) != 0 || sodium_init() < 0) throw std::runtime_error("libsodium");
}

}  // namespace quorvane::fuzzing
