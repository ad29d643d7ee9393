// Checking that decrypted bytes are text before they cross the bridge as a string.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/result.hpp"

namespace quorvane::crypto {

// The bytes as a string when they are valid UTF-8; otherwise a description of the
// first bad sequence, e.g. "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 5".
Result<std::string> utf8_text(std::span<const std::uint8_t> bytes);

}  // namespace quorvane::crypto
