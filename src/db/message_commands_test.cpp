/*
 * Drives the db_* message, tombstone, search and reaction commands by name with JSON arguments and
 * checks both their answers and the rows they leave behind. Most steps go through ok(), which
 * yields a command's answer, or err(), which yields its error text; sql() and count() reach past
 * the commands to the same database for states and facts the commands do not expose. The tests
 * count on an empty store at the start, since they compare whole result lists and total row
 * counts. Messages, tombstones, searchable text and reactions live in separate tables, so the
 * deletion tests check each of them after one command.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "app/testing.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

using quorvane::testing::AppFixture;

// Each id is one letter repeated 64 times, so the sender name that message() builds from the first
// character tells the peers apart: n-a, n-b, n-c.
const std::string kAlice(64, 'a');
const std::string kBob(64, 'b');
const std::string kCarol(64, 'c');

// Gives only the fields a message must have, so whatever else a stored row shows was filled in as
// a default. All messages share one timestamp, so the order the tests expect can only come from
// the ids. An empty `from` works too: substr(0, 1) of an empty string is empty and the name
// becomes "n-".
json message(const std::string& id, const std::string& from, const std::string& to, const std::string& body = "hi") {
  return json{{"id", id}, {"senderPeerId", from}, {"senderName", "n-" + from.substr(0, 1)},
              {"recipientPeerId", to}, {"body", body}, {"timestamp", 1700000000000}};
}

// Shorthand for the tests below. The ASSERT macros in these void helpers leave only the helper,
// not the test that called it, so a test goes on after a failed add() or sql().
class MessageCommands : public AppFixture {
 protected:
  // Expects true, the answer for a newly stored row. A repeated id answers false, so the duplicate
  // test calls the command directly for its second insert.
  void add(const json& m) { ASSERT_EQ(ok("db_add_message", json{{"message", m}}.dump()), json(true)); }
  // Takes both answer shapes: arrays of plain id strings, as the tombstone and id queries give,
  // and arrays of records with an "id" key. The order of the answer is kept, so tests can check
  // it.
  std::vector<std::string> ids_of(const json& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.is_string() ? row.get<std::string>() : row["id"].get<std::string>());
    return ids;
  }
  // Runs directly on the connection, past the commands, to set up states such as chosen tombstone
  // times or a dropped table.
  void sql(const std::string& text) { ASSERT_TRUE(exec(raw_db(), text).ok()) << text; }
  // Reads the first column of the first row, so the query has to yield at least one row. COUNT(*)
  // always does; a plain SELECT needs a matching row.
  std::int64_t count(const std::string& sql) {
    auto stmt = Statement::prepare(raw_db(), sql);
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0);
  }
  // Sender name and timestamp are fixed, so entries differ only in id and text, and a search hit
  // in these tests comes from the text.
  void index(const std::string& id, const std::string& text) {
    ok("db_index_message",
       json{{"message", {{"messageId", id}, {"plaintextBody", text}, {"senderName", "s"}, {"timestamp", 1}}}}.dump());
  }
  json search(const std::string& query) { return ok("db_search_messages", json{{"query", query}}.dump()); }
};

TEST_F(MessageCommands, StoresFullRecordWithKeysInOrderAndDefaults) {
  // Sets every optional field to something other than its default, so a field dropped on the way
  // in or out would show in the comparison below.
  json full = message("01A", kAlice, kBob, "sealed");
  full["encrypted"] = true;
  full["messageType"] = "file-offer";
  full["replyTo"] = "009";
  full["expiresAt"] = 42;
  add(full);
  add(message("01B", kBob, kAlice));

  json rows = ok("db_get_all_messages");
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the dumped text instead of the json values makes the order of the keys part of the
  // check. The keys edited, editedAt and deliveryStatus were not sent and appear with their
  // starting values.
  EXPECT_EQ(rows[0].dump(),
            json({{"id", "01A"}, {"senderPeerId", kAlice}, {"senderName", "n-a"}, {"recipientPeerId", kBob},
                  {"body", "sealed"}, {"timestamp", 1700000000000}, {"encrypted", true},
                  {"messageType", "file-offer"}, {"replyTo", "009"}, {"edited", false}, {"editedAt", 0},
                  {"deliveryStatus", 0}, {"expiresAt", 42}})
                .dump());
  // The second message sent none of the optional fields, so these are the stored defaults: type
  // "text", not encrypted, no reply target, no expiry.
  EXPECT_EQ(rows[1]["messageType"], "text");
  EXPECT_EQ(rows[1]["encrypted"], false);
  EXPECT_EQ(rows[1]["replyTo"], "");
  EXPECT_EQ(rows[1]["expiresAt"], 0);
}

TEST_F(MessageCommands, DuplicateIdAnswersFalseAndKeepsStoredRow) {
  // The row is changed after the insert on purpose: a second insert that replaced the row would
  // reset the delivery status and the edit marks as well as the body.
  add(message("01A", kAlice, kBob, "first"));
  ok("db_mark_delivered", R"({"id":"01A","status":2})");
  ok("db_edit_message", R"({"id":"01A","newBody":"edited","encrypted":true,"editedAt":77})");

  EXPECT_EQ(ok("db_add_message", json{{"message", message("01A", kAlice, kBob, "again")}}.dump()), json(false));
  json row = ok("db_get_all_messages")[0];
  EXPECT_EQ(row["body"], "edited");
  EXPECT_EQ(row["encrypted"], true);
  EXPECT_EQ(row["edited"], true);
  EXPECT_EQ(row["editedAt"], 77);
  EXPECT_EQ(row["deliveryStatus"], 2);
}

TEST_F(MessageCommands, PayloadErrorsAreRefusedBeforeTheHandler) {
  json no_body = message("01A", kAlice, kBob);
  // The remaining fields are valid, so the error can only be about the missing one.
  no_body.erase("body");
  EXPECT_EQ(err("db_add_message", json{{"message", no_body}}.dump()),
            "invalid args `message` for command `db_add_message`: missing field `body`");
  json bad_timestamp = message("01A", kAlice, kBob);
  bad_timestamp["timestamp"] = "now";
  EXPECT_NE(err("db_add_message", json{{"message", bad_timestamp}}.dump()).find("invalid args `message`"),
            std::string::npos);
  // Neither refused message reached the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(MessageCommands, TextIsStoredVerbatimNeverAsSql) {
  // The quote and bracket would close a string literal and a value list if the text were pasted
  // into a statement, and the DROP would then run. Reading the same text back as id and body shows
  // it travelled as a value.
  const std::string hostile = "x'); DROP TABLE messages; --";
  add(message(hostile, kAlice, kBob, hostile));
  json rows = ok("db_get_messages", json{{"peerId1", kAlice}, {"peerId2", kBob}}.dump());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], hostile);
  EXPECT_EQ(rows[0]["body"], hostile);
}

TEST_F(MessageCommands, DeliveryStatusOnlyRises) {
  // Both rows start at status 0. 01A goes to 1, then 3; the later 1, the null and the batch's 2 do
  // not lower it. 01B goes straight from 0 to 2 in the batch.
  add(message("01A", kAlice, kBob));
  add(message("01B", kAlice, kBob));
  ok("db_mark_delivered", R"({"id":"01A"})");  // default: sent
  EXPECT_EQ(ok("db_get_all_messages")[0]["deliveryStatus"], 1);
  ok("db_mark_delivered", R"({"id":"01A","status":3})");
  ok("db_mark_delivered", R"({"id":"01A","status":1})");
  ok("db_mark_delivered", R"({"id":"01A","status":null})");
  ok("db_mark_delivered", R"({"id":"unknown","status":3})");
  ok("db_mark_delivered_batch", R"({"ids":["01A","01B","unknown"],"status":2})");

  json rows = ok("db_get_all_messages");
  EXPECT_EQ(rows[0]["deliveryStatus"], 3);
  EXPECT_EQ(rows[1]["deliveryStatus"], 2);
  // Marking an unknown id succeeds but creates no row.
  EXPECT_EQ(rows.size(), 2u);
  // The single command falls back to sent when status is left out; the batch command has no such
  // default and refuses.
  EXPECT_NE(err("db_mark_delivered_batch", R"({"ids":["01A"]})").find("missing required key status"), std::string::npos);
}

TEST_F(MessageCommands, ConversationReadsAreOrderedAndExcludeOtherConversations) {
  // Inserted out of id order, so an answer in insertion order would fail. 02 and 04 share the
  // sender Alice with the wanted conversation but have other recipients.
  add(message("03", kBob, kAlice));
  add(message("01", kAlice, kBob));
  add(message("02", kAlice, kCarol));
  add(message("04", kAlice, "group-x"));

  // The peers are named in the opposite order to message 01, whose sender is Alice: a conversation
  // is the same whichever peer comes first.
  const std::string pair = json{{"peerId1", kBob}, {"peerId2", kAlice}}.dump();
  EXPECT_EQ(ids_of(ok("db_get_messages", pair)), (std::vector<std::string>{"01", "03"}));
  EXPECT_EQ(ids_of(ok("db_get_message_ids", pair)), (std::vector<std::string>{"01", "03"}));
  EXPECT_EQ(ids_of(ok("db_get_all_messages")), (std::vector<std::string>{"01", "02", "03", "04"}));
  // An empty lastId sorts before every id here and so yields everything; "02" itself is left out
  // of the next answer.
  EXPECT_EQ(ids_of(ok("db_get_messages_since", R"({"lastId":""})")), (std::vector<std::string>{"01", "02", "03", "04"}));
  EXPECT_EQ(ids_of(ok("db_get_messages_since", R"({"lastId":"02"})")), (std::vector<std::string>{"03", "04"}));
}

TEST_F(MessageCommands, AllMessagesReadNewestFirstInPagesEachInIdOrder) {
  // Insertion order differs from id order so that paging cannot lean on it.
  for (const char* id : {"05", "01", "04", "02", "03"}) add(message(id, kAlice, kBob));
  const auto page = [&](const json& args) { return ids_of(ok("db_get_all_messages", args.dump())); };
  using Ids = std::vector<std::string>;

  // json::object() is spelled out because an empty brace list would make a null json, which dumps
  // as null and not as {}.
  EXPECT_EQ(page(json::object()), (Ids{"01", "02", "03", "04", "05"}));
  // A limit picks the newest rows, yet the page itself still reads oldest first. Walking back with
  // the first id of each page as the next cursor gives 04 05, then 02 03, then 01, then nothing;
  // the cursor's own row is not repeated.
  EXPECT_EQ(page({{"limit", 2}}), (Ids{"04", "05"}));
  EXPECT_EQ(page({{"limit", 2}, {"beforeId", "04"}}), (Ids{"02", "03"}));
  EXPECT_EQ(page({{"limit", 2}, {"beforeId", "02"}}), (Ids{"01"}));
  EXPECT_EQ(page({{"limit", 2}, {"beforeId", "01"}}), Ids{});
  EXPECT_EQ(page({{"limit", 10}}), (Ids{"01", "02", "03", "04", "05"}));
  // A cursor between stored ids, a cursor alone, and an empty cursor (from the newest).
  EXPECT_EQ(page({{"limit", 2}, {"beforeId", "035"}}), (Ids{"02", "03"}));
  // "035" above sorts between "03" and "04" as text, so a cursor need not be a stored id.
  EXPECT_EQ(page({{"beforeId", "03"}}), (Ids{"01", "02"}));
  EXPECT_EQ(page({{"limit", 1}, {"beforeId", ""}}), Ids{"05"});
  EXPECT_EQ(page({{"limit", nullptr}, {"beforeId", nullptr}}), (Ids{"01", "02", "03", "04", "05"}));
  // Rows read through a page are the same records as the whole read's.
  EXPECT_EQ(ok("db_get_all_messages", R"({"limit":1})")[0], ok("db_get_all_messages")[4]);
}

TEST_F(MessageCommands, AllMessagesRefuseBadPageArguments) {
  add(message("01", kAlice, kBob));
  // Numbers of the right type but out of range get a message about the range; the wrong types
  // below get the argument error, which names the key and the command.
  EXPECT_EQ(err("db_get_all_messages", R"({"limit":0})"), "invalid limit: must be at least 1");
  EXPECT_EQ(err("db_get_all_messages", R"({"limit":-5})"), "invalid limit: must be at least 1");
  for (const char* bad : {R"({"limit":"10"})", R"({"limit":1.5})"}) {
    // rfind with position 0 matches only at the start of the text, so this checks the prefix and
    // leaves the wording after it open.
    EXPECT_EQ(err("db_get_all_messages", bad).rfind("invalid args `limit` for command `db_get_all_messages`", 0), 0u) << bad;
  }
  for (const char* bad : {R"({"beforeId":7})", R"({"beforeId":["01"]})"}) {
    EXPECT_EQ(err("db_get_all_messages", bad).rfind("invalid args `beforeId` for command `db_get_all_messages`", 0), 0u) << bad;
  }
}

TEST_F(MessageCommands, MissingMessagesAnswerOnlyUnknownIdsOfTheConversation) {
  add(message("01", kAlice, kBob));
  add(message("02", kBob, kAlice));
  add(message("03", kAlice, kBob));
  // Belongs to another conversation, so it may not show up as missing even when it is not among
  // the known ids.
  add(message("09", kAlice, kCarol));

  auto missing = [&](const json& known) {
    return ids_of(ok("db_get_missing_messages", json{{"peerId1", kAlice}, {"peerId2", kBob}, {"knownIds", known}}.dump()));
  };
  EXPECT_EQ(missing(json::array()), (std::vector<std::string>{"01", "02", "03"}));
  // 09 is stored but in Carol's conversation and zz is not stored at all; neither changes the
  // answer, and only 02 is taken out.
  EXPECT_EQ(missing({"02", "09", "zz"}), (std::vector<std::string>{"01", "03"}));
  EXPECT_TRUE(missing({"01", "02", "03"}).empty());

  // Far more known ids than one statement could take as parameters.
  json many = json::array();
  // SQLite's usual default limit is 32766 parameters per statement. The one id that matters is
  // added last, so a list cut short would wrongly report 03 as missing.
  for (int i = 0; i < 40000; ++i) many.push_back("known-" + std::to_string(i));
  many.push_back("03");
  EXPECT_EQ(missing(many), (std::vector<std::string>{"01", "02"}));
}

TEST_F(MessageCommands, PeerIdsLeaveOutEmptyIdsAndGroupRecipients) {
  // Alice is found as a sender, Bob only as a recipient, and Carol as the sender to a group whose
  // own id must not appear.
  add(message("01", kAlice, kBob));
  add(message("02", kCarol, "group-1"));
  add(message("03", "", ""));
  json ids = ok("db_get_peer_ids_with_messages");
  std::vector<std::string> got = ids_of(ids);
  // Sorted here because the test does not fix the order in which the command lists peers.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{kAlice, kBob, kCarol}));
}

TEST_F(MessageCommands, DeletingTombstonesAndRemovesTextAndReactions) {
  add(message("01", kAlice, kBob));
  add(message("02", kAlice, kBob));
  // Both messages get text and a reaction, so the checks can tell removing one message's data from
  // removing everyone's.
  index("01", "secret plans");
  index("02", "public notes");
  ok("db_add_reaction", R"({"messageId":"01","emoji":"👍","peerId":"p"})");
  ok("db_add_reaction", R"({"messageId":"02","emoji":"👍","peerId":"p"})");

  ok("db_delete_single_message", R"({"id":"01"})");
  EXPECT_EQ(ids_of(ok("db_get_all_messages")), (std::vector<std::string>{"02"}));
  EXPECT_EQ(ids_of(ok("db_get_deleted_message_ids")), (std::vector<std::string>{"01"}));
  EXPECT_TRUE(search("secret").empty());
  // Looks at the stored column and not at the word index: message_fts reads its columns from
  // message_search_text, so a row left there would still hold the text even if searching no longer
  // found it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts WHERE plaintext_body LIKE '%secret%'"), 0);
  EXPECT_EQ(search("public").size(), 1u);
  json reactions = ok("db_get_all_reactions");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0]["messageId"], "02");
}

TEST_F(MessageCommands, TombstoneOfUnknownIdAndRepeatedDeleteKeepFirstTime) {
  // Deleting an id that was never stored still records a tombstone.
  ok("db_delete_single_message", R"({"id":"never-stored"})");
  // Times count in whole seconds, so two quick deletes could carry the same value anyway. Setting
  // 5 by hand makes an overwrite by the second delete visible.
  sql("UPDATE deleted_messages SET deleted_at = 5");
  ok("db_delete_single_message", R"({"id":"never-stored"})");
  EXPECT_EQ(count("SELECT deleted_at FROM deleted_messages WHERE id = 'never-stored'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deleted_messages"), 1);
}

TEST_F(MessageCommands, DeletingAConversationLeavesOthersIntact) {
  add(message("01", kAlice, kBob));
  add(message("02", kBob, kAlice));
  add(message("03", kAlice, kCarol));
  // The shared "word" makes one search match all three entries, so the single hit later shows that
  // the other two are gone from the index.
  for (const char* id : {"01", "02", "03"}) index(id, std::string("word") + " m" + id);
  ok("db_add_reaction", R"({"messageId":"02","emoji":"x","peerId":"p"})");
  ok("db_add_reaction", R"({"messageId":"03","emoji":"x","peerId":"p"})");

  // Bob and Alice are given in the reverse order of message 01 and in the order of message 02;
  // both directions must go.
  ok("db_delete_messages_for_peer", json{{"peerId1", kBob}, {"peerId2", kAlice}}.dump());
  EXPECT_EQ(ids_of(ok("db_get_all_messages")), (std::vector<std::string>{"03"}));
  std::vector<std::string> tombstones = ids_of(ok("db_get_deleted_message_ids"));
  std::sort(tombstones.begin(), tombstones.end());
  EXPECT_EQ(tombstones, (std::vector<std::string>{"01", "02"}));
  json hits = search("word");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["messageId"], "03");
  EXPECT_EQ(ok("db_get_all_reactions").size(), 1u);
}

TEST_F(MessageCommands, ClearingTombstonesEverythingAndEmptiesIndexAndReactions) {
  add(message("01", kAlice, kBob));
  add(message("02", kAlice, kCarol));
  index("01", "alpha");
  index("02", "beta");
  ok("db_add_reaction", R"({"messageId":"01","emoji":"x","peerId":"p"})");

  ok("db_clear_messages");
  EXPECT_TRUE(ok("db_get_all_messages").empty());
  EXPECT_EQ(ok("db_get_deleted_message_ids").size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts"), 0);
  EXPECT_TRUE(ok("db_get_all_reactions").empty());

  // Clearing messages leaves tombstones behind, one for each message; dropping those takes this
  // separate command.
  ok("db_clear_deleted_messages");
  EXPECT_TRUE(ok("db_get_deleted_message_ids").empty());
}

TEST_F(MessageCommands, PruningDropsOldTombstonesThenOldestBeyondTheCap) {
  const std::int64_t now = now_seconds();
  // 31 days of 86400 seconds each, 2678400 in all, before now.
  const std::int64_t old = now - 31 * 86400;
  sql("INSERT INTO deleted_messages (id, deleted_at) VALUES ('aged', " + std::to_string(old) +
                     "), ('zero', 0), ('t1', " + std::to_string(now - 300) + "), ('t2', " + std::to_string(now - 200) +
                     "), ('t3', " + std::to_string(now - 100) + ")");
  // 'aged' goes by age; then 4 remain for a cap of 2: the two oldest, 'zero' and 't1', go.
  EXPECT_EQ(ok("db_prune_deleted_ids", R"({"maxKeep":2})"), json(3));
  std::vector<std::string> kept = ids_of(ok("db_get_deleted_message_ids"));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"t2", "t3"}));

  // Two tombstones are left, fewer than the cap of 5, so nothing goes. A negative cap then keeps
  // none and removes both.
  EXPECT_EQ(ok("db_prune_deleted_ids", R"({"maxKeep":5})"), json(0));
  EXPECT_EQ(ok("db_prune_deleted_ids", R"({"maxKeep":-3})"), json(2));
  EXPECT_TRUE(ok("db_get_deleted_message_ids").empty());
}

// The most negative limit the bridge passes through once overflowed `count - maxKeep`;
// it removes every tombstone like any other negative limit.
TEST_F(MessageCommands, PruningWithTheMostNegativeLimitRemovesEveryTombstone) {
  const std::int64_t now = now_seconds();
  sql("INSERT INTO deleted_messages (id, deleted_at) VALUES ('t1', " + std::to_string(now - 20) + "), ('t2', " +
      std::to_string(now - 10) + "), ('t3', 0)");
  EXPECT_EQ(ok("db_prune_deleted_ids", R"({"maxKeep":-9223372036854775808})"), json(3));
  EXPECT_TRUE(ok("db_get_deleted_message_ids").empty());
  // Run again on an empty table: 0 - maxKeep would be 9223372036854775808, one more than a 64-bit
  // signed integer holds, and the answer must still be 0.
  EXPECT_EQ(ok("db_prune_deleted_ids", R"({"maxKeep":-9223372036854775808})"), json(0));
}

TEST_F(MessageCommands, ReactionsAreKeyedByMessagePeerAndEmoji) {
  // Four adds make three rows: the second repeats the first exactly, while another emoji or
  // another peer counts as a reaction of its own.
  ok("db_add_reaction", R"({"messageId":"m","emoji":"👍","peerId":"p"})");
  ok("db_add_reaction", R"({"messageId":"m","emoji":"👍","peerId":"p"})");
  ok("db_add_reaction", R"({"messageId":"m","emoji":"🎉","peerId":"p"})");
  ok("db_add_reaction", R"({"messageId":"m","emoji":"👍","peerId":"q"})");
  EXPECT_EQ(ok("db_get_all_reactions").size(), 3u);

  ok("db_remove_reaction", R"({"messageId":"m","emoji":"👍","peerId":"p"})");
  // Removing a reaction that is not there succeeds and changes nothing.
  ok("db_remove_reaction", R"({"messageId":"m","emoji":"absent","peerId":"p"})");
  std::vector<std::string> rows;
  for (const auto& row : ok("db_get_all_reactions")) rows.push_back(row.dump());
  std::sort(rows.begin(), rows.end());
  // The rows are compared as dumped text, which also fixes the key order messageId, peerId, emoji.
  // After sorting, peer p comes before q.
  EXPECT_EQ(rows, (std::vector<std::string>{R"({"messageId":"m","peerId":"p","emoji":"🎉"})",
                                            R"({"messageId":"m","peerId":"q","emoji":"👍"})"}));
}

TEST_F(MessageCommands, PoisonedLockFailsEveryCommand) {
  // From here on the lock reports failure, so a reading and a writing command must both give the
  // lock error instead of touching the database.
  app_.state().db->poison();
  EXPECT_EQ(err("db_get_all_messages"), "database lock failed: poisoned lock: another task failed inside");
  EXPECT_EQ(err("db_add_reaction", R"({"messageId":"m","emoji":"x","peerId":"p"})"),
            "database lock failed: poisoned lock: another task failed inside");
}

TEST_F(MessageCommands, SqliteFailuresCarryTheirStep) {
  sql("DROP TABLE message_reactions");
  // The same missing table is reported under different prefixes, depending on which step met it.
  EXPECT_EQ(err("db_add_reaction", R"({"messageId":"m","emoji":"x","peerId":"p"})"),
            "add reaction failed: no such table: message_reactions");
  EXPECT_EQ(err("db_get_all_reactions"), "prepare failed: no such table: message_reactions");
  // The tombstone is written before the failing step, so replication still treats it as deleted.
  add(message("01", kAlice, kBob));
  // This prefix is the one remove_message_leftovers uses for its second statement; its first
  // deletes from message_search_text, which still exists, and so gets through.
  EXPECT_EQ(err("db_delete_single_message", R"({"id":"01"})"), "delete reactions failed: no such table: message_reactions");
  EXPECT_EQ(ids_of(ok("db_get_deleted_message_ids")), (std::vector<std::string>{"01"}));
}

}  // namespace
}  // namespace quorvane::db
