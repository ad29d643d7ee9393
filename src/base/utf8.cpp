#include "base/utf8.hpp"

#include <cstring>

namespace quorvane {

namespace {

// How many bytes of the sequence starting at `i` are well formed (1 to 4), and how
// many its lead byte announces (0 for a byte that cannot lead).
struct Sequence {
  std::size_t announced = 0;
  std::size_t well_formed = 0;
  char32_t code_point = 0;
};

Sequence scan(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, 1, lead};
  Sequence seq;
  // The accepted range of the second byte depends on the lead byte: it rules out
  // overlong forms, UTF-16 surrogates and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    seq.announced = 2, seq.code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    seq.announced = 3, seq.code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    seq.announced = 4, seq.code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return seq;
  }
  seq.well_formed = 1;
  for (std::size_t k = i + 1; seq.well_formed < seq.announced && k < s.size(); ++k) {
    const unsigned char lo = seq.well_formed == 1 ? low : 0x80, hi = seq.well_formed == 1 ? high : 0xBF;
    if (byte(k) < lo || byte(k) > hi) break;
    seq.code_point = (seq.code_point << 6) | (byte(k) & 0x3F);
    ++seq.well_formed;
  }
  return seq;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

char32_t decode_utf8(std::string_view text, std::size_t& i) {
  const Sequence seq = scan(text, i);
  if (seq.announced == 0) {
    ++i;
    return kReplacementCharacter;
  }
  i += seq.well_formed;
  return seq.well_formed == seq.announced ? seq.code_point : kReplacementCharacter;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, eight bytes at a time.
    std::uint64_t eight = 0;
    while (i + 8 <= text.size() && (std::memcpy(&eight, text.data() + i, 8), (eight & 0x8080808080808080ull) == 0)) {
      i += 8;
    }
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = scan(text, i);
    if (seq.announced == 0 || seq.well_formed < seq.announced) return false;
    i += seq.announced;
  }
  return true;
}

Result<std::string> utf8_text(std::span<const std::uint8_t> bytes) {
  const std::string_view text = as_chars(bytes);
  for (std::size_t i = 0; i < text.size();) {
    const Sequence seq = scan(text, i);
    if (seq.announced == 0) return fail("invalid utf-8 sequence of 1 bytes from index " + std::to_string(i));
    if (seq.well_formed < seq.announced) {
      // A sequence cut short by the end of the bytes is incomplete; one broken by a
      // wrong byte is invalid, counting the bytes before the wrong one.
      if (i + seq.well_formed >= text.size()) {
        return fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
      }
      return fail("invalid utf-8 sequence of " + std::to_string(seq.well_formed) + " bytes from index " +
                  std::to_string(i));
    }
    i += seq.announced;
  }
  return std::string(text);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, decode_utf8(bytes, i));
  return out;
}

}  // namespace quorvane
