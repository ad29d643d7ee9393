/*
 * Caches prepared statements by SQL text, runs one-off SQL, numbers a transaction's changes, and
 * quotes names and text for SQL built as strings.
 */
#include "connection.h"

namespace crsql {

// The cache keeps ownership, so callers reset the statement but never finalize it; overlapping
// uses of the same SQL would share one cursor.
Result<sqlite3_stmt*> Connection::statement(const std::string& sql) {
  if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Status::error(error_text());
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

void Connection::finalize_statements() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
}

Status Connection::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return Status::ok();
  // Copied before the buffer is freed below.
  std::string message = error ? error : error_text();
  sqlite3_free(error);
  return Status::error(message);
}

std::int64_t Connection::transaction_version(std::int64_t last_used) {
  // A version below the last one used can only be left over from a transaction whose
  // end we did not see; never hand out a number that is already taken.
  if (tx_version_ == 0 || tx_version_ < last_used) {
    // With last_used 7 and nothing chosen this gives 8; a later call passing 8 keeps it, and the
    // seq count runs on.
    tx_version_ = last_used + 1;
    tx_next_seq_ = 0;
  }
  return tx_version_;
}

std::int64_t Connection::reserve_seq(std::int64_t count) {
  std::int64_t first = tx_next_seq_;
  // From 0, reserving 6 returns 0 and leaves 6: the caller owns 0 to 5.
  tx_next_seq_ += count;
  return first;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string quote_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace crsql
