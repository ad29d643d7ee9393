// A cheap guard run on JSON text before anything parses or copies it: parsers and the
// copies, comparisons and dumps of a parsed value recurse once per level, so a message
// of a few kilobytes nested a hundred thousand levels deep would exhaust the stack.
// Header-only so that the discovery server, which shares no library with the core,
// uses the very same scanner.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

// Deepest nesting of arrays and objects any message or argument may have.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The refusal shown for a deeper message.
inline constexpr std::string_view kJsonTooDeepError = "JSON nested deeper than 64 levels";

// True when the text opens more than `max_depth` arrays or objects inside each other.
// Brackets inside strings (escapes included) do not count. The text need not be valid
// JSON: this runs first, and the parser reports every other fault.
inline bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote or a backslash included, never ends the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace quorvane
