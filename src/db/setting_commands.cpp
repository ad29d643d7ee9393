// Free-form application settings, the crash-reporting switch, crash reports and the
// per-peer replication watermarks.
#include "app/registry.hpp"
#include "db/commands.hpp"
#include "db/query.hpp"
#include "db/records.hpp"

namespace quorvane::db {
namespace {

constexpr std::string_view kCrashReportingKey = "crash_reporting_enabled";

// The stored value, or nothing when the key is absent.
Result<std::optional<std::string>> read_setting(sqlite3* conn, std::string_view key) {
  auto stmt = Statement::prepare(conn, "SELECT value FROM app_settings WHERE key = ?1");
  if (!stmt) return stmt.failure();
  if (Status bound = stmt->bind(1, key); !bound) return bound.failure();
  auto has_row = stmt->step();
  if (!has_row) return has_row.failure();
  if (!has_row.value()) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

Result<std::int64_t> write_setting(sqlite3* conn, std::string_view key, std::string_view value, const std::string& step) {
  return run_write(conn, "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", step, key, value);
}

json crash_report_row(const Statement& stmt) {
  json row = json::object();
  row["id"] = stmt.column_text(0);
  row["timestamp"] = stmt.column_int64(1);
  row["error"] = stmt.column_text(2);
  row["stack"] = stmt.column_text(3);
  row["appVersion"] = stmt.column_text(4);
  row["os"] = stmt.column_text(5);
  row["source"] = stmt.column_text(6);
  return row;
}

json sync_state_row(const Statement& stmt) {
  json row = json::object();
  row["peerId"] = stmt.column_text(0);
  row["siteId"] = stmt.column_text(1);
  row["lastSeenVersion"] = stmt.column_int64(2);
  return row;
}

void register_app_settings(Registry& registry) {
  registry.add("db_get_app_setting", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      auto value = read_setting(conn, args.text("key"));
      if (!value) return value.failure("get app setting failed: ");
      return value.value() ? json(*value.value()) : json();
    });
  });
  registry.add("db_set_app_setting", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return null_or_failure(write_setting(conn, args.text("key"), args.text("value"), "set app setting failed: "));
    });
  });
  registry.add("db_get_crash_reporting_enabled", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) -> CommandResult {
      // Off unless explicitly switched on; an unreadable setting counts as off.
      auto value = read_setting(conn, kCrashReportingKey);
      return json(value.ok() && value.value() == "true");
    });
  });
  registry.add("db_set_crash_reporting_enabled", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return null_or_failure(write_setting(conn, kCrashReportingKey, args.boolean("enabled") ? "true" : "false",
                                           "set crash reporting enabled failed: "));
    });
  });
}

void register_crash_reports(Registry& registry) {
  registry.add("db_add_crash_report", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      const auto& r = args.record<CrashReportPayload>("report");
      return null_or_failure(run_write(conn,
                                       "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, app_version, os, "
                                       "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                       "insert crash report failed: ", r.id, r.timestamp, r.error, r.stack,
                                       r.app_version, r.os, r.source));
    });
  });
  registry.add("db_get_crash_reports", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return read_rows(conn,
                       "SELECT id, timestamp, error, stack, app_version, os, source FROM crash_reports "
                       "ORDER BY timestamp DESC",
                       crash_report_row);
    });
  });
  registry.add("db_clear_crash_reports", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return null_or_failure(run_write(conn, "DELETE FROM crash_reports", "clear crash reports failed: "));
    });
  });
}

void register_sync_states(Registry& registry) {
  registry.add("db_save_cr_sync_state", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return null_or_failure(run_write(conn,
                                       "INSERT OR REPLACE INTO cr_sync_state (peer_id, site_id, last_seen_version) "
                                       "VALUES (?1, ?2, ?3)",
                                       "save cr sync state failed: ", args.text("peerId"), args.text("siteId"),
                                       args.integer("lastSeenVersion")));
    });
  });
  registry.add("db_get_cr_sync_states", [](const CommandArgs&, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) {
      return read_rows(conn, "SELECT peer_id, site_id, last_seen_version FROM cr_sync_state", sync_state_row);
    });
  });
}

}  // namespace

void register_setting_commands(Registry& registry) {
  register_app_settings(registry);
  register_crash_reports(registry);
  register_sync_states(registry);
}

}  // namespace quorvane::db
