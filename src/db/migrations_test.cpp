// Opening databases left at older schema versions by earlier builds.
#include "db/migrations.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/testing.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace quorvane::db {
namespace {

using quorvane::testing::TempDir;

// A raw connection to a fixture file, closed at the end of the scope.
class RawFile {
 public:
  // sqlite3_open creates a missing file, which is how make_fixture gets a new database from a bare
  // path.
  explicit RawFile(const std::filesystem::path& path) { sqlite3_open(path.c_str(), &conn_); }
  ~RawFile() { sqlite3_close_v2(conn_); }
  // ASSERT_TRUE leaves only this helper, so a failing statement marks the test as failed while the
  // caller carries on with its next line.
  void exec_ok(const std::string& sql) {
    Status s = exec(conn_, sql);
    ASSERT_TRUE(s.ok()) << s.error() << " in " << sql;
  }
  // Gives the first column of the first row, or -1 when the statement can't be prepared or yields
  // no row, so a missing row is not mistaken for a count of 0.
  std::int64_t number(const std::string& sql) {
    auto stmt = Statement::prepare(conn_, sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    if (!stmt || !stmt->step().value()) return -1;
    return stmt->column_int64(0);
  }
  std::string text(const std::string& sql) {
    auto stmt = Statement::prepare(conn_, sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error();
    if (!stmt || !stmt->step().value()) return "<none>";
    return stmt->column_text(0);
  }
  sqlite3* conn() { return conn_; }

 private:
  sqlite3* conn_ = nullptr;
};

// Builds a file as an earlier build left it: the migrations up to `version`, then rows
// in the tables that existed at that version.
void make_fixture(const std::filesystem::path& path, std::uint32_t version) {
  // Batches run here directly, without run_migrations, so nothing is logged and Database::open
  // later meets the file as an existing one. The loop may break at the first higher version
  // because the table is in ascending order.
  RawFile file(path);
  for (const Migration& m : migration_table()) {
    if (m.version > version) break;
    if (m.procedure != nullptr) {
      ASSERT_TRUE(m.procedure(file.conn()).ok());
    } else {
      file.exec_ok(std::string(m.batch));
    }
  }
  // The batches don't store a version themselves, so it is set once at the end. For fixtures past
  // 17 this also replaces the 17 that the procedure wrote.
  file.exec_ok("PRAGMA user_version = " + std::to_string(version));
  // Names only columns that exist since version 1, so the insert works for every fixture version
  // and later columns take their defaults. In fixtures from version 17 on, delivered is therefore
  // 0.
  file.exec_ok("INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp) VALUES "
               "('m1', 'alice', 'bob', 'hello', 1000), ('m2', 'bob', 'alice', 'it''s me', 2000)");
  if (version >= 4) file.exec_ok("INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) VALUES ('bob', 'aa', 1, 2)");
  if (version >= 9) file.exec_ok("INSERT INTO deleted_messages (id) VALUES ('gone')");
  if (version >= 10) file.exec_ok("INSERT INTO groups (id, name) VALUES ('g1', 'Friends')");
  if (version >= 11) file.exec_ok("INSERT INTO group_keys (group_id, symmetric_key) VALUES ('g1', 'key')");
  if (version >= 13) file.exec_ok("INSERT INTO contacts (peer_id, display_name) VALUES ('bob', 'Bob')");
  // Inserted after version 16 has already run in the fixture, so its UPDATE of zero timestamps
  // must not touch this row again.
  if (version >= 16) file.exec_ok("INSERT INTO deleted_messages (id, deleted_at) VALUES ('gone2', 0)");
  if (version >= 22) file.exec_ok("INSERT INTO app_settings (key, value) VALUES ('theme', 'dark')");
  // From version 24 on, triggers on message_search_text fill the index, so direct inserts apply
  // only to versions 21 to 23.
  if (version >= 21 && version < 24) {
    // As the index was written before it was keyed by rowid, including an entry left twice.
    file.exec_ok("INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) VALUES "
                 "('m1', 'hello over the zeppelin field', 'Ann', 1000), ('m2', 'it''s me again', 'Bob', 2000), "
                 "('m2', 'an older zeppelin copy', 'Bob', 2000)");
  }
}

struct OpenOutcome {
  Result<Database> db;
  std::string log;
};

// Captures standard output just around the open, since the migration log is written there. The
// capture ends even when opening fails, and the returned outcome keeps a successfully opened
// database open for further checks.
OpenOutcome open_capturing_log(const std::filesystem::path& path) {
  ::testing::internal::CaptureStdout();
  auto db = Database::open(path, std::nullopt);
  return {std::move(db), ::testing::internal::GetCapturedStdout()};
}

class OlderFile : public ::testing::TestWithParam<std::uint32_t> {};

// The parameter is the version the file starts at. The expected count is taken from the table, not
// from the difference of versions: from 5 it is 19, as version 6 has no entry, and from 16 it is
// 9.
TEST_P(OlderFile, MigratesToTheNewestVersionKeepingEveryRow) {
  const std::uint32_t from = GetParam();
  TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  make_fixture(path, from);

  auto opened = open_capturing_log(path);
  ASSERT_TRUE(opened.db.ok()) << opened.db.error();
  int expected_applied = 0;
  for (const Migration& m : migration_table()) {
    if (m.version <= from) continue;
    ++expected_applied;
    EXPECT_NE(opened.log.find("[db] applying migration v" + std::to_string(m.version) + ": " + std::string(m.name) + "\n"),
              std::string::npos);
  }
  EXPECT_NE(opened.log.find("[db] migrations complete: v" + std::to_string(from) + " -> v25 (" +
                            std::to_string(expected_applied) + " applied)\n"),
            std::string::npos)
      << opened.log;

  sqlite3* conn = opened.db->connection();
  EXPECT_EQ(get_version(conn).value(), 25u);
  // A second connection beside the one still open in `opened`, so these checks see what was
  // committed to the file.
  RawFile check(path);
  EXPECT_EQ(check.number("SELECT count(*) FROM messages"), 2);
  // The doubled quote in the fixture's SQL stands for a single one, and the text has to survive
  // the table copy of version 7 unchanged.
  EXPECT_EQ(check.text("SELECT body FROM messages WHERE id = 'm2'"), "it's me");
  // Every message present when the delivered column arrived counts as delivered.
  EXPECT_EQ(check.number("SELECT min(delivered) FROM messages"), from < 17 ? 1 : 0);
  EXPECT_EQ(check.number("SELECT count(*) FROM known_keys"), from >= 4 ? 1 : 0);
  // The filter also tests the defaults that versions 15 and 23 give to contacts that existed
  // before those columns.
  EXPECT_EQ(check.number("SELECT count(*) FROM contacts WHERE status = 'accepted' AND is_encrypted = 0"), from >= 13 ? 1 : 0);
  EXPECT_EQ(check.number("SELECT count(*) FROM group_keys"), from >= 11 ? 1 : 0);
  // Tombstones from before deleted_at existed are stamped with the migration time.
  if (from >= 9 && from < 16) EXPECT_GT(check.number("SELECT deleted_at FROM deleted_messages WHERE id = 'gone'"), 1700000000);
  if (from >= 16) EXPECT_EQ(check.number("SELECT deleted_at FROM deleted_messages WHERE id = 'gone2'"), 0);
  EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
  // WAL mode is stored in the file, so this connection reports it without having set it.
  EXPECT_EQ(check.text("PRAGMA journal_mode"), "wal");
  if (from >= 21) {
    // Every index entry is kept and found as before, with its snippet.
    EXPECT_EQ(check.number("SELECT count(*) FROM message_fts"), 3);
    // Two of the three entries contain the word: the one for m1 and the older copy for m2. The
    // duplicate must survive the move to message_search_text, whose message_id index is not
    // unique.
    EXPECT_EQ(check.number("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'zeppelin'"), 2);
    // Column 1 is plaintext_body. Its five words fit within the limit of 32 tokens, so the snippet
    // is the whole text without an ellipsis.
    EXPECT_EQ(check.text("SELECT snippet(message_fts, 1, '<mark>', '</mark>', '...', 32) FROM message_fts "
                         "WHERE message_fts MATCH 'zeppelin' AND message_id = 'm1'"),
              "hello over the <mark>zeppelin</mark> field");
    // Matches sender_name in both m2 entries; the default tokenizer folds case, so "bob" finds
    // "Bob".
    EXPECT_EQ(check.number("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'bob'"), 2);
    // With rank 1, FTS5 also compares the index with its external content table, and the statement
    // fails if they differ.
    check.exec_ok("INSERT INTO message_fts (message_fts, rank) VALUES ('integrity-check', 1)");
  }
}

// The first four values lie below 17 and pass through the delivered procedure; 22 and 23 already
// have message_fts and exercise its rebuild in version 24.
INSTANTIATE_TEST_SUITE_P(EarlierBuilds, OlderFile, ::testing::Values(1u, 5u, 11u, 16u, 22u, 23u));

// Versions run to 25 but 2 and 6 have no entry, which leaves 23. The first database is closed by
// its block before the second open, whose log must consist of the summary line alone.
TEST(Migrations, NewFileRunsAllTwentyThreeAndCurrentFileRunsNone) {
  TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  {
    auto first = open_capturing_log(path);
    ASSERT_TRUE(first.db.ok()) << first.db.error();
    EXPECT_NE(first.log.find("[db] migrations complete: v0 -> v25 (23 applied)\n"), std::string::npos) << first.log;
  }
  auto second = open_capturing_log(path);
  ASSERT_TRUE(second.db.ok());
  EXPECT_EQ(second.log, "[db] schema up to date at v25\n");
  // Without the extension the replication metadata is neither created nor read.
  RawFile check(path);
  EXPECT_EQ(check.number("SELECT count(*) FROM sqlite_master WHERE name = '_crr_meta'"), 0);
}

TEST(Migrations, FileFromANewerBuildIsLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  make_fixture(path, 25);
  { RawFile(path).exec_ok("PRAGMA user_version = 30"); }
  auto opened = open_capturing_log(path);
  ASSERT_TRUE(opened.db.ok());
  // The line names the schema version of this build, not the file's 30, which the next check finds
  // untouched.
  EXPECT_EQ(opened.log, "[db] schema up to date at v25\n");
  EXPECT_EQ(get_version(opened.db->connection()).value(), 30u);
}

TEST(Migrations, VersionsThatNeverExistedResumeAtTheNextRecord) {
  TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  make_fixture(path, 5);
  { RawFile(path).exec_ok("PRAGMA user_version = 6"); }
  auto opened = open_capturing_log(path);
  ASSERT_TRUE(opened.db.ok()) << opened.db.error();
  // Both searches must hit the same position, meaning the first migration logged is version 7.
  // They would also agree if neither were found, which the summary check below rules out.
  EXPECT_EQ(opened.log.find("[db] applying migration v"), opened.log.find("[db] applying migration v7:"));
  EXPECT_NE(opened.log.find("v6 -> v25 (19 applied)"), std::string::npos) << opened.log;
}

TEST(Migrations, FailingMigrationLeavesThePreviousVersionAndNoPartOfItsBatch) {
  TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  make_fixture(path, 11);
  // Migration 12 creates a table and then adds two columns; the second already exists,
  // so the batch fails after its first statements ran.
  { RawFile(path).exec_ok("ALTER TABLE messages ADD COLUMN edited_at INTEGER NOT NULL DEFAULT 0"); }

  auto opened = open_capturing_log(path);
  ASSERT_FALSE(opened.db.ok());
  EXPECT_EQ(opened.db.error(), "migration v12 failed: duplicate column name: edited_at");
  RawFile check(path);
  EXPECT_EQ(check.number("PRAGMA user_version"), 11);
  // The table comes from the batch's first statement and the edited column from its second; both
  // succeeded before the failure, so their absence shows that the rollback covers schema changes.
  EXPECT_EQ(check.number("SELECT count(*) FROM sqlite_master WHERE name = 'message_reactions'"), 0);
  EXPECT_EQ(check.number("SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'edited'"), 0);
  EXPECT_EQ(check.number("SELECT count(*) FROM messages"), 2);
}

// The column added beforehand makes the procedure's ALTER fail inside its own transaction, so this
// covers the rollback that apply_batch has no part in.
TEST(Migrations, FailingProcedureRollsBackAndKeepsTheVersion) {
  TempDir dir;
  const auto path = dir.path() / "quorvane.db";
  make_fixture(path, 16);
  { RawFile(path).exec_ok("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"); }
  auto opened = open_capturing_log(path);
  ASSERT_FALSE(opened.db.ok());
  EXPECT_EQ(opened.db.error(), "migration v17 failed: duplicate column name: delivered");
  EXPECT_EQ(RawFile(path).number("PRAGMA user_version"), 16);
}

TEST(Migrations, OpeningAnUnopenableFileReportsTheStep) {
  TempDir dir;
  auto missing_parent = Database::open(dir.path() / "no" / "such" / "quorvane.db", std::nullopt);
  ASSERT_FALSE(missing_parent.ok());
  // SQLite creates a missing file but not missing directories, so this fails at the open itself.
  EXPECT_EQ(missing_parent.error(), "failed to open database: unable to open database file");

  const auto not_a_db = dir.path() / "garbage.db";
  { std::ofstream(not_a_db) << std::string(4096, 'x'); }
  auto garbage = Database::open(not_a_db, std::nullopt);
  ASSERT_FALSE(garbage.ok());
  // SQLite doesn't read the file's header on opening, so the bad content shows up only at the
  // first statement that needs it, the switch to WAL.
  EXPECT_EQ(garbage.error(), "failed to set WAL mode: file is not a database");

  auto bad_extension = Database::open(dir.path() / "ok.db", dir.path() / "missing-extension.so");
  ASSERT_FALSE(bad_extension.ok());
  // rfind with position 0 tests for a prefix; the rest of the message comes from the platform's
  // loader and varies.
  EXPECT_EQ(bad_extension.error().rfind("failed to load cr-sqlite extension: ", 0), 0u) << bad_extension.error();
}

}  // namespace
}  // namespace quorvane::db
