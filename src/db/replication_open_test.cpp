// Opening the database with the replication extension: the messages table is made
// replicated once and marked so, and the delivered-column migration of older replicated
// files keeps recording every column.
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/testing.hpp"
#include "db/migrations.hpp"
#include "db/sqlite.hpp"

namespace quorvane::db {
namespace {

using quorvane::testing::ScopedDataDir;
using quorvane::testing::TempDir;

// A connection of its own to a data directory's database, with the extension loaded.
class ExtensionFile {
 public:
  explicit ExtensionFile(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &conn_), SQLITE_OK);
    auto extension = find_replication_extension();
    EXPECT_TRUE(extension.has_value()) << "the replication extension is not built";
    if (!extension) return;
    sqlite3_db_config(conn_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_load_extension(conn_, extension->c_str(), nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
  }
  ~ExtensionFile() {
    sqlite3_exec(conn_, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
    sqlite3_close_v2(conn_);
  }
  void sql(const std::string& text) {
    Status s = exec(conn_, text);
    ASSERT_TRUE(s.ok()) << s.error() << " in " << text;
  }
  sqlite3* conn() { return conn_; }

 private:
  sqlite3* conn_ = nullptr;
};

// An application started on a data directory, with what it printed while starting.
class StartedApp {
 public:
  explicit StartedApp(const std::filesystem::path& dir) {
    ScopedDataDir data_dir(dir);
    ::testing::internal::CaptureStdout();
    Status started = app_.setup();
    log_ = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started.ok()) << started.error();
  }
  json ok(const std::string& name, const json& args = json::object()) {
    auto result = app_.registry().call(name, args);
    EXPECT_TRUE(result.ok()) << name << ": " << result.error();
    return result.ok() ? result.value() : json();
  }
  std::int64_t number(const std::string& query) {
    auto db = app_.state().db->lock();
    auto stmt = Statement::prepare((*db)->connection(), query);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    if (!stmt || !stmt->step().value()) return -1;
    return stmt->column_int64(0);
  }
  // How many recorded changes the export holds for the message with this id.
  std::size_t changes_of(const std::string& id) {
    json changes = ok("db_get_changes_since", {{"peerSiteId", "00"}, {"sinceVersion", 0}});
    std::size_t n = 0;
    for (const json& c : changes) n += c["pk"] == "'" + id + "'";
    return n;
  }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
  Application app_;
};

const char* kAddMessage = "INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp) VALUES ";

TEST(ReplicatedOpen, NewFileMarksMessagesReplicatedAndRecordsWrites) {
  TempDir dir;
  StartedApp app(dir.path());
  EXPECT_NE(app.log().find("[db] cr-sqlite extension loaded, CRR enabled\n"), std::string::npos) << app.log();
  EXPECT_EQ(app.number("SELECT enabled FROM _crr_meta WHERE table_name = 'messages'"), 1);
  EXPECT_EQ(app.number("SELECT count(*) FROM _crr_meta"), 1);
  app.ok("db_add_message", {{"message",
                             {{"id", "01A"}, {"senderPeerId", "a"}, {"senderName", "Ann"}, {"recipientPeerId", "b"},
                              {"body", "hi"}, {"timestamp", 5}}}});
  EXPECT_GT(app.changes_of("01A"), 0u);
}

// crsql_as_crr records every row it finds without a change record; a row written while
// recording was switched off shows whether a later open called it again.
TEST(ReplicatedOpen, ReopeningCallsAsCrrOnlyWhileTheMarkIsNotSet) {
  struct Case {
    const char* name;
    std::string set_mark;
    bool called_again;
  };
  const std::vector<Case> cases = {
      {"marked enabled", "", false},
      {"marked with enabled 0", "UPDATE _crr_meta SET enabled = 0", true},
      {"no row", "DELETE FROM _crr_meta", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    { StartedApp first(dir.path()); }
    {
      ExtensionFile file(dir.path() / "quorvane.db");
      file.sql("SELECT crsql_begin_alter('messages')");
      file.sql(std::string(kAddMessage) + "('unrecorded', 'a', 'b', 'x', 1)");
      // Below the extension's tracked rowid, so that only crsql_as_crr's pass over every row
      // finds it (a row above it counts as an insert left for later and is recorded at load).
      file.sql("UPDATE crsql_tracked SET rowid_through = (SELECT max(rowid) FROM messages)");
      if (!c.set_mark.empty()) file.sql(c.set_mark);
    }
    StartedApp again(dir.path());
    EXPECT_EQ(again.changes_of("unrecorded") > 0, c.called_again) << c.name;
    EXPECT_EQ(again.number("SELECT enabled FROM _crr_meta WHERE table_name = 'messages'"), 1) << c.name;
  }
}

// A file that an earlier build replicated at schema version 16, before delivered existed.
void make_replicated_v16_file(const std::filesystem::path& path) {
  ExtensionFile file(path);
  for (const Migration& m : migration_table()) {
    if (m.version > 16) break;
    file.sql(std::string(m.batch));
  }
  file.sql("PRAGMA user_version = 16");
  file.sql("CREATE TABLE IF NOT EXISTS _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0 );");
  file.sql("SELECT crsql_as_crr('messages')");
  file.sql("INSERT INTO _crr_meta (table_name, enabled) VALUES ('messages', 1)");
  file.sql(std::string(kAddMessage) + "('m1', 'a', 'b', 'one', 1), ('m2', 'b', 'a', 'two', 2)");
  // and one message merged from another device
  file.sql("INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], [site_id], [cl], [seq]) "
           "VALUES ('messages', '''m3''', '-1', NULL, 1, 1, X'00000000000000000000000000000001', 1, 0), "
           "('messages', '''m3''', 'body', 'three', 1, 1, X'00000000000000000000000000000001', 1, 1)");
}

// The highest change version of a file, read before the application opens it.
std::int64_t highest_version_of(const std::filesystem::path& path) {
  ExtensionFile file(path);
  auto stmt = Statement::prepare(file.conn(), "SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes");
  EXPECT_TRUE(stmt.ok());
  if (!stmt || !stmt->step().value()) return -1;
  return stmt->column_int64(0);
}

TEST(ReplicatedOpen, DeliveredMigrationOfAReplicatedFileKeepsRecordingEveryColumn) {
  TempDir dir, peer_dir;
  make_replicated_v16_file(dir.path() / "quorvane.db");
  const std::int64_t before_migration = highest_version_of(dir.path() / "quorvane.db");
  StartedApp app(dir.path());
  EXPECT_NE(app.log().find("[db] applying migration v17: add_delivered_column\n"), std::string::npos) << app.log();
  EXPECT_NE(app.log().find("[db] migrations complete: v16 -> v25 (9 applied)\n"), std::string::npos) << app.log();
  EXPECT_EQ(app.number("PRAGMA user_version"), 25);
  EXPECT_EQ(app.number("SELECT count(*) FROM messages WHERE delivered = 1"), 3);

  // What the migration wrote into the new column travels for every row, the one merged
  // from the other device included, to peers that had seen those rows already.
  json migrated = app.ok("db_get_changes_since", {{"peerSiteId", "00"}, {"sinceVersion", before_migration}});
  std::set<std::string> delivered;
  for (const json& c : migrated) {
    if (c["cid"] == "delivered" && c["val"] == "1") delivered.insert(c["pk"].get<std::string>());
  }
  EXPECT_EQ(delivered, (std::set<std::string>{"'m1'", "'m2'", "'m3'"})) << migrated.dump();

  // The new column is recorded like the old ones: its change reaches the export.
  app.ok("db_mark_delivered", {{"id", "m1"}, {"status", 3}});
  json changes = app.ok("db_get_changes_since", {{"peerSiteId", "00"}, {"sinceVersion", 0}});
  bool delivered_recorded = false;
  for (const json& c : changes) delivered_recorded = delivered_recorded || (c["cid"] == "delivered" && c["val"] == "3");
  EXPECT_TRUE(delivered_recorded) << changes.dump();

  StartedApp peer(peer_dir.path());
  peer.ok("db_apply_changes", {{"changes", changes}});
  EXPECT_EQ(peer.ok("db_get_all_messages"), app.ok("db_get_all_messages"));
}

}  // namespace
}  // namespace quorvane::db
