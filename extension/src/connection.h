// Per-connection state of the extension: cached statements and the transaction clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sqlite_ext.h"

namespace crsql {

struct TableInfo;
struct MergeSql;

// An error as a value: empty means success.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status error(std::string message) { return Status(std::move(message)); }
  bool is_ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  explicit Status(std::string message) : message_(message.empty() ? "unknown error" : std::move(message)) {}
  std::string message_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Status error) : value_(std::move(error)) {}
  bool is_ok() const { return std::holds_alternative<T>(value_); }
  T& value() { return std::get<T>(value_); }
  const Status& status() const { return std::get<Status>(value_); }

 private:
  std::variant<T, Status> value_;
};

// A cached statement in use; reset and unbound when the scope ends.
class StatementScope {
 public:
  explicit StatementScope(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementScope() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() { finalize_statements(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  std::string error_text() const { return sqlite3_errmsg(db_); }

  // A prepared statement for this SQL, kept until finalize_statements().
  Result<sqlite3_stmt*> statement(const std::string& sql);
  void finalize_statements();
  Status exec(const std::string& sql);

  // One db_version per write transaction: the first caller in a transaction picks
  // last_used + 1, later callers get the same number until commit or rollback.
  std::int64_t transaction_version(std::int64_t last_used);
  // True when this transaction's version is chosen and `last_used` is not above it.
  bool has_transaction_version(std::int64_t last_used) const { return tx_version_ != 0 && tx_version_ >= last_used; }
  // Reserves `count` consecutive seq numbers within the transaction's version.
  std::int64_t reserve_seq(std::int64_t count);
  void end_transaction() {
    tx_version_ = 0;
    tx_next_seq_ = 0;
  }

  // True while the extension itself writes merged changes into replicated tables.
  bool merging = false;
  // The columns each table had when its alteration began, until the alteration commits.
  std::unordered_map<std::string, std::vector<std::string>> columns_before_alter;
  // The replicated tables as last read (see replicated_table), valid while the schema
  // version read with them stays the same; forgotten at rollback.
  std::unordered_map<std::string, std::shared_ptr<const TableInfo>> replicated_tables;
  std::int64_t replicated_tables_version = -1;
  // The statements merges run on each table, written for the layout they were made from.
  struct TableMergeSql {
    std::shared_ptr<const TableInfo> layout;
    std::shared_ptr<const MergeSql> sql;
  };
  std::unordered_map<std::string, TableMergeSql> merge_sql;
  void forget_tables() {
    replicated_tables.clear();
    replicated_tables_version = -1;
    merge_sql.clear();
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::int64_t tx_version_ = 0;
  std::int64_t tx_next_seq_ = 0;
};

std::string quote_identifier(std::string_view name);
std::string quote_text_literal(std::string_view text);

}  // namespace crsql
