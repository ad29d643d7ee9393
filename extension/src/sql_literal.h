// Parser for the SQL literal that SQLite's quote() writes for a primary key value.
// Primary keys travel between replicas as that text; it is parsed here, never run as SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crsql {

struct SqlLiteral {
  enum class Kind { Integer, Real, Text, Blob };
  Kind kind = Kind::Text;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // Text and Blob
};

// Accepts exactly one literal as quote() writes it: 'text' with '' for a quote,
// X'hex' (even number of hex digits), an integer within 64 bits, or a finite real.
// NULL, surrounding blanks, trailing text and anything else give nullopt.
std::optional<SqlLiteral> parse_sql_literal(std::string_view text);

}  // namespace crsql
