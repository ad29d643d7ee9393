// The one transaction guard of the database code: a transaction, or a savepoint inside
// one, that is rolled back when its scope ends without a commit.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::db {

class Transaction {
 public:
  enum class Mode {
    Deferred,   // takes the write lock at the first write
    Immediate,  // takes the write lock at once, rather than failing half-way through
  };

  explicit Transaction(sqlite3* conn) : conn_(conn) {}
  ~Transaction() { rollback(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Failures carry SQLite's text; callers add the step.
  Status begin(Mode mode = Mode::Deferred);
  // A savepoint: nested in the open transaction, or opening a deferred one when there is
  // none. `name` is an identifier written by this code, never outside text.
  Status begin_savepoint(std::string_view name);
  // Commits the transaction, or releases the savepoint.
  Status commit();
  // Rolls the transaction back, or undoes everything since the savepoint and ends it.
  // Failures are ignored: they happen only when SQLite has already rolled back.
  void rollback();
  bool open() const { return open_; }

 private:
  sqlite3* conn_;
  std::string savepoint_;  // empty for a transaction
  bool open_ = false;
};

}  // namespace quorvane::db
