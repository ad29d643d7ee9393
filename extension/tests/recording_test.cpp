// How local writes are recorded: versions, changed columns, writes without the extension,
// existing rows, alterations and value types.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "replica.h"

namespace crsql_test {
namespace {

class Recording : public testing::Test {
 protected:
  std::filesystem::path dir_ = fresh_directory();
};

std::vector<Change> changes_of(Replica& r, std::int64_t since) { return r.changes_since("", since); }

TEST_F(Recording, OneDbVersionPerTransactionAndSeqOrdersWithinIt) {
  Replica r(dir_ / "a.db");
  r.exec("INSERT INTO messages (id, body) VALUES ('a', 'x')");
  std::int64_t before = r.max_version();
  r.exec("BEGIN");
  r.exec("INSERT INTO messages (id, body) VALUES ('b', 'x'), ('c', 'y')");
  r.exec("UPDATE messages SET body = 'z' WHERE id = 'a'");
  r.exec("DELETE FROM messages WHERE id = 'c'");
  r.exec("COMMIT");
  auto tx = changes_of(r, before);
  ASSERT_FALSE(tx.empty());
  std::set<std::int64_t> versions, seqs;
  for (const Change& c : tx) {
    versions.insert(c.db_version);
    EXPECT_TRUE(seqs.insert(c.seq).second) << "seq repeated: " << c.seq;
  }
  EXPECT_EQ(versions, std::set<std::int64_t>{before + 1});

  r.exec("UPDATE messages SET body = 'later' WHERE id = 'b'");
  auto next = changes_of(r, before + 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].db_version, before + 2);
  EXPECT_EQ(r.max_version(), before + 2);
}

// The highest version is answered from the clock tables' indexes; it and a newest-first
// listing must agree with what the full listing holds.
TEST_F(Recording, NewestVersionAgreesWithTheFullListing) {
  Replica r(dir_ / "a.db");
  EXPECT_EQ(r.max_version(), 0);
  auto check = [&](const char* step) {
    std::vector<std::int64_t> versions;
    for (const Change& c : changes_of(r, 0)) versions.push_back(c.db_version);
    std::sort(versions.rbegin(), versions.rend());
    std::string listed;
    for (std::int64_t v : versions) listed += (listed.empty() ? "" : ",") + std::to_string(v);
    EXPECT_EQ(r.max_version(), versions.empty() ? 0 : versions.front()) << step;
    EXPECT_EQ(r.query_text("SELECT COALESCE(group_concat(db_version, ','), '') FROM "
                           "(SELECT db_version FROM crsql_changes ORDER BY db_version DESC LIMIT -1)"),
              listed)
        << step;
    if (versions.empty()) return;
    EXPECT_EQ(r.query_int("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes WHERE db_version > " +
                          std::to_string(versions.front())),
              0)
        << step;
    EXPECT_EQ(r.query_int("SELECT MAX(db_version) FROM crsql_changes WHERE db_version >= " +
                          std::to_string(versions.back())),
              versions.front())
        << step;
  };
  r.exec("INSERT INTO messages (id, body) VALUES ('a', 'x'), ('b', 'y')");
  check("inserted");
  r.exec("UPDATE messages SET delivered = 3 WHERE id = 'a'");
  check("a column written last");
  r.exec("DELETE FROM messages WHERE id = 'b'");
  check("a row deleted last");
  r.exec("UPDATE messages SET reply_to = 'b' WHERE id = 'a'");
  r.exec("BEGIN");
  r.exec("SELECT crsql_begin_alter('messages')");
  r.exec("ALTER TABLE messages DROP COLUMN reply_to");
  r.exec("SELECT crsql_commit_alter('messages')");
  r.exec("COMMIT");
  check("the column written last dropped");
  r.exec("UPDATE messages SET message_type = 'file' WHERE id = 'a'");
  check("written after the drop");
}

TEST_F(Recording, OnlyChangedColumnsAreRecordedWithTheLocalSiteId) {
  Replica r(dir_ / "a.db");
  r.exec("INSERT INTO messages (id, body, delivered) VALUES ('m', 'hi', 1)");
  std::int64_t after_insert = r.max_version();
  auto created = changes_of(r, 0);
  EXPECT_EQ(created.size(), 13u);  // the row marker and its 12 columns
  r.exec("UPDATE messages SET body = 'hi', delivered = MAX(delivered, 2), edited = 0 WHERE id = 'm'");
  auto updated = changes_of(r, after_insert);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].cid, "delivered");
  EXPECT_EQ(updated[0].val, "2");
  EXPECT_EQ(updated[0].col_version, 2);
  EXPECT_EQ(updated[0].cl, 1);
  EXPECT_EQ(updated[0].site_id, r.site_id());
  EXPECT_EQ(updated[0].site_id.size(), 32u);
}

TEST_F(Recording, DeleteAndReinsertMoveTheCausalLength) {
  Replica r(dir_ / "a.db");
  r.exec("INSERT INTO messages (id) VALUES ('m')");
  r.exec("DELETE FROM messages WHERE id = 'm'");
  auto deleted = changes_of(r, 0);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].cid, "-1");
  EXPECT_FALSE(deleted[0].val.has_value());
  EXPECT_EQ(deleted[0].cl, 2);
  EXPECT_EQ(deleted[0].pk, "'m'");

  r.exec("INSERT INTO messages (id, body) VALUES ('m', 'again')");
  auto revived = changes_of(r, 0);
  EXPECT_EQ(revived.size(), 13u);
  for (const Change& c : revived) EXPECT_EQ(c.cl, 3) << c.cid;
}

TEST_F(Recording, IntegerValuesLeaveAsTextAndComeBackAsIntegers) {
  Replica a(dir_ / "a.db"), b(dir_ / "b.db");
  a.exec("INSERT INTO messages (id, timestamp, edited_at) VALUES ('m', 1700000000123, 5)");
  auto changes = changes_of(a, 0);  // throws if any val is not text or NULL
  std::map<std::string, std::optional<std::string>> by_column;
  for (const Change& c : changes) by_column[c.cid] = c.val;
  EXPECT_EQ(by_column["timestamp"], "1700000000123");
  EXPECT_EQ(by_column["edited_at"], "5");
  ASSERT_EQ(b.apply(changes), "");
  EXPECT_EQ(b.query_text("SELECT typeof(timestamp) || typeof(edited_at) || typeof(body) FROM messages"),
            "integerintegertext");
  EXPECT_EQ(b.query_int("SELECT edited_at FROM messages WHERE edited_at = 5"), 5);
}

TEST_F(Recording, WritesWithoutTheExtensionAreRecordedAndExportedLater) {
  std::string site;
  std::int64_t before;
  {
    Replica r(dir_ / "a.db");
    r.exec("INSERT INTO messages (id, body) VALUES ('old', 'x')");
    site = r.site_id();
    before = r.max_version();
  }
  {
    Replica plain(dir_ / "a.db", /*with_extension=*/false);
    plain.exec("INSERT INTO messages (id, body) VALUES ('n1', 'one'), ('n2', 'two')");
    plain.exec("UPDATE messages SET body = 'changed' WHERE id = 'old'");
    plain.exec("DELETE FROM messages WHERE id = 'n2'");
  }
  Replica r(dir_ / "a.db");
  EXPECT_EQ(r.site_id(), site);  // kept in the file
  auto offline = changes_of(r, before);
  std::set<std::string> seen;
  std::int64_t last_version = before;
  for (const Change& c : offline) {
    seen.insert(c.pk + "/" + c.cid);
    EXPECT_EQ(c.site_id, site);
    // above every version used before, though the insert with the extension left
    // crsql_state's counter behind: a peer that has seen `before` still gets them
    EXPECT_GT(c.db_version, before);
    EXPECT_GE(c.db_version, last_version);
    last_version = c.db_version;
  }
  EXPECT_TRUE(seen.count("'n1'/body"));
  EXPECT_TRUE(seen.count("'old'/body"));
  EXPECT_TRUE(seen.count("'n2'/-1"));
  EXPECT_FALSE(seen.count("'n2'/body"));

  Replica peer(dir_ / "b.db");
  ASSERT_EQ(peer.apply(changes_of(r, 0)), "");
  EXPECT_EQ(peer.messages(), r.messages());
  // Versions keep growing after the offline writes.
  r.exec("UPDATE messages SET body = 'after' WHERE id = 'n1'");
  EXPECT_GT(r.max_version(), last_version);
}

TEST_F(Recording, ExistingRowsBecomeChangesAndAsCrrIsIdempotent) {
  auto file = dir_ / "a.db";
  {
    Replica plain(file, /*with_extension=*/false);
    plain.exec("INSERT INTO messages (id, body) VALUES ('p1', 'pre'), ('p2', 'pre')");
  }
  Replica r(file);
  r.exec("SELECT crsql_as_crr('messages')");
  r.exec("SELECT crsql_as_crr('messages')");
  auto changes = changes_of(r, 0);
  EXPECT_EQ(changes.size(), 2u * 13u);
  r.exec("INSERT INTO messages (id) VALUES ('p3')");
  EXPECT_EQ(changes_of(r, 0).size(), 3u * 13u);
  Replica peer(dir_ / "b.db");
  ASSERT_EQ(peer.apply(changes_of(r, 0)), "");
  EXPECT_EQ(peer.messages(), r.messages());
}

TEST_F(Recording, SiteIdIsSixteenRandomBytesPerFile) {
  Replica a(dir_ / "a.db"), b(dir_ / "b.db");
  EXPECT_EQ(a.query_int("SELECT length(crsql_site_id())"), 16);
  EXPECT_NE(a.site_id(), b.site_id());
  EXPECT_EQ(a.site_id(), a.site_id());
}

// The delivered column is added by a migration wrapped in begin/commit_alter.
TEST_F(Recording, AddedColumnIsTrackedAfterCommitAlter) {
  auto migrate_v17 = [](Replica& r) {
    r.exec("BEGIN DEFERRED");
    r.exec("SELECT crsql_begin_alter('messages');");
    r.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;"
           "UPDATE messages SET delivered = 1;");
    r.exec("SELECT crsql_commit_alter('messages');");
    r.exec("PRAGMA user_version = 17;");
    r.exec("COMMIT");
    r.exec("ALTER TABLE messages ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;");
  };
  Replica a(dir_ / "a.db", true, Schema::kBeforeDelivered), b(dir_ / "b.db", true, Schema::kBeforeDelivered);
  a.exec("INSERT INTO messages (id, body) VALUES ('m', 'before')");
  b.apply(changes_of(a, 0));
  std::int64_t before = a.max_version();
  migrate_v17(a);
  migrate_v17(b);
  // The added column's value after the migration is a change of its own.
  auto migrated = changes_of(a, before);
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0].cid, "delivered");
  EXPECT_EQ(migrated[0].val, "1");

  a.exec("UPDATE messages SET delivered = 3 WHERE id = 'm'");
  auto after = changes_of(a, before);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].cid, "delivered");
  ASSERT_EQ(b.apply(after), "");
  EXPECT_EQ(b.query_int("SELECT delivered FROM messages WHERE id = 'm'"), 3);

  a.exec("INSERT INTO messages (id, delivered) VALUES ('n', 2)");
  ASSERT_EQ(b.apply(changes_of(a, before)), "");
  EXPECT_EQ(b.query_int("SELECT delivered FROM messages WHERE id = 'n'"), 2);
}

// A column added to a replicated table reaches other replicas for every row: rows merged
// from peers as well as local ones, and also replicas that had synced past those rows.
TEST_F(Recording, AddedColumnIsFilledForRowsFromPeers) {
  auto add_pinned = [](Replica& r, int fill) {
    r.exec("BEGIN DEFERRED");
    r.exec("SELECT crsql_begin_alter('messages');");
    r.exec("ALTER TABLE messages ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"
           "UPDATE messages SET pinned = " + std::to_string(fill) + ";");
    r.exec("SELECT crsql_commit_alter('messages');");
    r.exec("COMMIT");
  };
  Replica a(dir_ / "a.db"), b(dir_ / "b.db"), c(dir_ / "c.db");
  a.exec("INSERT INTO messages (id, body) VALUES ('from-a', 'x')");
  ASSERT_EQ(b.apply(changes_of(a, 0)), "");
  b.exec("INSERT INTO messages (id, body) VALUES ('from-b', 'y')");
  b.exec("INSERT INTO messages (id, body) VALUES ('gone', 'z')");
  b.exec("DELETE FROM messages WHERE id = 'gone'");
  ASSERT_EQ(c.apply(changes_of(b, 0)), "");  // c has seen every row before the migration
  const std::int64_t synced = b.max_version();

  add_pinned(b, 7);
  std::map<std::string, std::string> pinned;
  for (const Change& change : changes_of(b, synced)) {
    if (change.cid == "pinned") pinned[change.pk] = change.val.value_or("NULL");
  }
  EXPECT_EQ(pinned, (std::map<std::string, std::string>{{"'from-a'", "7"}, {"'from-b'", "7"}}));

  // c adds the column with its default only; what b's migration wrote reaches it.
  add_pinned(c, 0);
  ASSERT_EQ(c.apply(b.changes_since(c.site_id(), synced)), "");
  EXPECT_EQ(c.query_int("SELECT count(*) FROM messages WHERE pinned = 7"), 2);
  EXPECT_EQ(c.query_int("SELECT count(*) FROM messages"), 2);
  // Later local writes of the column still win over the filled values.
  const std::int64_t filled = b.max_version();
  b.exec("UPDATE messages SET pinned = 1 WHERE id = 'from-a'");
  ASSERT_EQ(c.apply(b.changes_since(c.site_id(), filled)), "");
  EXPECT_EQ(c.query_int("SELECT pinned FROM messages WHERE id = 'from-a'"), 1);
}

// Inserts are recorded by this connection's own trigger, which marks the row entry for the
// file's trigger; the mark never outlives the statement, whatever kind of insert it was.
TEST_F(Recording, InsertsOfEveryKindLeaveNoMarkAndOneVersionPerTransaction) {
  Replica r(dir_ / "a.db");
  r.exec("INSERT INTO messages (id, body) VALUES ('a', 'x')");
  r.exec("DELETE FROM messages WHERE id = 'a'");
  std::int64_t before = r.max_version();
  r.exec("BEGIN");
  r.exec("INSERT INTO messages (id, body) VALUES ('a', 'revived'), ('b', 'new')");
  r.exec("INSERT OR REPLACE INTO messages (id, body) VALUES ('b', 'replaced')");
  r.exec("INSERT OR IGNORE INTO messages (id, body) VALUES ('b', 'ignored')");
  r.exec("INSERT INTO messages (id, body) VALUES ('c', 'x') ON CONFLICT (id) DO NOTHING");
  r.exec("COMMIT");
  EXPECT_EQ(r.query_int("SELECT count(*) FROM messages__crsql_rows WHERE implicit NOT IN (0, 1)"), 0);
  std::set<std::int64_t> versions;
  std::map<std::string, std::string> body;
  for (const Change& c : changes_of(r, before)) {
    versions.insert(c.db_version);
    if (c.cid == "body") body[c.pk] = c.val.value_or("NULL");
  }
  EXPECT_EQ(versions, std::set<std::int64_t>{before + 1});
  EXPECT_EQ(body, (std::map<std::string, std::string>{{"'a'", "revived"}, {"'b'", "replaced"}, {"'c'", "x"}}));
  Replica peer(dir_ / "b.db");
  ASSERT_EQ(peer.apply(changes_of(r, 0)), "");
  EXPECT_EQ(peer.messages(), r.messages());
}

// A replacement of a live row without the extension is recorded even though the row was
// created with it (the file's trigger must not take the entry as already recorded).
TEST_F(Recording, ReplacingARowWithoutTheExtensionIsRecorded) {
  std::int64_t before;
  {
    Replica r(dir_ / "a.db");
    r.exec("INSERT INTO messages (id, body) VALUES ('m', 'first')");
    before = r.max_version();
  }
  {
    Replica plain(dir_ / "a.db", /*with_extension=*/false);
    plain.exec("INSERT OR REPLACE INTO messages (id, body) VALUES ('m', 'second')");
  }
  Replica r(dir_ / "a.db");
  std::optional<std::string> body;
  for (const Change& c : changes_of(r, before))
    if (c.cid == "body") body = c.val;
  EXPECT_EQ(body, "second");
}

// Two connections with the extension on one file: neither may reuse a version the other
// has used, though local inserts leave crsql_state's counter behind; merges take a new
// version above both.
TEST_F(Recording, ConnectionsSharingAFileNeverReuseAVersion) {
  Replica a(dir_ / "a.db");
  Replica b(dir_ / "a.db");
  Replica peer(dir_ / "peer.db");
  peer.exec("INSERT INTO messages (id, body) VALUES ('p', 'from the peer')");
  std::int64_t last = 0;
  for (int i = 0; i < 6; ++i) {
    Replica& writer = i % 2 ? b : a;
    writer.exec("INSERT INTO messages (id, body) VALUES ('m" + std::to_string(i) + "', 'x')");
    if (i == 3) writer.exec("UPDATE messages SET body = 'y' WHERE id = 'm1'");
    std::int64_t now = writer.max_version();
    EXPECT_GT(now, last) << "write " << i;
    last = now;
  }
  ASSERT_EQ(a.apply(peer.changes_since("", 0)), "");
  std::int64_t merged = a.query_int("SELECT max(db_version) FROM crsql_changes WHERE pk = 'p'");
  EXPECT_GT(merged, last);
  b.exec("INSERT INTO messages (id, body) VALUES ('after', 'x')");
  EXPECT_GT(b.query_int("SELECT max(db_version) FROM crsql_changes WHERE pk = 'after'"), merged);
}

// With two replicated tables, a write without the extension to one still takes a version
// above an insert made with it into the other (whose version only that table's row entries
// hold).
TEST_F(Recording, WritesWithoutTheExtensionStayAboveInsertsIntoAnotherTable) {
  std::int64_t before;
  {
    Replica r(dir_ / "a.db");
    r.exec("CREATE TABLE notes (id TEXT NOT NULL PRIMARY KEY, text TEXT NOT NULL DEFAULT '')");
    r.exec("SELECT crsql_as_crr('notes')");
    r.exec("INSERT INTO notes (id, text) VALUES ('n', 'x')");
    r.exec("INSERT INTO messages (id, body) VALUES ('m', 'x')");
    r.exec("INSERT INTO notes (id, text) VALUES ('n2', 'y')");
    before = r.max_version();
  }
  {
    Replica plain(dir_ / "a.db", /*with_extension=*/false);
    plain.exec("UPDATE messages SET body = 'offline' WHERE id = 'm'");
  }
  Replica r(dir_ / "a.db");
  auto offline = changes_of(r, before);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].cid, "body");
  EXPECT_EQ(offline[0].db_version, before + 1);
}

// Local inserts leave crsql_state's counter behind; closing brings it up to the last
// version used, for any reader that knows only the counter.
TEST_F(Recording, FinalizeBringsTheStoredCounterUpToTheLastVersionUsed) {
  std::int64_t last;
  {
    Replica r(dir_ / "a.db");
    r.exec("INSERT INTO messages (id) VALUES ('a')");
    r.exec("INSERT INTO messages (id) VALUES ('b')");
    last = r.max_version();
    EXPECT_LT(r.query_int("SELECT db_version FROM crsql_state"), last);
  }
  Replica plain(dir_ / "a.db", /*with_extension=*/false);
  EXPECT_EQ(plain.query_int("SELECT db_version FROM crsql_state"), last);
}

// Files written by earlier builds hold recording triggers of another form (the insert
// triggers below are older ones) and no tracked rowid: loading the extension rewrites them,
// keeping every row and clock, and recording goes on above the versions already used.
TEST_F(Recording, OlderRecordingTriggersAreRewrittenAtLoad) {
  std::vector<std::string> rows_before;
  std::int64_t before;
  std::size_t changes_before;
  {
    Replica r(dir_ / "a.db");
    r.exec("INSERT INTO messages (id, body) VALUES ('a', 'x'), ('b', 'y')");
    r.exec("UPDATE messages SET delivered = 2 WHERE id = 'a'");
    before = r.max_version();
    changes_before = changes_of(r, 0).size();
  }
  {
    Replica plain(dir_ / "a.db", /*with_extension=*/false);
    plain.exec(R"sql(
DROP TRIGGER messages__crsql_ai;
DROP TABLE crsql_tracked;
CREATE TRIGGER "messages__crsql_ai_tx" AFTER INSERT ON "messages" BEGIN
UPDATE "messages__crsql_rows" SET implicit = 1 WHERE pk = NEW."id" AND implicit = 2;
END;
CREATE TRIGGER "messages__crsql_ai" AFTER INSERT ON "messages" WHEN (SELECT merging FROM crsql_state) IS NOT 1 BEGIN
UPDATE crsql_state SET db_version = COALESCE(hint_version, db_version + 1), seq = COALESCE(hint_seq, 0), hint_version = NULL, hint_seq = NULL;
INSERT INTO "messages__crsql_rows" (pk, cl, base_version, db_version, seq, site, implicit) SELECT NEW."id", 1, 1, db_version, seq + 0, 0, 1 FROM crsql_state WHERE true ON CONFLICT (pk) DO UPDATE SET base_version = CASE WHEN cl % 2 = 0 THEN 1 ELSE 1 + max(base_version, COALESCE((SELECT max(col_version) FROM "messages__crsql_cols" WHERE pk = NEW."id"), 0)) END, cl = cl + (cl % 2 = 0), db_version = excluded.db_version, seq = excluded.seq, site = 0, implicit = 1;
DELETE FROM "messages__crsql_cols" WHERE pk = NEW."id";
END;)sql");
    rows_before = plain.messages();
  }
  Replica r(dir_ / "a.db");
  EXPECT_EQ(r.query_int("SELECT count(*) FROM sqlite_schema WHERE name = 'messages__crsql_ai_tx'"), 0);
  EXPECT_EQ(r.query_int("SELECT count(*) FROM sqlite_schema WHERE name = 'messages__crsql_ai'"
                        " AND sql LIKE '%crsql_tracked%'"),
            1);
  EXPECT_EQ(r.query_int("SELECT rowid_through FROM crsql_tracked WHERE name = 'messages'"),
            r.query_int("SELECT max(rowid) FROM messages"));
  EXPECT_EQ(r.messages(), rows_before);
  EXPECT_EQ(changes_of(r, 0).size(), changes_before);
  EXPECT_EQ(r.max_version(), before);
  r.exec("BEGIN");
  r.exec("INSERT INTO messages (id, body) VALUES ('c', 'z'), ('d', 'w')");
  r.exec("COMMIT");
  std::set<std::int64_t> versions;
  for (const Change& c : changes_of(r, before)) versions.insert(c.db_version);
  EXPECT_EQ(versions, std::set<std::int64_t>{before + 1});
  EXPECT_EQ(changes_of(r, before).size(), 2u * 13u);
  // A file already in the current form is left as it is.
  std::int64_t schema = r.query_int("PRAGMA schema_version");
  Replica again(dir_ / "a.db");
  EXPECT_EQ(again.query_int("PRAGMA schema_version"), schema);
}

// A deleted row inserted again while an alteration has recording switched off comes back to
// life when the alteration commits, here and on a peer.
TEST_F(Recording, ARowInsertedAgainDuringAnAlterationIsLiveAfterIt) {
  Replica r(dir_ / "a.db"), peer(dir_ / "b.db");
  Link link(r, peer);
  r.exec("INSERT INTO messages (id, body) VALUES ('m', 'first'), ('n', 'x')");
  r.exec("DELETE FROM messages WHERE id = 'm'");
  link.sync();
  r.exec("BEGIN");
  r.exec("SELECT crsql_begin_alter('messages')");
  r.exec("INSERT INTO messages (id, body) VALUES ('m', 'again')");
  r.exec("SELECT crsql_commit_alter('messages')");
  r.exec("COMMIT");
  link.sync();
  EXPECT_EQ(peer.messages(), r.messages());
  EXPECT_EQ(peer.query_text("SELECT body FROM messages WHERE id = 'm'"), "again");
}

TEST_F(Recording, AlterRolledBackLeavesRecordingInPlace) {
  Replica r(dir_ / "a.db");
  r.exec("BEGIN");
  r.exec("SELECT crsql_begin_alter('messages')");
  r.exec("ROLLBACK");
  r.exec("INSERT INTO messages (id) VALUES ('m')");
  EXPECT_EQ(changes_of(r, 0).size(), 13u);
}

}  // namespace
}  // namespace crsql_test
