// UTF-8: the one decoder of the core. It accepts exactly the well-formed sequences of
// the Unicode standard (no overlong forms, no UTF-16 surrogates, nothing above
// U+10FFFF); every reader of text builds on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at `i` and moves `i` past it. An ill-formed sequence gives
// U+FFFD and moves past its longest well-formed prefix (at least one byte), the
// "maximal subpart" rule of the Unicode standard.
char32_t decode_utf8(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The bytes as a string when they are valid UTF-8; otherwise a description of the
// first bad sequence, e.g. "invalid utf-8 sequence of 1 bytes from index 3" or
// "incomplete utf-8 byte sequence from index 5". For decrypted bytes about to cross
// the bridge as a string.
Result<std::string> utf8_text(std::span<const std::uint8_t> bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quorvane
