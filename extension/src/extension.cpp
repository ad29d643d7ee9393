// Entry point of crsqlite.so and its SQL functions.
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include <string>

#include "changes_vtab.h"
#include "connection.h"
#include "crr_schema.h"

namespace crsql {
namespace {

Connection* connection_of(sqlite3_context* ctx) { return static_cast<Connection*>(sqlite3_user_data(ctx)); }

void report(sqlite3_context* ctx, const char* function, const Status& status) {
  if (status.is_ok()) {
    sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
    return;
  }
  std::string message = std::string(function) + ": " + status.message();
  sqlite3_result_error(ctx, message.c_str(), -1);
}

Result<std::string> table_argument(sqlite3_value* arg) {
  if (sqlite3_value_type(arg) != SQLITE_TEXT) return Status::error("table name must be text");
  return std::string(reinterpret_cast<const char*>(sqlite3_value_text(arg)), sqlite3_value_bytes(arg));
}

template <Status (*Operation)(Connection&, std::string_view)>
void table_function(sqlite3_context* ctx, const char* name, sqlite3_value* arg) {
  auto table = table_argument(arg);
  if (!table.is_ok()) return report(ctx, name, table.status());
  report(ctx, name, Operation(*connection_of(ctx), table.value()));
}

void fn_as_crr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  table_function<make_replicated>(ctx, "crsql_as_crr", argv[0]);
}
void fn_begin_alter(sqlite3_context* ctx, int, sqlite3_value** argv) {
  table_function<begin_alter>(ctx, "crsql_begin_alter", argv[0]);
}
void fn_commit_alter(sqlite3_context* ctx, int, sqlite3_value** argv) {
  table_function<commit_alter>(ctx, "crsql_commit_alter", argv[0]);
}

void fn_site_id(sqlite3_context* ctx, int, sqlite3_value**) {
  Connection& conn = *connection_of(ctx);
  if (Status s = ensure_metadata_tables(conn); !s.is_ok()) return report(ctx, "crsql_site_id", s);
  auto stmt = conn.statement("SELECT site_id FROM crsql_site_id WHERE ordinal = 0");
  if (!stmt.is_ok()) return report(ctx, "crsql_site_id", stmt.status());
  StatementScope scope(stmt.value());
  if (sqlite3_step(scope.get()) != SQLITE_ROW) return report(ctx, "crsql_site_id", Status::error(conn.error_text()));
  sqlite3_result_value(ctx, sqlite3_column_value(scope.get(), 0));
}

// Records the inserts left for later (see crr_schema.h) and brings crsql_state's db_version
// up to the last version used (recording them leaves it behind), so that a build that reads
// only that counter never hands out a version already used; then releases the cached
// statements, so that the connection can close.
void fn_finalize(sqlite3_context* ctx, int, sqlite3_value**) {
  Connection& conn = *connection_of(ctx);
  crsql::Status synced = crsql::flush_deferred(conn);
  if (synced.is_ok()) synced = crsql::catch_up_state_version(conn);
  conn.finalize_statements();
  if (!synced.is_ok()) return report(ctx, "crsql_finalize", synced);
  sqlite3_result_text(ctx, "OK", -1, SQLITE_STATIC);
}

// Used only by this connection's TEMP triggers (see crr_schema.h).
void fn_tracking(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int(ctx, connection_of(ctx)->merging ? 0 : 1);
}
// argv[0], if given: crsql_state's db_version; without it, crsql_state is read only when the
// transaction has no version yet. The first call in a transaction also reads the row
// entries' newest version.
void fn_tx_version(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  crsql::Connection& conn = *connection_of(ctx);
  if (argc == 0 && conn.has_transaction_version(0)) {
    sqlite3_result_int64(ctx, conn.transaction_version(0));
    return;
  }
  auto last = argc == 0 ? crsql::last_db_version(conn) : last_used_version(conn, sqlite3_value_int64(argv[0]));
  if (!last.is_ok()) return report(ctx, "crsql_internal_tx_version", last.status());
  sqlite3_result_int64(ctx, conn.transaction_version(last.value()));
}
void fn_tx_seq(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int64(ctx, connection_of(ctx)->reserve_seq(sqlite3_value_int64(argv[0])));
}

int on_commit(void* conn) {
  static_cast<Connection*>(conn)->end_transaction();
  return 0;
}
void on_rollback(void* conn) {
  auto* c = static_cast<Connection*>(conn);
  c->end_transaction();
  c->forget_tables();  // the schema version may return to a number it had with other tables
}

void destroy_connection(void* conn) { delete static_cast<Connection*>(conn); }

int register_functions(sqlite3* db, Connection* conn) {
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
    int flags;
  };
  // Functions that change the schema or the clocks may not be called from a view or trigger.
  const Fn functions[] = {
      {"crsql_as_crr", 1, fn_as_crr, SQLITE_DIRECTONLY},
      {"crsql_begin_alter", 1, fn_begin_alter, SQLITE_DIRECTONLY},
      {"crsql_commit_alter", 1, fn_commit_alter, SQLITE_DIRECTONLY},
      {"crsql_site_id", 0, fn_site_id, 0},
      {"crsql_finalize", 0, fn_finalize, SQLITE_DIRECTONLY},
      {"crsql_internal_tracking", 0, fn_tracking, 0},
      {"crsql_internal_tx_version", 0, fn_tx_version, 0},
      {"crsql_internal_tx_version", 1, fn_tx_version, 0},
      {"crsql_internal_tx_seq", 1, fn_tx_seq, 0},
  };
  // The first registration owns the Connection and deletes it when the connection closes.
  bool owner = true;
  for (const Fn& f : functions) {
    int rc = sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8 | f.flags, conn, f.fn, nullptr, nullptr,
                                        owner ? destroy_connection : nullptr);
    if (rc != SQLITE_OK) return rc;
    owner = false;
  }
  return SQLITE_OK;
}

}  // namespace
}  // namespace crsql

extern "C" __attribute__((visibility("default"))) int sqlite3_crsqlite_init(sqlite3* db, char** error,
                                                                            const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  auto* conn = new crsql::Connection(db);
  int rc = crsql::register_functions(db, conn);
  if (rc != SQLITE_OK) return rc;  // SQLite has run the destructor of the failed registration
  rc = crsql::register_changes_vtab(db, conn);
  if (rc != SQLITE_OK) return rc;
  sqlite3_commit_hook(db, crsql::on_commit, conn);
  sqlite3_rollback_hook(db, crsql::on_rollback, conn);
  // Tables made replicated in earlier sessions get this connection's transaction triggers.
  if (crsql::Status s = crsql::install_transaction_triggers(*conn); !s.is_ok()) {
    *error = sqlite3_mprintf("crsqlite: %s", s.message().c_str());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}
