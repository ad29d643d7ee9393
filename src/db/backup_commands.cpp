// A one-shot copy of the whole database to a file, through SQLite's online backup.
#include <chrono>
#include <memory>
#include <thread>

#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/database.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

constexpr int kPagesPerStep = 100;
constexpr auto kPauseBetweenSteps = std::chrono::milliseconds(10);

struct ConnectionCloser {
  void operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }
};
using OwnedConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

// The path is a file name, never an SQLite URI: the connection is opened without
// SQLITE_OPEN_URI, so "file:..." names a file called that.
Result<OwnedConnection> open_destination(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  OwnedConnection dest(raw);
  if (rc != SQLITE_OK) return fail("failed to open backup destination: " + error_text(raw));
  // A destination some other program holds open waits rather than failing at once.
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
    return fail("failed to open backup destination: " + error_text(raw));
  }
  return dest;
}

Status copy_pages(sqlite3* source, sqlite3* dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) return fail("failed to initialize backup: " + error_text(dest));
  int rc = SQLITE_OK;
  while (true) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(kPauseBetweenSteps);
  }
  // Finishing records the failure, if any, on the destination connection.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail("backup failed: " + error_text(dest));
  return Status::success();
}

CommandResult backup_to(sqlite3* source, const std::string& path) {
  auto dest = open_destination(path);
  if (!dest) return dest.failure();
  if (Status copied = copy_pages(source, dest->get()); !copied) return copied.failure();
  return json();
}

}  // namespace

void register_backup_commands(Registry& registry) {
  registry.add("db_backup", [](const CommandArgs& args, AppState& state) {
    return with_connection(state, [&](sqlite3* conn) { return backup_to(conn, args.text("path")); });
  });
}

}  // namespace quorvane::db
