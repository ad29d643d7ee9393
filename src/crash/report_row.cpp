/*
 * Writes a crash report as a database row through a prepared statement, deriving both the row id
 * and the timestamp from the report's one time value.
 */
#include "crash/report_row.hpp"

#include <cstdio>

namespace quorvane::crash {

// For example, 255 gives "crash-ff".
std::string report_id(long long millis) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(millis < 0 ? 0 : millis));
  return std::string("crash-") + hex;
}

Status insert_report(sqlite3* conn, const CrashReport& report) {
  const std::string sql =
      "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, app_version, os, source) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '" + std::string(config::kNativeCrashSource) + "')";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return fail("prepare failed: " + std::string(sqlite3_errmsg(conn)));
  }
  // Clamped once here so that the id and the timestamp agree; 1712345678901 is stored as
  // 1712345678 seconds.
  const long long millis = report.millis < 0 ? 0 : report.millis;
  const std::string id = report_id(millis);
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, millis / 1000);
  sqlite3_bind_text(stmt, 3, report.error.data(), static_cast<int>(report.error.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 4, report.stack.data(), static_cast<int>(report.stack.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 5, report.app_version.data(), static_cast<int>(report.app_version.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 6, report.os.data(), static_cast<int>(report.os.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  // The message is copied before sqlite3_finalize, which may change the connection's error text. A
  // row skipped by OR IGNORE also ends in SQLITE_DONE, so a duplicate counts as success and its
  // pending file can be removed.
  const std::string error = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail("insert crash report failed: " + error);
  return Status::success();
}

}  // namespace quorvane::crash
