// The single SQLite connection that holds all local history and state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <sqlite3.h>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "command/state.hpp"

namespace quorvane::db {

class Database {
 public:
  // Opens (creating if missing) the file, sets the pragmas, loads the replication
  // extension when a path is given, brings the schema to the newest version and
  // switches on replication of the messages table when the extension is loaded.
  static Result<Database> open(const std::filesystem::path& path,
                               const std::optional<std::filesystem::path>& extension_path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* connection() const { return conn_; }
  const std::filesystem::path& path() const { return path_; }
  bool extension_loaded() const { return extension_loaded_; }

  // Lets the replication extension release what it holds before the connection closes;
  // runs once. Closing a connection the extension was never finalized on finalizes it
  // first: its kept statements would otherwise hold the connection open (and the WAL
  // unchecked) until the process ends, as after a fault poisoned the database lock.
  Status finalize_crr();

 private:
  Database(sqlite3* conn, std::filesystem::path path, bool extension_loaded)
      : conn_(conn), path_(std::move(path)), extension_loaded_(extension_loaded) {}
  sqlite3* conn_ = nullptr;
  std::filesystem::path path_;
  bool extension_loaded_ = false;
  bool finalized_ = false;
};

// The managed database state (see command/state.hpp).
using quorvane::DbState;

// How long a statement waits for another connection's lock before "database is locked".
inline constexpr int kBusyTimeoutMs = 5000;

// Whether the replication metadata marks the messages table as replicated; a missing
// metadata table or row means not replicated, a failing read is an error.
Result<bool> messages_replicated(sqlite3* conn);

// SQLite's user_version, the schema version.
Result<std::uint32_t> get_version(sqlite3* conn);

}  // namespace quorvane::db
