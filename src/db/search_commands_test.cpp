// Full-text search and backup.
#include <filesystem>
#include <fstream>
#include <string>

#include "app/testing.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

using quorvane::testing::AppFixture;
using quorvane::testing::TempDir;

// The index and search helpers go through the commands, while sql and count reach the tables
// directly through raw_db.
class SearchCommands : public AppFixture {
 protected:
  void index(const std::string& id, const std::string& body, const std::string& sender = "Sam", int timestamp = 1) {
    ok("db_index_message", json{{"message",
                                 {{"messageId", id}, {"plaintextBody", body}, {"senderName", sender},
                                  {"timestamp", timestamp}}}}
                               .dump());
  }
  void sql(const std::string& text) { ASSERT_TRUE(exec(raw_db(), text).ok()) << text; }
  // Answers the first column of the first row, or -1 when the query cannot be prepared or yields
  // no row.
  std::int64_t count(const std::string& query) {
    auto stmt = Statement::prepare(raw_db(), query);
    EXPECT_TRUE(stmt.ok()) << query;
    if (!stmt || !stmt->step().value()) return -1;
    return stmt->column_int64(0);
  }
  json search(const std::string& query, std::optional<int> limit = std::nullopt) {
    json args = {{"query", query}};
    // Without a limit the key is left out of the arguments altogether, so the command's own
    // default applies.
    if (limit) args["limit"] = *limit;
    return ok("db_search_messages", args.dump());
  }
};

TEST_F(SearchCommands, HitsCarryMarkedSnippetInKeyOrder) {
  index("m1", "meet me at the harbour tonight", "Ann", 1700);
  // Comparing the dumped text rather than parsed values also pins the order of the keys.
  EXPECT_EQ(search("harbour").dump(),
            R"([{"messageId":"m1","snippet":"meet me at the <mark>harbour</mark> tonight","senderName":"Ann","timestamp":1700}])");
}

TEST_F(SearchCommands, ReindexingReplacesTheEntry) {
  index("m1", "first wording");
  index("m1", "second wording");
  EXPECT_TRUE(search("first").empty());
  // Both wordings hold this word, so a leftover first entry would show up as a second hit.
  EXPECT_EQ(search("wording").size(), 1u);
}

TEST_F(SearchCommands, SenderNameMatchesButSnippetComesFromBody) {
  index("m1", "lunch at noon", "Zebedee");
  json hits = search("Zebedee");
  ASSERT_EQ(hits.size(), 1u);
  // The snippet is asked for from the body column, so a match in the sender's name leaves it
  // without marks.
  EXPECT_EQ(hits[0]["snippet"], "lunch at noon");
}

TEST_F(SearchCommands, QuerySyntaxIsTheEnginesAndBadSyntaxIsAnError) {
  index("m1", "red apple pie");
  index("m2", "apple red pie");
  // Bare words must all occur but in any order, so both messages match; the quoted phrase below
  // needs them adjacent and in order, which only m1 has.
  EXPECT_EQ(search("pie apple").size(), 2u);
  EXPECT_EQ(search("\"red apple\"").size(), 1u);
  // The query is a bound value, so preparing and binding succeed and the engine meets the bad
  // syntax at the first step.
  EXPECT_EQ(err("db_search_messages", R"({"query":"\"unbalanced"})").rfind("row read failed: ", 0), 0u);
  // The apostrophe cannot end an SQL string here: it reaches the full-text parser as part of the
  // query and is refused there.
  EXPECT_EQ(err("db_search_messages", R"({"query":"a' OR 1=1; --"})").rfind("row read failed: ", 0), 0u);
  EXPECT_EQ(err("db_search_messages", R"({"query":"x","limit":"5"})").rfind(
                "invalid args `limit` for command `db_search_messages`: ", 0),
            0u);
}

TEST_F(SearchCommands, LimitDefaultsToFifty) {
  // Sixty matches are more than the default of 50, so the cut shows; an explicit null limit below
  // counts as none given.
  for (int i = 0; i < 60; ++i) index("m" + std::to_string(i), "common word " + std::to_string(i));
  EXPECT_EQ(search("common").size(), 50u);
  EXPECT_EQ(search("common", 20).size(), 20u);
  EXPECT_EQ(ok("db_search_messages", R"({"query":"common","limit":null})").size(), 50u);
}

// Only the first 5 000 characters of a text are indexed, cut between characters.
TEST_F(SearchCommands, TextsAreIndexedUpToFiveThousandCharacters) {
  struct Case {
    const char* name;
    std::string filler;  // one character, repeated
  };
  const Case cases[] = {{"one byte", "a"}, {"two bytes", "\u00e9"}, {"four bytes", "\U0001F600"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    std::string body;
    // The filler and " inside " make 4990 + 8 = 4998 characters, so two characters of the second
    // run still fit and the other eight are cut along with " beyond".
    for (int i = 0; i < 4990; ++i) body += c.filler;
    body += " inside ";  // ends at character 4998
    for (int i = 0; i < 10; ++i) body += c.filler;  // crosses 5 000 within the run
    body += " beyond";
    index(id, body, std::string(6000, 'S'));
    EXPECT_EQ(count("SELECT length(plaintext_body) FROM message_search_text WHERE message_id = '" + id + "'"), 5000)
        << c.name;
    EXPECT_EQ(count("SELECT length(sender_name) FROM message_search_text WHERE message_id = '" + id + "'"), 5000)
        << c.name;
    // length() counts characters in text but bytes in a blob, so the cast shows where the cut
    // fell. With the four-byte filler that is 4990 * 4 + 8 + 2 * 4 = 19976 bytes; a cut inside a
    // sequence would give another number.
    EXPECT_EQ(count("SELECT length(CAST(plaintext_body AS BLOB)) FROM message_search_text WHERE message_id = '" + id +
                    "'"),
              static_cast<std::int64_t>(4990 * c.filler.size() + 8 + 2 * c.filler.size()))
        << c.name;
  }
  EXPECT_EQ(search("inside").size(), 3u);
  EXPECT_TRUE(search("beyond").empty());
  // A text within the limit is kept whole.
  index("short", "short text");
  EXPECT_EQ(search("text")[0]["snippet"], "short <mark>text</mark>");
}

// Replacing and removing entries keeps the full-text index consistent with its text.
TEST_F(SearchCommands, IndexStaysConsistentThroughReplacementsAndDeletes) {
  for (int round = 0; round < 3; ++round) {
    // Each round replaces the same 20 ids, so three rounds leave 20 entries and no trace of the
    // words of round 0.
    for (int i = 0; i < 20; ++i) index("m" + std::to_string(i), "round" + std::to_string(round) + " shared");
  }
  EXPECT_EQ(search("shared").size(), 20u);
  EXPECT_TRUE(search("round0").empty());
  // This test only indexes m3 and m4 and adds no messages, yet the delete command takes their
  // search text away, leaving 20 - 2 = 18.
  ok("db_delete_single_message", R"({"id":"m3"})");
  ok("db_delete_single_message", R"({"id":"m4"})");
  EXPECT_EQ(search("shared").size(), 18u);
  EXPECT_EQ(count("SELECT count(*) FROM message_search_text"), 18);
  // This insert adds no entry: it is FTS5's own check command, and the nonzero rank makes it
  // compare the index with an external content table as well. A mismatch fails the statement.
  sql("INSERT INTO message_fts (message_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(SearchCommands, BackupCopiesTheWholeDatabase) {
  TempDir out;
  const auto copy = out.path() / "copy.db";
  ok("db_set_app_setting", R"({"key":"k","value":"old"})");
  ok("db_backup", json{{"path", copy.string()}}.dump());
  // A second backup to the same file replaces the earlier copy.
  index("m1", "kept in the copy");
  ok("db_set_app_setting", R"({"key":"k","value":"v"})");
  ok("db_backup", json{{"path", copy.string()}}.dump());

  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Run against the first copy this would give NULL, as no message was indexed then and joining
  // with NULL gives NULL. "v|m1" therefore needs both later writes.
  auto stmt = Statement::prepare(conn, "SELECT (SELECT value FROM app_settings WHERE key = 'k') || '|' || "
                                       "(SELECT message_id FROM message_fts WHERE message_fts MATCH 'copy')");
  ASSERT_TRUE(stmt.ok()) << stmt.error();
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_text(0), "v|m1");
  stmt = Statement::prepare(conn, "SELECT 1");  // finalize before closing
  sqlite3_close_v2(conn);
}

TEST_F(SearchCommands, BackupPathIsAFileNameNeverAUri) {
  TempDir out;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(out.path());
  // As a URI this would name an in-memory database and write nothing to disk.
  auto result = call("db_backup", R"({"path":"file:copy.db?mode=memory"})");
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test and before the temporary folder goes.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(std::filesystem::exists(out.path() / "file:copy.db?mode=memory"));
}

TEST_F(SearchCommands, BackupIntoMissingFolderFails) {
  TempDir out;
  const std::string error = err("db_backup", json{{"path", (out.path() / "no" / "such" / "x.db").string()}}.dump());
  EXPECT_EQ(error, "failed to open backup destination: unable to open database file");
}

}  // namespace
}  // namespace quorvane::db
