// A thin, checked layer over the SQLite C interface: every call that can fail returns
// SQLite's own error text, which callers prefix with the step that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "base/result.hpp"

namespace quorvane::db {

std::string error_text(sqlite3* conn);

// Runs one or more statements that return no rows we need.
Status exec(sqlite3* conn, const std::string& sql);

class Statement {
 public:
  static Result<Statement> prepare(sqlite3* conn, std::string_view sql);
  // The same, from a small cache of prepared statements kept with the connection and
  // keyed by the SQL text: the statement is compiled once (with the triggers it fires)
  // and, when this object goes, reset and unbound instead of finalized. A statement of
  // the same text already in use is prepared afresh. clear_statement_cache releases them.
  static Result<Statement> cached(sqlite3* conn, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2, ... in the SQL.
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind_blob(int index, const void* data, std::size_t size);

  // True when a row is available, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  void reset();

  std::string column_text(int index) const;
  std::int64_t column_int64(int index) const;
  // The column's bytes, valid until the next step, reset or column read of this row.
  std::span<const std::uint8_t> column_blob(int index) const;
  // The column's text without a copy, valid as long as column_blob's bytes.
  std::string_view column_view(int index) const;
  bool column_is_null(int index) const;
  int column_type(int index) const;
  int changes() const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt, bool* in_use = nullptr) : conn_(conn), stmt_(stmt), in_use_(in_use) {}
  Status check_bind(int rc);
  void release();
  sqlite3* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // a cached statement's mark; reset rather than finalized
};

// Finalizes the statements cached for the connection; called before it closes (a
// connection with statements left open cannot close).
void clear_statement_cache(sqlite3* conn);

}  // namespace quorvane::db
