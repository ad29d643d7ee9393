/*
 * Picks a parser by the first character: a quote means text, X or x a blob, anything else a
 * number. Each parser has to account for the whole input or it gives nullopt, so nothing can trail
 * a valid literal. NULL goes to parse_number, which refuses its first letter.
 */
#include "sql_literal.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace crsql {
namespace {

std::optional<SqlLiteral> parse_text(std::string_view text) {
  // text starts with a quote
  SqlLiteral out;
  std::size_t i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'') {
      // A doubled quote stands for one: 'it''s' yields it's.
      if (i + 1 < text.size() && text[i + 1] == '\'') {
        out.bytes.push_back('\'');
        i += 2;
        continue;
      }
      if (i + 1 != text.size()) return std::nullopt;  // a lone quote before the end
      return out;
    }
    out.bytes.push_back(c);
    ++i;
  }
  return std::nullopt;  // unterminated
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<SqlLiteral> parse_blob(std::string_view text) {
  // X'....'
  if (text.size() < 3 || text[1] != '\'' || text.back() != '\'') return std::nullopt;
  // Drops X' and the closing quote: X'4A' has 5 characters, which leaves 2 digits and the byte 4 *
  // 16 + 10 = 74. X'' gives an empty blob.
  std::string_view digits = text.substr(2, text.size() - 3);
  if (digits.size() % 2 != 0) return std::nullopt;
  SqlLiteral out;
  out.kind = SqlLiteral::Kind::Blob;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<SqlLiteral> parse_number(std::string_view text) {
  bool is_integer = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool sign = (c == '-' || c == '+');
    if (c >= '0' && c <= '9') continue;
    // A sign may stand first or right after an exponent letter, as in -1.5e-3.
    if (sign && (i == 0 || text[i - 1] == 'e' || text[i - 1] == 'E')) continue;
    if (c == '.' || c == 'e' || c == 'E') {
      is_integer = false;
      continue;
    }
    return std::nullopt;
  }
  SqlLiteral out;
  if (is_integer) {
    // from_chars takes a minus but no plus. An integer beyond 64 bits is refused, not turned into
    // a real.
    std::string_view digits = (!text.empty() && text[0] == '+') ? text.substr(1) : text;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.integer);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    out.kind = SqlLiteral::Kind::Integer;
    return out;
  }
  // strtod needs a terminated string, which a string_view does not promise. The test of `end`
  // refuses 1.2.3, which the loop above lets through.
  std::string copy(text);
  char* end = nullptr;
  errno = 0;
  out.real = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(out.real)) return std::nullopt;
  out.kind = SqlLiteral::Kind::Real;
  return out;
}

}  // namespace

std::optional<SqlLiteral> parse_sql_literal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '\'') return parse_text(text);
  if (text[0] == 'X' || text[0] == 'x') return parse_blob(text);
  return parse_number(text);
}

}  // namespace crsql
