// The one transaction guard of the database code: a transaction that rolls back when
// its scope ends without a commit.
#pragma once

#include <sqlite3.h>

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
  Status commit();
  void rollback();
  bool open() const { return open_; }

 private:
  sqlite3* conn_;
  bool open_ = false;
};

}  // namespace quorvane::db
