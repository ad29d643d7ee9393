/*
 * Turns names and error numbers into displayable text. Two functions forward to shared base
 * helpers; lower-casing is done here, one code point at a time.
 */
#include "files/text.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>

#include "base/file_io.hpp"
#include "base/utf8.hpp"

namespace quorvane::files {
namespace {

locale_t utf8_locale() {
  // Created once, on first use, and kept; if that fails, lower_case still maps A to Z and leaves
  // other characters unchanged.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return quorvane::utf8_lossy(bytes); }

std::string lower_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  locale_t locale = utf8_locale();
  // No increment here: decode_utf8 moves i past what it read.
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = decode_utf8(utf8, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (locale != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string os_error(int error_number) { return os_error_text(error_number); }

}  // namespace quorvane::files
