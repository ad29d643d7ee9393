#include "db/transaction.hpp"

#include "db/sqlite.hpp"

namespace quorvane::db {

Status Transaction::begin(Mode mode) {
  Status s = exec(conn_, mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  open_ = s.ok();
  return s;
}

Status Transaction::commit() {
  Status s = exec(conn_, "COMMIT");
  if (s.ok()) open_ = false;
  return s;
}

void Transaction::rollback() {
  if (!open_) return;
  (void)exec(conn_, "ROLLBACK");
  open_ = false;
}

}  // namespace quorvane::db
