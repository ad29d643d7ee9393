// Turning file-system names into text the front end can show.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::files {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode lower-casing of UTF-8 text, code point by code point.
std::string lower_case(std::string_view utf8);

// The operating system's text for an errno value.
std::string os_error(int error_number);

}  // namespace quorvane::files
