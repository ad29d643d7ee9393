/*
 * Checks parse_sql_literal from both sides: text it must refuse, and literals it must turn into
 * the right kind and value. The last test uses an in-memory SQLite database as the judge, quoting
 * a value, parsing the result and asking SQLite whether the parsed value is still the same.
 */
#include "sql_literal.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace crsql {
namespace {

// The whole input must be one literal. In 'a'' the doubled quote stands for a character, so the
// closing one is absent; X'ABC' has half a byte left over; the twenty-digit number exceeds 64 bits
// and must not slip through as a real. NULL is refused too, although quote() writes it for null
// values.
TEST(SqlLiteral, RefusesWhatQuoteNeverWrites) {
  const char* refused[] = {"",         "NULL",     "abc",      "'unterminated", "'a'b'",  "'a''",     " 'a'",
                           "'a' ",     "'a';DROP", "X'ABC'",   "X'GG'",          "x'",     "1 2",      "--1",
                           "1e",       "1.2.3",    "99999999999999999999", "0x10", "'a'||'b'", "(1)", "1e999"};
  for (const char* text : refused) EXPECT_FALSE(parse_sql_literal(text)) << "accepted: " << text;
}

TEST(SqlLiteral, ParsesEveryKind) {
  auto text = parse_sql_literal("'it''s ''quoted'''");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, SqlLiteral::Kind::Text);
  EXPECT_EQ(text->bytes, "it's 'quoted'");

  auto blob = parse_sql_literal("X'00FFa1'");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->kind, SqlLiteral::Kind::Blob);
  // The explicit length is needed because the first byte is zero and would end a C string at once.
  EXPECT_EQ(blob->bytes, std::string("\x00\xff\xa1", 3));

  // The magnitude is one more than INT64_MAX, so reading the digits as a positive number and then
  // negating would overflow.
  auto integer = parse_sql_literal("-9223372036854775808");
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->kind, SqlLiteral::Kind::Integer);
  EXPECT_EQ(integer->integer, INT64_MIN);

  auto real = parse_sql_literal("1.5e+20");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->kind, SqlLiteral::Kind::Real);
  EXPECT_DOUBLE_EQ(real->real, 1.5e20);
}

// Whatever SQLite's quote() writes for a key comes back as the same value.
TEST(SqlLiteral, RoundTripsSqliteQuote) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const char* values[] = {"'01HZX5'", "'it''s'", "''", "'ünïcödé ✓'", "'a\nb'", "42", "-7", "3.25", "X'0102FF'"};
  for (const char* sql_value : values) {
    std::string sql = std::string("SELECT quote(") + sql_value + "), " + sql_value + " IS ?1";
    sqlite3_stmt* quoted = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT quote(" + std::string(sql_value) + ")").c_str(), -1, &quoted, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(quoted), SQLITE_ROW);
    std::string literal = reinterpret_cast<const char*>(sqlite3_column_text(quoted, 0));
    sqlite3_finalize(quoted);

    auto parsed = parse_sql_literal(literal);
    ASSERT_TRUE(parsed) << literal;
    sqlite3_stmt* same = nullptr;
    // IS compares without converting, so the text '42' would not match the number 42, and it
    // yields 0 instead of NULL if nothing was bound.
    ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT " + std::string(sql_value) + " IS ?1").c_str(), -1, &same, nullptr),
              SQLITE_OK);
    switch (parsed->kind) {
      case SqlLiteral::Kind::Integer: sqlite3_bind_int64(same, 1, parsed->integer); break;
      case SqlLiteral::Kind::Real: sqlite3_bind_double(same, 1, parsed->real); break;
      case SqlLiteral::Kind::Text: sqlite3_bind_text(same, 1, parsed->bytes.data(), parsed->bytes.size(), SQLITE_TRANSIENT); break;
      case SqlLiteral::Kind::Blob: sqlite3_bind_blob(same, 1, parsed->bytes.data(), parsed->bytes.size(), SQLITE_TRANSIENT); break;
    }
    ASSERT_EQ(sqlite3_step(same), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(same, 0), 1) << sql_value << " came back different from " << literal;
    sqlite3_finalize(same);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace crsql
