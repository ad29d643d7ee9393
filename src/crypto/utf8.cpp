#include "crypto/utf8.hpp"

namespace quorvane::crypto {

namespace {

// Length of the sequence a lead byte announces, or 0 for a byte that cannot lead.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The accepted range of the second byte depends on the lead byte: it rules out
// overlong forms, UTF-16 surrogates and code points above U+10FFFF.
bool second_byte_ok(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

bool continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

std::string invalid_sequence(std::size_t valid_bytes, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(valid_bytes) + " bytes from index " + std::to_string(index);
}

}  // namespace

Result<std::string> utf8_text(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = sequence_length(bytes[i]);
    if (length == 0) return fail(invalid_sequence(1, i));
    // Count how many bytes of the announced sequence are well formed.
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      const bool ok = good == 1 ? second_byte_ok(bytes[i], bytes[i + 1]) : continuation(bytes[i + good]);
      if (!ok) return fail(invalid_sequence(good, i));
      ++good;
    }
    if (good < length) return fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
    i += length;
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quorvane::crypto
