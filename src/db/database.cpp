#include "db/database.hpp"

#include <utility>

#include "base/log.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace quorvane::db {
namespace {

// Closes the connection when opening fails part-way.
struct CloseUnlessOpened {
  sqlite3* conn;
  ~CloseUnlessOpened() {
    clear_statement_cache(conn);
    sqlite3_close_v2(conn);
  }
};

Status set_extension_loading(sqlite3* conn, bool enabled) {
  int now = -1;
  if (sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, enabled ? 1 : 0, &now) != SQLITE_OK ||
      now != (enabled ? 1 : 0)) {
    return fail(std::string(enabled ? "could not enable" : "could not disable") + " extension loading: " +
                error_text(conn));
  }
  return Status::success();
}

Status load_extension(sqlite3* conn, const std::filesystem::path& library) {
  if (Status s = set_extension_loading(conn, true); !s) return s;
  char* message = nullptr;
  int rc = sqlite3_load_extension(conn, library.c_str(), nullptr, &message);
  // Only this one library is ever loaded; SQL may not load others later. A connection
  // that cannot switch loading off again is not used.
  if (Status s = set_extension_loading(conn, false); !s) {
    sqlite3_free(message);
    return s;
  }
  if (rc == SQLITE_OK) return Status::success();
  std::string text = message != nullptr ? message : error_text(conn);
  sqlite3_free(message);
  return fail(text);
}

// Makes the messages table replicated once; later opens find it marked in _crr_meta.
Status enable_message_replication(sqlite3* conn) {
  if (Status s = exec(conn, "CREATE TABLE IF NOT EXISTS _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0 );");
      !s) {
    return s.failure("crr meta table creation failed: ");
  }
  auto enabled = messages_replicated(conn);
  if (!enabled) return enabled.failure("crr meta read failed: ");
  if (enabled.value()) return Status::success();
  if (Status s = exec(conn, "SELECT crsql_as_crr('messages');"); !s) return s.failure("crsql_as_crr('messages') failed: ");
  if (Status s = exec(conn, "INSERT OR REPLACE INTO _crr_meta (table_name, enabled) VALUES ('messages', 1)"); !s) {
    return s.failure("crr meta update failed: ");
  }
  return Status::success();
}

}  // namespace

Result<bool> messages_replicated(sqlite3* conn) {
  // A database that never had the extension has no metadata table: not replicated.
  auto table = Statement::prepare(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_crr_meta'");
  if (!table) return table.failure();
  auto has_table = table->step();
  if (!has_table) return has_table.failure();
  if (!has_table.value()) return false;
  auto stmt = Statement::prepare(conn, "SELECT enabled FROM _crr_meta WHERE table_name = 'messages'");
  if (!stmt) return stmt.failure();
  auto row = stmt->step();
  if (!row) return row.failure();
  return row.value() && stmt->column_int64(0) != 0;
}

Result<std::uint32_t> get_version(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, "PRAGMA user_version");
  if (!stmt) return stmt.failure("failed to read user_version: ");
  auto row = stmt->step();
  if (!row) return row.failure("failed to read user_version: ");
  if (!row.value()) return fail("failed to read user_version: no row");
  return static_cast<std::uint32_t>(stmt->column_int64(0));
}

Result<Database> Database::open(const std::filesystem::path& path,
                                const std::optional<std::filesystem::path>& extension_path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  CloseUnlessOpened closer{raw};
  if (rc != SQLITE_OK) return fail("failed to open database: " + error_text(raw));
  // Another connection to the file (a backup reader, the crash hook, a tool) makes a
  // write wait a moment instead of failing at once with "database is locked".
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) return fail("failed to set busy timeout: " + error_text(raw));

  if (Status s = exec(raw, "PRAGMA journal_mode = WAL;"); !s) return s.failure("failed to set WAL mode: ");
  if (Status s = exec(raw, "PRAGMA foreign_keys = ON;"); !s) return s.failure("failed to enable foreign keys: ");
  // Statement journals of writes that fire the replication triggers stay in memory
  // instead of a temporary file per statement.
  if (Status s = exec(raw, "PRAGMA temp_store = MEMORY;"); !s) return s.failure("failed to set temp store: ");
  if (extension_path) {
    if (Status s = load_extension(raw, *extension_path); !s) return s.failure("failed to load cr-sqlite extension: ");
  }
  if (Status s = run_migrations(raw); !s) return s.failure();
  if (extension_path) {
    if (Status s = enable_message_replication(raw); !s) return s.failure();
  }
  closer.conn = nullptr;
  return Database(raw, path, extension_path.has_value());
}

Database::Database(Database&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      path_(std::move(other.path_)),
      extension_loaded_(other.extension_loaded_),
      finalized_(other.finalized_) {}

Database::~Database() {
  if (conn_ == nullptr) return;
  if (extension_loaded_ && !finalized_) {
    if (Status s = finalize_crr(); !s) log_err("[db] " + s.error());
  }
  clear_statement_cache(conn_);
  sqlite3_close_v2(conn_);
}

Status Database::finalize_crr() {
  finalized_ = true;
  if (Status s = exec(conn_, "SELECT crsql_finalize();"); !s) return s.failure("crsql_finalize failed: ");
  return Status::success();
}

}  // namespace quorvane::db
