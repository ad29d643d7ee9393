// Changes from outside are checked before anything is merged.
#include <gtest/gtest.h>

#include <cstdint>

#include "replica.h"

namespace crsql_test {
namespace {

// Each case breaks one field of a change that would otherwise win, so its refusal comes down to
// that field. Rows, highest version and merging flag must then be as they were.
TEST(IncomingChecks, BadChangesAreRefusedAndChangeNothing) {
  auto dir = fresh_directory();
  Replica r(dir / "a.db");
  r.exec("INSERT INTO messages (id, body) VALUES ('m', 'kept')");
  // Column version 5 beats the 1 that the local insert gave body, and causal length 1 is the row's
  // current life, so this change merges when left unedited. The site id is 32 hex digits, for 16
  // bytes.
  const Change good{"messages", "'m'", "body", "new", 5, 1, std::string(32, 'A'), 1, 0};
  struct Case {
    const char* name;
    Change change;
  };
  auto with = [&](auto edit) {
    Change c = good;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"unknown table", with([](Change& c) { c.table = "contacts"; })},
      {"internal table", with([](Change& c) { c.table = "crsql_site_id"; })},
      {"unknown column", with([](Change& c) { c.cid = "no_such_column"; })},
      {"primary key column", with([](Change& c) { c.cid = "id"; })},
      {"column name as SQL", with([](Change& c) { c.cid = "body = 'x' --"; })},
      {"pk not quoted", with([](Change& c) { c.pk = "m"; })},
      {"pk unterminated", with([](Change& c) { c.pk = "'m"; })},
      {"pk with SQL after it", with([](Change& c) { c.pk = "'m' OR 1=1"; })},
      {"pk NULL", with([](Change& c) { c.pk = "NULL"; })},
      {"site id not hex", with([](Change& c) { c.site_id = "zz"; })},
      {"site id too short", with([](Change& c) { c.site_id = std::string(30, 'A'); })},
      {"site id too long", with([](Change& c) { c.site_id = std::string(34, 'A'); })},
      {"causal length zero", with([](Change& c) { c.cl = 0; })},
      {"column version zero", with([](Change& c) { c.col_version = 0; })},
      {"column version above 2^53", with([](Change& c) { c.col_version = (std::int64_t{1} << 53) + 1; })},
      {"column version near 2^63", with([](Change& c) { c.col_version = INT64_MAX - 1; })},
      {"causal length above 2^53", with([](Change& c) { c.cl = (std::int64_t{1} << 53) + 1; })},
      {"db version above 2^53", with([](Change& c) { c.db_version = (std::int64_t{1} << 53) + 1; })},
      {"pk of the text key as a BLOB", with([](Change& c) { c.pk = "X'6d'"; })},
      {"pk of the text key as an integer", with([](Change& c) { c.pk = "7"; })},
      {"pk of the text key as a real", with([](Change& c) { c.pk = "7.5"; })},
  };
  std::int64_t version = r.max_version();
  auto before = r.messages();
  for (const Case& c : cases) {
    EXPECT_NE(r.apply({c.change}), "") << c.name;
    EXPECT_EQ(r.messages(), before) << c.name;
    EXPECT_EQ(r.max_version(), version) << c.name;
    // With the flag left at 1, later local writes would go unrecorded.
    EXPECT_EQ(r.query_int("SELECT merging FROM crsql_state"), 0) << c.name;
  }
  // The same change, well formed, is merged.
  ASSERT_EQ(r.apply({good}), "");
  // Shows that the refusals above came from the edits and not from the base change, which replaces
  // 'kept' here.
  EXPECT_EQ(r.query_text("SELECT body FROM messages WHERE id = 'm'"), "new");
}

TEST(IncomingChecks, ChangesCanOnlyBeInserted) {
  Replica r(fresh_directory() / "a.db");
  r.exec("INSERT INTO messages (id) VALUES ('m')");
  EXPECT_NE(r.exec_error("DELETE FROM crsql_changes"), "");
  EXPECT_NE(r.exec_error("UPDATE crsql_changes SET val = 'x'"), "");
  EXPECT_EQ(r.messages().size(), 1u);
}

// The incoming column version 9 beats the local 1, so the merge gets as far as writing the value.
// The flag that switches recording off has to be reset on this failing path too.
TEST(IncomingChecks, AMergeThatFailsLeavesLocalRecordingOn) {
  Replica r(fresh_directory() / "a.db");
  r.exec("INSERT INTO messages (id, body) VALUES ('m', 'x')");
  // NULL into a NOT NULL column fails inside the merge.
  Change bad{"messages", "'m'", "body", std::nullopt, 9, 1, std::string(32, 'B'), 1, 0};
  EXPECT_NE(r.apply({bad}), "");
  EXPECT_EQ(r.query_int("SELECT merging FROM crsql_state"), 0);
  // Read after the failure, so the single change counted below is the local update of body.
  std::int64_t version = r.max_version();
  r.exec("UPDATE messages SET body = 'y' WHERE id = 'm'");
  EXPECT_EQ(r.changes_since("", version).size(), 1u);
}

TEST(IncomingChecks, ClocksUpToTwoToTheFiftyThreeAreAcceptedAndLaterLocalWritesStillWin) {
  Replica r(fresh_directory() / "a.db");
  r.exec("INSERT INTO messages (id, body) VALUES ('m', 'x')");
  const std::int64_t top = std::int64_t{1} << 53;
  // The local insert holds version 1, so 2^53 - 1 wins. The local update then counts one above it
  // and reaches exactly 2^53, the highest value that other replicas still accept.
  ASSERT_EQ(r.apply({{"messages", "'m'", "body", "remote", top - 1, 1, std::string(32, 'B'), 1, 0}}), "");
  EXPECT_EQ(r.query_text("SELECT body FROM messages WHERE id = 'm'"), "remote");
  r.exec("UPDATE messages SET body = 'local' WHERE id = 'm'");
  auto changes = r.changes_since("", 0);
  // Without this flag the loop would pass even if the export held no change for body.
  bool found = false;
  for (const Change& c : changes) {
    if (c.cid != "body") continue;
    found = true;
    EXPECT_EQ(c.col_version, top);
    EXPECT_EQ(c.val, "local");
  }
  EXPECT_TRUE(found);
}

// A deleted message must not come back under a key of another kind with the same bytes.
TEST(IncomingChecks, ADeletedMessageIsNotRevivedUnderABlobKey) {
  auto dir = fresh_directory();
  Replica r(dir / "a.db");
  r.exec("INSERT INTO messages (id, body) VALUES ('m1', 'secret')");
  r.exec("DELETE FROM messages WHERE id = 'm1'");
  const std::string site(32, 'C');
  // X'6d31' holds the bytes of 'm1', but SQLite never treats a BLOB as equal to a text value.
  // Under the text key, causal length 1 would lose to the deletion's 2; under the BLOB key no
  // deletion would be found and the row would look new.
  std::string error = r.apply({{"messages", "X'6d31'", "-1", std::nullopt, 1, 1, site, 1, 0},
                               {"messages", "X'6d31'", "body", "back", 1, 1, site, 1, 1}});
  EXPECT_NE(error.find("pk of messages must be a quoted text literal"), std::string::npos) << error;
  EXPECT_EQ(r.query_int("SELECT count(*) FROM messages"), 0);
  // A row entry with a BLOB key would be exported to peers even if no message had been inserted.
  EXPECT_EQ(r.query_int("SELECT count(*) FROM messages__crsql_rows WHERE typeof(pk) != 'text'"), 0);
}

}  // namespace
}  // namespace crsql_test
