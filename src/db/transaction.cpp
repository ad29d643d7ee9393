/*
 * Drives SQLite transactions and savepoints through one guard. Both begin calls record success in
 * open_, and commit and rollback do nothing unless it is set. An empty savepoint_ selects the
 * plain transaction statements.
 */
#include "db/transaction.hpp"

#include "db/sqlite.hpp"

namespace quorvane::db {

namespace {

// Savepoints run inside loops (one per merged change): their statements are cached.
Status run_cached(sqlite3* conn, const std::string& sql) {
  auto stmt = Statement::cached(conn, sql);
  if (!stmt) return stmt.failure();
  return stmt->run();
}

}  // namespace

Status Transaction::begin(Mode mode) {
  savepoint_.clear();
  Status s = exec(conn_, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  open_ = s.ok();
  return s;
}

Status Transaction::begin_savepoint(std::string_view name) {
  savepoint_ = name;
  Status s = run_cached(conn_, "SAVEPOINT " + savepoint_);
  open_ = s.ok();
  return s;
}

Status Transaction::commit() {
  if (!open_) return Status::success();
  Status s = savepoint_.empty() ? exec(conn_, "COMMIT") : run_cached(conn_, "RELEASE " + savepoint_);
  // A failed commit leaves the guard open, so rollback or the destructor still cleans up.
  if (s.ok()) open_ = false;
  return s;
}

void Transaction::rollback() {
  if (!open_) return;
  // ROLLBACK TO keeps the savepoint on SQLite's stack; the RELEASE after it removes it.
  if (savepoint_.empty()) {
    (void)exec(conn_, "ROLLBACK");
  } else {
    (void)run_cached(conn_, "ROLLBACK TO " + savepoint_);
    (void)run_cached(conn_, "RELEASE " + savepoint_);
  }
  open_ = false;
}

}  // namespace quorvane::db
