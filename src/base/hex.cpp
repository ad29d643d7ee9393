/*
 * Converts bytes to hexadecimal text and back, checking the whole text before decoding a byte.
 */
#include "base/hex.hpp"

namespace quorvane {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high four bits come first, so 0xAB becomes "ab".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

namespace {
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // The length is judged before the digits, so "abx" is odd rather than invalid.
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  // Once this pass succeeds, digit_value cannot return -1 in the decoding loop below, where "4f"
  // gives 4 << 4 | 15 = 79.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) {
      return fail("Invalid character '" + std::string(1, text[i]) + "' at position " + std::to_string(i));
    }
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  }
  return out;
}

}  // namespace quorvane
