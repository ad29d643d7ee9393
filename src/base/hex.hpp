// Lower-case hexadecimal, the form in which binary values cross the command bridge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvane {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts either case; fails with "Odd number of digits" for an odd length, else with
// "Invalid character 'x' at position N" for the first bad digit (N counted from 0).
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);
// ASCII letters lowered, everything else as it is: the one form of a peer id (or any
// hexadecimal text) given in either case.
std::string lower_case(std::string_view text);

}  // namespace quorvane
