// Inserts whose row entries are written later than the insert's own commit: what a crash,
// an export, a merge, another connection and a rowid used again do to them.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "replica.h"

namespace crsql_test {
namespace {

namespace fs = std::filesystem;

class Deferred : public testing::Test {
 protected:
  fs::path dir_ = fresh_directory();
};

std::int64_t row_entries(Replica& r) { return r.query_int("SELECT count(*) FROM messages__crsql_rows"); }

// The changes of each key, and the highest version among all of them.
std::map<std::string, std::vector<Change>> by_key(const std::vector<Change>& changes) {
  std::map<std::string, std::vector<Change>> keys;
  for (const Change& c : changes) keys[c.pk].push_back(c);
  return keys;
}

// The file as a power cut would leave it: every commit so far, nothing that was still to
// be written after them (the connection stays open, so no closing step runs).
void copy_as_after_a_crash(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal"}) {
    fs::path source = from.string() + suffix;
    if (fs::exists(source)) fs::copy_file(source, to.string() + suffix, fs::copy_options::overwrite_existing);
  }
}

TEST_F(Deferred, InsertsNotYetRecordedAtACrashAreRecordedAtTheNextOpenAboveEveryVersionUsed) {
  Replica r(dir_ / "a.db");
  Replica peer(dir_ / "peer.db");
  r.exec("INSERT INTO messages (id, body) VALUES ('a', 'first')");
  const std::int64_t seen = r.max_version();  // exported: a peer now holds this version
  ASSERT_EQ(peer.apply(r.changes_since(peer.site_id(), 0)), "");
  r.exec("INSERT INTO messages (id, body) VALUES ('b', 'second')");
  r.exec("INSERT INTO messages (id, body) VALUES ('c', 'third')");
  ASSERT_EQ(row_entries(r), 1) << "the inserts' commits wrote their row entries";
  copy_as_after_a_crash(dir_ / "a.db", dir_ / "crashed.db");

  Replica after(dir_ / "crashed.db");
  EXPECT_EQ(row_entries(after), 3) << "not recorded at open";
  auto keys = by_key(after.changes_since(peer.site_id(), seen));
  ASSERT_EQ(keys.size(), 2u);
  for (const char* key : {"'b'", "'c'"}) {
    ASSERT_EQ(keys[key].size(), 13u) << key;
    for (const Change& c : keys[key]) EXPECT_GT(c.db_version, seen) << key << " reuses a version the peer has";
  }
  ASSERT_EQ(peer.apply(after.changes_since(peer.site_id(), seen)), "");
  EXPECT_EQ(peer.messages(), after.messages());

  // Later writes go on above the recovered ones.
  const std::int64_t recovered = after.max_version();
  after.exec("UPDATE messages SET body = 'edited' WHERE id = 'b'");
  auto later = after.changes_since(peer.site_id(), recovered);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_GT(later[0].db_version, recovered);
}

TEST_F(Deferred, AnExportRightAfterInsertsCarriesThemAndNothingTwice) {
  Replica r(dir_ / "a.db");
  for (int i = 0; i < 5; ++i) r.exec("INSERT INTO messages (id, body) VALUES ('m" + std::to_string(i) + "', 'x')");
  auto first = r.changes_since("", 0);
  EXPECT_EQ(by_key(first).size(), 5u);
  EXPECT_EQ(first.size(), 5u * 13u);
  const std::int64_t version = r.max_version();
  EXPECT_TRUE(r.changes_since("", version).empty());
  r.exec("INSERT INTO messages (id, body) VALUES ('next', 'y')");
  auto next = r.changes_since("", version);
  EXPECT_EQ(next.size(), 13u);
  for (const Change& c : next) EXPECT_EQ(c.pk, "'next'");
}

// Each case leaves rows whose inserts are not recorded yet in a different way; the export
// that follows must carry every row as it is, and a peer must end up with the same table.
TEST_F(Deferred, EveryKindOfInsertLeftForLaterReachesAPeer) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // run, then exported once
    std::vector<std::string> after;   // run, then exported again
  };
  const std::vector<Case> cases = {
      {"the rowid of a deleted last row used again",
       {"INSERT INTO messages (id, body) VALUES ('a', '1'), ('b', '2'), ('c', '3')"},
       {"DELETE FROM messages WHERE id = 'c'", "INSERT INTO messages (id, body) VALUES ('d', '4')"}},
      {"a deleted row inserted again",
       {"INSERT INTO messages (id, body) VALUES ('a', '1')", "DELETE FROM messages WHERE id = 'a'"},
       {"INSERT INTO messages (id, body) VALUES ('a', 'again')"}},
      {"a recorded row replaced",
       {"INSERT INTO messages (id, body) VALUES ('a', '1'), ('b', '2')"},
       {"INSERT OR REPLACE INTO messages (id, body) VALUES ('a', 'replaced')"}},
      {"a row left for later, then updated and deleted beside others",
       {"INSERT INTO messages (id, body) VALUES ('a', '1')"},
       {"INSERT INTO messages (id, body) VALUES ('b', '2'), ('c', '3')",
        "UPDATE messages SET body = 'edited', delivered = 2 WHERE id = 'b'", "DELETE FROM messages WHERE id = 'c'"}},
      {"more inserts than are left for later at most",
       {},
       {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)"
        " INSERT INTO messages (id, body) SELECT 'bulk' || i, i FROM n"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    Replica r(dir_ / ("a" + std::to_string(run) + ".db"));
    Replica peer(dir_ / ("peer" + std::to_string(run++) + ".db"));
    Link link(r, peer);
    for (const std::string& sql : c.before) r.exec(sql);
    link.sync();
    for (const std::string& sql : c.after) r.exec(sql);
    link.sync();
    EXPECT_EQ(peer.messages(), r.messages()) << c.name;
    // Everything is recorded once exported: a later export from scratch says the same.
    Replica fresh(dir_ / ("fresh" + std::to_string(run) + ".db"));
    ASSERT_EQ(fresh.apply(r.changes_since("", 0)), "") << c.name;
    EXPECT_EQ(fresh.messages(), r.messages()) << c.name;
  }
}

// Inserts are left for later up to a bound; the insert past it records them all, so that
// no export or open ever has more than that to record.
TEST_F(Deferred, InsertsPastTheBoundAreRecordedWithoutAnExport) {
  Replica r(dir_ / "a.db");
  for (int i = 0; i < 300; ++i) r.exec("INSERT INTO messages (id) VALUES ('m" + std::to_string(i) + "')");
  std::int64_t recorded = row_entries(r);
  EXPECT_GE(recorded, 300 - 256);
  EXPECT_LT(recorded, 300);
  auto changes = r.changes_since("", 0);
  EXPECT_EQ(by_key(changes).size(), 300u);
  EXPECT_EQ(changes.size(), 300u * 13u);
}

// A change from a peer for a row inserted here but not yet recorded meets the local row's
// clock: two concurrent inserts of one key settle column by column by the merge rules
// (equal versions: the greater value wins), on both sides.
TEST_F(Deferred, AMergeMeetingARowNotYetRecordedTreatsItAsTheLocalInsertItIs) {
  Replica a(dir_ / "a.db"), b(dir_ / "b.db");
  a.exec("INSERT INTO messages (id, body, sender_name) VALUES ('m', 'zzz', 'Ann')");
  b.exec("INSERT INTO messages (id, body, sender_name) VALUES ('m', 'aaa', 'Bob')");
  ASSERT_EQ(a.apply(b.changes_since(a.site_id(), 0)), "");
  EXPECT_EQ(a.query_text("SELECT body || '/' || sender_name FROM messages"), "zzz/Bob");
  ASSERT_EQ(b.apply(a.changes_since(b.site_id(), 0)), "");
  EXPECT_EQ(b.messages(), a.messages());
}

// Other connections to the same file, with and without the extension: what they insert is
// exported by this one, and what they update before it is recorded counts above the insert.
TEST_F(Deferred, InsertsOfOtherConnectionsAreExportedHereAndUpdatesCountAboveThem) {
  const fs::path file = dir_ / "a.db";
  Replica here(file);
  Replica other(file);
  Replica plain(file, /*with_extension=*/false);
  here.exec("INSERT INTO messages (id, body) VALUES ('here', 'x')");
  const std::int64_t before = here.max_version();
  other.exec("INSERT INTO messages (id, body) VALUES ('other', 'x')");
  plain.exec("INSERT INTO messages (id, body) VALUES ('plain', 'x')");
  plain.exec("UPDATE messages SET body = 'edited' WHERE id = 'plain'");

  auto keys = by_key(here.changes_since("", before));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys["'other'"].size(), 13u);
  ASSERT_EQ(keys["'plain'"].size(), 13u);
  std::int64_t marker_version = 0;
  for (const Change& c : keys["'plain'"])
    if (c.cid == "-1") marker_version = c.db_version;
  for (const Change& c : keys["'plain'"]) {
    EXPECT_GT(c.db_version, before) << c.cid;
    if (c.cid != "body") continue;
    EXPECT_EQ(c.val, "edited");
    EXPECT_EQ(c.col_version, 2) << "the update does not count above the insert";
    EXPECT_GE(c.db_version, marker_version) << "the row's creation is recorded after its update";
  }
  Replica peer(dir_ / "peer.db");
  ASSERT_EQ(peer.apply(here.changes_since("", 0)), "");
  EXPECT_EQ(peer.messages(), here.messages());
  // The other connection goes on above what this one recorded.
  const std::int64_t now = here.max_version();
  other.exec("INSERT INTO messages (id) VALUES ('later')");
  auto later = other.changes_since("", now);
  ASSERT_EQ(later.size(), 13u);
  EXPECT_GT(later[0].db_version, now);
}

// Tables whose rows cannot be found by the rowid the usual way: without a rowid (every
// insert is recorded at once), and with a column named rowid (another name of it is used).
TEST_F(Deferred, TablesWithoutAPlainRowidRecordAndReachAPeer) {
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"without_rowid", "CREATE TABLE without_rowid (id TEXT NOT NULL PRIMARY KEY, note TEXT) WITHOUT ROWID"},
      {"rowid_column", "CREATE TABLE rowid_column (id TEXT NOT NULL PRIMARY KEY, rowid INTEGER, note TEXT)"},
  };
  for (const auto& [name, create] : tables) {
    Replica r(dir_ / (name + ".db")), peer(dir_ / (name + "-peer.db"));
    for (Replica* replica : {&r, &peer}) {
      replica->exec(create);
      replica->exec("SELECT crsql_as_crr('" + name + "')");
    }
    Link link(r, peer);
    r.exec("INSERT INTO " + name + " (id, note) VALUES ('a', 'one'), ('b', 'two')");
    if (name == "rowid_column") r.exec("UPDATE rowid_column SET rowid = 99 WHERE id = 'a'");
    link.sync();
    r.exec("UPDATE " + name + " SET note = 'edited' WHERE id = 'a'");
    r.exec("DELETE FROM " + name + " WHERE id = 'b'");
    r.exec("INSERT INTO " + name + " (id, note) VALUES ('c', 'three')");
    link.sync();
    const std::string rows = "SELECT group_concat(id || '=' || COALESCE(note, ''), ',') FROM (SELECT * FROM " + name +
                             " ORDER BY id)";
    EXPECT_EQ(r.query_text(rows), "a=edited,c=three") << name;
    EXPECT_EQ(peer.query_text(rows), r.query_text(rows)) << name;
  }
}

}  // namespace
}  // namespace crsql_test
