// The eponymous virtual table crsql_changes: read the recorded changes, insert to merge.
#pragma once

#include "connection.h"

namespace crsql {

int register_changes_vtab(sqlite3* db, Connection* conn);

}  // namespace crsql
