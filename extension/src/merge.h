// Merging one change received from another replica into the local tables.
#pragma once

#include "connection.h"

namespace crsql {

// The nine columns of an INSERT INTO crsql_changes, as SQLite hands them over.
struct IncomingRow {
  sqlite3_value* table;
  sqlite3_value* pk;
  sqlite3_value* cid;
  sqlite3_value* val;
  sqlite3_value* col_version;
  sqlite3_value* db_version;
  sqlite3_value* site_id;
  sqlite3_value* cl;
  sqlite3_value* seq;
};

// Checks the change, then merges it by the rules of merge_rules.h. A change that loses
// changes nothing; one that wins is stored with its origin's site id, col_version and
// causal length under a new local db_version, so it travels on to other replicas.
Status merge_change(Connection& conn, const IncomingRow& row);

}  // namespace crsql
