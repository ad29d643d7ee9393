// Known keys, groups, settings, crash reports and replication watermarks.
#include <algorithm>
#include <string>
#include <vector>

#include "app/testing.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

using quorvane::testing::AppFixture;

// Runs SQL straight on the store's raw connection, so a test can plant timestamps or drop a table,
// which the commands used here do not offer.
class StoreCommands : public AppFixture {
 protected:
  // ASSERT_TRUE needs a function returning void. On a failing statement it leaves this helper
  // only, so the calling test carries on with the failure recorded.
  void sql(const std::string& text) { ASSERT_TRUE(exec(raw_db(), text).ok()) << text; }
};

TEST_F(StoreCommands, KnownKeyUpsertKeepsFirstSeenAndDisplayName) {
  // An unknown peer answers JSON null, not an error.
  EXPECT_EQ(ok("db_get_known_key", R"({"peerId":"p1"})"), json());
  ok("db_save_known_key", R"({"peerId":"p1","x25519Public":"aa"})");
  json first = ok("db_get_known_key", R"({"peerId":"p1"})");
  EXPECT_EQ(first["firstSeen"], first["lastSeen"]);
  EXPECT_GT(first["firstSeen"].get<std::int64_t>(), 1'600'000'000);

  // Moving both stamps back to 10 makes the next save's effect visible: lastSeen must grow while
  // firstSeen stays. Without this, two quick saves could carry equal stamps and prove nothing.
  sql("UPDATE known_keys SET first_seen = 10, last_seen = 10");
  ok("db_update_known_key_display_name", R"({"peerId":"p1","displayName":"Ann"})");
  ok("db_save_known_key", R"({"peerId":"p1","x25519Public":"bb"})");
  json row = ok("db_get_known_key", R"({"peerId":"p1"})");
  EXPECT_EQ(row["x25519Public"], "bb");
  EXPECT_EQ(row["firstSeen"], 10);
  EXPECT_GT(row["lastSeen"].get<std::int64_t>(), 10);
  EXPECT_EQ(row["displayName"], "Ann");
  std::vector<std::string> keys;
  // Keys are collected in iteration order. A sorted object would start with displayName, so the
  // check holds only while json keeps insertion order.
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "x25519Public", "firstSeen", "lastSeen", "displayName"}));

  ok("db_save_known_key", R"({"peerId":"p2","x25519Public":"cc"})");
  EXPECT_EQ(ok("db_get_all_known_keys").size(), 2u);
  ok("db_clear_known_keys");
  EXPECT_TRUE(ok("db_get_all_known_keys").empty());
}

TEST_F(StoreCommands, CreatingAnExistingGroupOnlyAddsNewMembers) {
  ok("db_create_group", R"({"id":"g1","name":"First","members":["a","b"],"creatorPeerId":"a"})");
  // Fixed creation times make the listing order certain: g0 at 10 comes before g1 at 50, although
  // g1 was created first.
  sql("UPDATE groups SET created_at = 50 WHERE id = 'g1'");
  // The second call for g1 merges {a, b} with {b, c} into {a, b, c}. Its new name and its missing
  // creator leave the stored values alone.
  ok("db_create_group", R"({"id":"g1","name":"Renamed","members":["b","c"]})");
  ok("db_create_group", R"({"id":"g0","name":"Older","members":[]})");
  sql("UPDATE groups SET created_at = 10 WHERE id = 'g0'");

  json groups = ok("db_get_groups");
  ASSERT_EQ(groups.size(), 2u);
  // Comparing the dumped text also pins the field order, and shows that an omitted creator reads
  // back as an empty string.
  EXPECT_EQ(groups[0].dump(), R"({"id":"g0","name":"Older","createdAt":10,"members":[],"creatorPeerId":""})");
  EXPECT_EQ(groups[1]["name"], "First");
  EXPECT_EQ(groups[1]["createdAt"], 50);
  EXPECT_EQ(groups[1]["creatorPeerId"], "a");
  auto members = groups[1]["members"].get<std::vector<std::string>>();
  // Member order is not part of the contract, so the list is sorted before comparing.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"a", "b", "c"}));

  ok("db_remove_group_member", R"({"groupId":"g1","peerId":"b"})");
  EXPECT_EQ(ok("db_get_groups")[1]["members"].size(), 2u);
}

TEST_F(StoreCommands, GroupKeysAreKeptAsGivenAndGoWithTheirGroup) {
  // The front end hands keys already encrypted at rest; the store keeps that text as is.
  const std::string sealed_key(112, 'e');
  ok("db_create_group", R"({"id":"g1","name":"G","members":["a"]})");
  ok("db_save_group_key", json{{"groupId", "g1"}, {"symmetricKey", "old"}}.dump());
  ok("db_save_group_key", json{{"groupId", "g1"}, {"symmetricKey", sealed_key}}.dump());
  // A key can be saved without a group row. With "old" replaced by the second save for g1, two
  // keys remain in total.
  ok("db_save_group_key", R"({"groupId":"orphan","symmetricKey":"k"})");
  json keys = ok("db_get_all_group_keys");
  ASSERT_EQ(keys.size(), 2u);
  // The listing order of keys is left open, so the loop looks for g1 instead of using an index.
  for (const auto& key : keys) {
    if (key["groupId"] == "g1") EXPECT_EQ(key.dump(), json({{"groupId", "g1"}, {"symmetricKey", sealed_key}}).dump());
  }

  ok("db_delete_group", R"({"id":"g1"})");
  ok("db_delete_group", R"({"id":"orphan"})");  // no group row: members and key still go
  EXPECT_TRUE(ok("db_get_groups").empty());
  EXPECT_TRUE(ok("db_get_all_group_keys").empty());
}

TEST_F(StoreCommands, SettingsAndTheCrashReportingSwitch) {
  EXPECT_EQ(ok("db_get_app_setting", R"({"key":"absent"})"), json());
  ok("db_set_app_setting", R"({"key":"contacts_migration_v1_completed","value":"true"})");
  EXPECT_EQ(ok("db_get_app_setting", R"({"key":"contacts_migration_v1_completed"})"), json("true"));

  EXPECT_EQ(ok("db_get_crash_reporting_enabled"), json(false));
  ok("db_set_crash_reporting_enabled", R"({"enabled":true})");
  EXPECT_EQ(ok("db_get_crash_reporting_enabled"), json(true));
  // The switch lives in the general settings table as the text "true", so both pairs of commands
  // see the same value.
  EXPECT_EQ(ok("db_get_app_setting", R"({"key":"crash_reporting_enabled"})"), json("true"));
  // The match is exact: other spellings of true, and an empty text, read as off.
  for (const char* stored : {"TRUE", "1", "false", ""}) {
    ok("db_set_app_setting", json{{"key", "crash_reporting_enabled"}, {"value", stored}}.dump());
    EXPECT_EQ(ok("db_get_crash_reporting_enabled"), json(false)) << stored;
  }
  // With the table gone, reading the switch still answers false, while the general read and both
  // kinds of failure text show which step broke.
  sql("DROP TABLE app_settings");
  EXPECT_EQ(ok("db_get_crash_reporting_enabled"), json(false));
  EXPECT_EQ(err("db_get_app_setting", R"({"key":"k"})"), "get app setting failed: no such table: app_settings");
  EXPECT_EQ(err("db_set_crash_reporting_enabled", R"({"enabled":false})"),
            "set crash reporting enabled failed: no such table: app_settings");
}

TEST_F(StoreCommands, CrashReportsNewestFirstAndFirstCopyKept) {
  // Builds the argument text; fields that do not matter to the order or to duplicates stay
  // constant.
  auto report = [](const std::string& id, int timestamp, const std::string& error) {
    return json{{"report",
                 {{"id", id}, {"timestamp", timestamp}, {"error", error}, {"stack", "s"}, {"appVersion", "0.4.5"},
                  {"os", "linux"}, {"source", "frontend"}}}}
        .dump();
  };
  ok("db_add_crash_report", report("r1", 100, "first"));
  ok("db_add_crash_report", report("r2", 300, "second"));
  // Had this copy replaced the first, r1 would carry 500 and lead the list. It keeps 100 and
  // "first", so r2 at 300 leads.
  ok("db_add_crash_report", report("r1", 500, "duplicate"));
  json rows = ok("db_get_crash_reports");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"r2","timestamp":300,"error":"second","stack":"s","appVersion":"0.4.5","os":"linux","source":"frontend"})");
  EXPECT_EQ(rows[1]["error"], "first");
  EXPECT_NE(err("db_add_crash_report", R"({"report":{"id":"x"}})").find("missing field `timestamp`"), std::string::npos);
  ok("db_clear_crash_reports");
  EXPECT_TRUE(ok("db_get_crash_reports").empty());
}

TEST_F(StoreCommands, SyncWatermarksAreReplacedPerPeer) {
  ok("db_save_cr_sync_state", R"({"peerId":"p","siteId":"s1","lastSeenVersion":5})");
  // The version is 2^53 + 1, which a double cannot hold: passing through one would give
  // 9007199254740992. The save also replaces the site, leaving one row for the peer.
  ok("db_save_cr_sync_state", R"({"peerId":"p","siteId":"s2","lastSeenVersion":9007199254740993})");
  EXPECT_EQ(ok("db_get_cr_sync_states").dump(), R"([{"peerId":"p","siteId":"s2","lastSeenVersion":9007199254740993}])");
}

}  // namespace
}  // namespace quorvane::db
