// Lower-case hexadecimal, the form in which binary values cross the command bridge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.hpp"

namespace quorvane::crypto {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts either case; fails with a description of the first bad digit or odd length.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace quorvane::crypto
