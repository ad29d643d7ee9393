// Crash reports: rows the front end adds for its own faults beside the ones the native
// crash hook writes, listed newest first.
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"
#include "db/records.hpp"

namespace quorvane::db {
namespace {

// Adds, lists and wipes rows of crash_reports through three commands, each running its SQL on the
// connection with_connection passes in. The listing hands its result rows to crash_report_row,
// which reads columns by position, so the SELECT's column order and the indexes here must change
// together.
void crash_report_row(JsonWriter& w, const Statement& stmt) {
  const std::int64_t timestamp = stmt.column_int64(1);
  w.begin_object();
  // The comma operator runs key() before the value call, so a name is written just ahead of its
  // value.
  w.key("id"), w.text(stmt.column_view(0));
  w.key("timestamp"), w.integer(timestamp);
  w.key("error"), w.text(stmt.column_view(2));
  w.key("stack"), w.text(stmt.column_view(3));
  w.key("appVersion"), w.text(stmt.column_view(4));
  w.key("os"), w.text(stmt.column_view(5));
  w.key("source"), w.text(stmt.column_view(6));
  w.end_object();
}

}  // namespace

void register_crash_report_commands(Registry& registry) {
  registry.add("db_add_crash_report", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      const auto& r = args.record<CrashReportPayload>("report");
      // A report that clashes with a stored id is skipped without an error, and the stored row
      // stays as first written.
      return null_or_failure(run_write(conn,
                                       "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, app_version, os, "
                                       "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                       "insert crash report failed: ", r.id, r.timestamp, r.error, r.stack,
                                       r.app_version, r.os, r.source));
    });
  });
  registry.add("db_get_crash_reports", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // Reports with equal timestamps have no second sort key, so their order among themselves is
      // not fixed.
      return read_rows(conn,
                       "SELECT id, timestamp, error, stack, app_version, os, source FROM crash_reports "
                       "ORDER BY timestamp DESC",
                       crash_report_row);
    });
  });
  registry.add("db_clear_crash_reports", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      // Without a WHERE clause this removes reports from every source, not just the front end's.
      return null_or_failure(run_write(conn, "DELETE FROM crash_reports", "clear crash reports failed: "));
    });
  });
}

}  // namespace quorvane::db
