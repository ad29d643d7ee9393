// Replicas exchanging change sets with the core's export and import statements converge.
#include <algorithm>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "replica.h"

namespace crsql_test {
namespace {

// All replicas of a test are database files in one directory, told apart by the name given to
// open.
class Convergence : public testing::Test {
 protected:
  std::unique_ptr<Replica> open(const char* name) { return std::make_unique<Replica>(dir_ / name); }

  // Full exchange in both directions until nothing moves.
  static void exchange(Replica& a, Replica& b) {
    // Starting from version 0 sends the full set each time, so changes that already arrived are
    // sent again and must do no harm. The third step brings b whatever a gained or settled in the
    // second.
    b.apply(a.changes_since(b.site_id(), 0));
    a.apply(b.changes_since(a.site_id(), 0));
    b.apply(a.changes_since(b.site_id(), 0));
  }

  std::filesystem::path dir_ = fresh_directory();
};

// OR IGNORE makes a second insert of a live id do nothing. The id and body are pasted into the SQL
// as they are, so callers must pass text without quotes.
void insert(Replica& r, const std::string& id, const std::string& body, int timestamp = 1) {
  r.exec("INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, "
         "encrypted, message_type, reply_to, expires_at) VALUES ('" + id + "', 'aa', 'Ann', 'bb', '" + body + "', " +
         std::to_string(timestamp) + ", 0, 'text', '', 0)");
}

TEST_F(Convergence, TwoReplicasAgreeAfterInsertsEditsDeliveryDeletesAndReinserts) {
  auto a = open("a.db"), b = open("b.db");
  insert(*a, "01A", "hello");
  insert(*a, "01B", "second");
  insert(*b, "01C", "from b");
  exchange(*a, *b);
  ASSERT_EQ(a->messages().size(), 3u);

  // The two sides edit different columns of 01A, so both edits have to survive. 01B and 01C are
  // each deleted by the replica that did not create them.
  a->exec("UPDATE messages SET body = 'edited', encrypted = 1, edited = 1, edited_at = 1700000000123 WHERE id = '01A'");
  b->exec("UPDATE messages SET delivered = MAX(delivered, 2) WHERE id = '01A'");
  b->exec("DELETE FROM messages WHERE id = '01B'");
  a->exec("DELETE FROM messages WHERE id = '01C'");
  // The delete moved the row from cl 1 to 2 and this insert moves it to 3, so b, still at 1, has
  // to take it as a new life.
  insert(*a, "01C", "back again", 7);  // re-insert of a deleted id
  exchange(*a, *b);

  EXPECT_EQ(a->messages(), b->messages());
  EXPECT_EQ(b->query_text("SELECT body FROM messages WHERE id = '01A'"), "edited");
  EXPECT_EQ(a->query_int("SELECT delivered FROM messages WHERE id = '01A'"), 2);
  EXPECT_EQ(a->query_int("SELECT count(*) FROM messages WHERE id = '01B'"), 0);
  // The timestamp 7 comes from the re-insert, while b's first insert used 1, so the joined text
  // shows that both columns carry the new life's values.
  EXPECT_EQ(b->query_text("SELECT body || timestamp FROM messages WHERE id = '01C'"), "back again7");
}

TEST_F(Convergence, OrderOfExchangeDoesNotMatter) {
  auto a = open("a.db"), b = open("b.db"), c = open("c.db");
  insert(*a, "X", "a1");
  exchange(*a, *b);
  exchange(*b, *c);
  // All three start from the same row at cl 1. a and c edit different columns within that life,
  // while b goes on to cl 3 by a delete and an insert.
  a->exec("UPDATE messages SET body = 'a2' WHERE id = 'X'");
  b->exec("DELETE FROM messages WHERE id = 'X'");
  insert(*b, "X", "b-revived");
  c->exec("UPDATE messages SET delivered = 3 WHERE id = 'X'");
  // The sets are taken once, before any receiver exists, so each order replays exactly the same
  // changes.
  auto from_a = a->changes_since("", 0), from_b = b->changes_since("", 0), from_c = c->changes_since("", 0);

  // Each of three fresh receivers applies the three change sets in a different order.
  std::vector<std::vector<Change>*> sets = {&from_a, &from_b, &from_c};
  std::vector<std::string> first;
  // next_permutation reaches all 3! = 6 orders only when it starts from the sorted one. The
  // pointers are what is sorted, so which set goes first may vary between runs.
  std::sort(sets.begin(), sets.end());
  int receiver = 0;
  do {
    // A new file for each order, so that no receiver starts with the rows of another.
    Replica r(dir_ / ("r" + std::to_string(receiver++) + ".db"));
    for (auto* set : sets) ASSERT_EQ(r.apply(*set), "");
    // The result of the first order is the measure for the rest.
    if (first.empty()) first = r.messages();
    EXPECT_EQ(r.messages(), first);
  } while (std::next_permutation(sets.begin(), sets.end()));
  // The revival (a newer life) beats the concurrent edit of the old life.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("'b-revived'"), std::string::npos);
}

TEST_F(Convergence, ConcurrentEditsOfOneColumnPickOneWinnerEverywhere) {
  auto a = open("a.db"), b = open("b.db");
  insert(*a, "M", "original");
  exchange(*a, *b);
  // Both edits start from the same col_version and end level. The two texts differ only in their
  // last byte, where b is above a.
  a->exec("UPDATE messages SET body = 'from a' WHERE id = 'M'");
  b->exec("UPDATE messages SET body = 'from b' WHERE id = 'M'");
  exchange(*a, *b);
  EXPECT_EQ(a->messages(), b->messages());
  // Equal column versions: the greater value wins.
  EXPECT_EQ(a->query_text("SELECT body FROM messages WHERE id = 'M'"), "from b");

  // A column edited twice on one side beats one edit on the other, whatever the values.
  a->exec("UPDATE messages SET body = 'a1' WHERE id = 'M'");
  a->exec("UPDATE messages SET body = 'a2' WHERE id = 'M'");
  // zzz would beat a2 if values were compared, so a2 can win only through its higher col_version.
  b->exec("UPDATE messages SET body = 'zzz' WHERE id = 'M'");
  exchange(*a, *b);
  EXPECT_EQ(b->query_text("SELECT body FROM messages WHERE id = 'M'"), "a2");
  EXPECT_EQ(a->messages(), b->messages());
}

TEST_F(Convergence, PrimaryKeyWithQuotesRoundTrips) {
  auto a = open("a.db"), b = open("b.db");
  // Two keys with quotes in them; the second would end the statement and drop the table if it were
  // pasted into SQL without escaping.
  a->exec("INSERT INTO messages (id, body) VALUES ('it''s ''odd''', 'q'), ('x''); DROP TABLE messages; --', 'evil')");
  exchange(*a, *b);
  EXPECT_EQ(b->query_text("SELECT body FROM messages WHERE id = 'it''s ''odd'''"), "q");
  EXPECT_EQ(b->query_text("SELECT body FROM messages WHERE id = 'x''); DROP TABLE messages; --'"), "evil");
  // The deletion must find the same key on b, so the quoted form has to survive in a row marker
  // too, not only in column changes.
  a->exec("DELETE FROM messages WHERE id = 'it''s ''odd'''");
  exchange(*a, *b);
  EXPECT_EQ(a->messages(), b->messages());
  EXPECT_EQ(b->messages().size(), 1u);
}

TEST_F(Convergence, ChangesRelayedThroughAThirdReplicaKeepTheirOrigin) {
  auto a = open("a.db"), b = open("b.db"), c = open("c.db");
  insert(*a, "R", "relayed");
  a->exec("UPDATE messages SET delivered = 1 WHERE id = 'R'");
  Link a_to_b(*a, *b), b_to_c(*b, *c);
  a_to_b.sync();
  b_to_c.sync();  // c never talks to a
  EXPECT_EQ(c->messages(), a->messages());

  auto at_c = c->changes_since("", 0);
  // An empty set would let the loop below pass without testing anything.
  ASSERT_FALSE(at_c.empty());
  // A change with b's id would mean that the relay had passed it on as its own.
  for (const Change& change : at_c) EXPECT_EQ(change.site_id, a->site_id()) << change.cid;
  // Nothing that a made goes back to a, and what comes back through c changes nothing.
  EXPECT_TRUE(c->changes_since(a->site_id(), 0).empty());
  // The deletion takes the same way through b, so relaying has to work for row markers as well.
  a->exec("DELETE FROM messages WHERE id = 'R'");
  a_to_b.sync();
  b_to_c.sync();
  EXPECT_TRUE(c->messages().empty());
}

TEST_F(Convergence, TombstonedMessageStaysDeletedAndTheDeletionTravels) {
  auto a = open("a.db"), b = open("b.db");
  insert(*a, "T", "tombstoned");
  exchange(*a, *b);
  b->exec("INSERT OR IGNORE INTO deleted_messages (id, deleted_at) VALUES ('T', 1)");
  b->exec("DELETE FROM messages WHERE id = 'T'");
  // This edit raises the column's version but stays in life 1, while b's delete has moved the row
  // to cl 2, so the edit has to lose on both sides.
  a->exec("UPDATE messages SET body = 'edited later' WHERE id = 'T'");
  exchange(*a, *b);
  EXPECT_TRUE(a->messages().empty());
  EXPECT_TRUE(b->messages().empty());
}

// Many replicas, random operations, random delivery with duplicates and shuffled order.
TEST_F(Convergence, RandomizedReplicasAlwaysConverge) {
  constexpr int kReplicas = 4, kRounds = 300;
  // The seed is fixed, so a failing run can be repeated with the same draws.
  std::mt19937 rng(20240611);
  std::vector<std::unique_ptr<Replica>> replicas;
  for (int i = 0; i < kReplicas; ++i) replicas.push_back(open(("r" + std::to_string(i) + ".db").c_str()));
  // So few ids make the replicas collide on the same rows often, and the one with a quote keeps
  // the escaping of keys under test.
  const std::vector<std::string> ids = {"01A", "01B", "01C", "it's", "01E"};
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  std::vector<std::vector<Change>> in_flight;

  for (int round = 0; round < kRounds; ++round) {
    Replica& r = *replicas[pick(kReplicas)];
    std::string id = ids[pick(static_cast<int>(ids.size()))];
    std::string quoted = "'" + (id == "it's" ? std::string("it''s") : id) + "'";
    std::string n = std::to_string(pick(1000));
    // Draws 0 to 6: five kinds of local write, and a shipment for both 5 and 6.
    switch (pick(7)) {
      case 0: r.exec("INSERT OR IGNORE INTO messages (id, body, timestamp) VALUES (" + quoted + ", 'b" + n + "', " + n + ")"); break;
      case 1: r.exec("UPDATE messages SET body = 'e" + n + "', edited = 1, edited_at = " + n + " WHERE id = " + quoted); break;
      case 2: r.exec("UPDATE messages SET delivered = MAX(delivered, " + std::to_string(pick(4)) + ") WHERE id = " + quoted); break;
      case 3: r.exec("DELETE FROM messages WHERE id = " + quoted); break;
      case 4: {  // several writes in one transaction
        r.exec("BEGIN");
        r.exec("INSERT OR IGNORE INTO messages (id, body) VALUES (" + quoted + ", 't" + n + "')");
        r.exec("UPDATE messages SET expires_at = " + n + " WHERE id = " + quoted);
        r.exec("COMMIT");
        break;
      }
      default: {  // ship a random replica's changes since a random point, possibly twice
        Replica& from = *replicas[pick(kReplicas)];
        // One time in three the full history is sent, otherwise the changes after a point 0 to 5
        // versions back, held at 0 or above.
        auto changes = from.changes_since("", pick(3) == 0 ? 0 : std::max<std::int64_t>(0, from.max_version() - pick(6)));
        std::shuffle(changes.begin(), changes.end(), rng);
        in_flight.push_back(changes);
        // The two copies may reach different replicas or the same one, where the second has to
        // change nothing.
        if (pick(3) == 0) in_flight.push_back(changes);
      }
    }
    // Delivery is a draw of its own, so sets wait for uneven times, overtake each other and meet
    // rows that have changed since. The receiver may even be the replica that sent the set.
    if (!in_flight.empty() && pick(2) == 0) {
      std::size_t which = rng() % in_flight.size();
      ASSERT_EQ(replicas[pick(kReplicas)]->apply(in_flight[which]), "");
      in_flight.erase(in_flight.begin() + static_cast<long>(which));
    }
  }
  // Deliver everything still in flight, then let everyone exchange fully.
  for (auto& set : in_flight) ASSERT_EQ(replicas[pick(kReplicas)]->apply(set), "");
  // A replica that has already sent in a pass can still receive changes later in it; the second
  // pass hands those on.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& from : replicas)
      for (auto& to : replicas)
        if (from != to) ASSERT_EQ(to->apply(from->changes_since(to->site_id(), 0)), "");
  // Comparing each with replica 0 is enough to show that all are equal.
  for (int i = 1; i < kReplicas; ++i) EXPECT_EQ(replicas[i]->messages(), replicas[0]->messages()) << "replica " << i;
}

}  // namespace
}  // namespace crsql_test

namespace crsql_test {
namespace {

// A number can come as text in many forms ("00", "1.0", "3.0e+5"); the column stores one.
// Merging compares the value as the column stores it, so the same change merged again
// changes nothing, and two writes of one version meet the same way in any order.
TEST(NumbersInOtherTextForms, MergeAsTheColumnStoresThem) {
  const std::string site_a(32, 'A'), site_b(32, 'B');
  struct Case {
    const char* column;
    const char* sent;
    const char* stored;  // quote() of the column afterwards
  };
  const Case cases[] = {
      {"timestamp", "00", "0"},
      {"timestamp", "1.0", "1"},
      {"timestamp", "3.0e+5", "300000"},
      {"timestamp", " 7", "7"},
      {"timestamp", "1.50", "1.5"},
      {"timestamp", "12abc", "'12abc'"},
      {"body", "00", "'00'"},
  };
  for (const Case& c : cases) {
    auto dir = fresh_directory();
    Replica r(dir / "a.db");
    r.exec("INSERT INTO messages (id, body, timestamp) VALUES ('m', 'x', 5)");
    const Change change{"messages", "'m'", c.column, std::string(c.sent), 9, 1, site_a, 1, 0};
    ASSERT_EQ(r.apply({change}), "") << c.sent;
    EXPECT_EQ(r.query_text(std::string("SELECT quote(") + c.column + ") FROM messages WHERE id = 'm'"), c.stored)
        << c.sent;
    const std::int64_t version = r.max_version();
    const auto messages = r.messages();
    ASSERT_EQ(r.apply({change}), "") << c.sent;
    EXPECT_EQ(r.max_version(), version) << c.sent << ": merged again";
    EXPECT_EQ(r.messages(), messages) << c.sent;
  }

  // Columns of REAL and NUMERIC affinity in a table of its own.
  const Case other_columns[] = {
      {"x", "5", "5.0"}, {"x", "1.50", "1.5"}, {"x", "abc", "'abc'"},
      {"n", "1e17", "100000000000000000"}, {"n", "2.50", "2.5"}, {"n", "0x10", "'0x10'"},
  };
  for (const Case& c : other_columns) {
    auto dir = fresh_directory();
    Replica r(dir / "a.db");
    r.exec("CREATE TABLE measures (id TEXT PRIMARY KEY NOT NULL, x REAL, n NUMERIC)");
    r.exec("SELECT crsql_as_crr('measures')");
    r.exec("INSERT INTO measures (id, x, n) VALUES ('m', 1, 1)");
    const Change change{"measures", "'m'", c.column, std::string(c.sent), 9, 1, site_a, 1, 0};
    ASSERT_EQ(r.apply({change}), "") << c.sent;
    EXPECT_EQ(r.query_text(std::string("SELECT quote(") + c.column + ") FROM measures WHERE id = 'm'"), c.stored)
        << c.sent;
    const std::int64_t version = r.max_version();
    ASSERT_EQ(r.apply({change}), "") << c.sent;
    EXPECT_EQ(r.max_version(), version) << c.sent << ": merged again";
  }

  // Two writes of one column version from two sites: "007" is the number 7 and beats 5
  // wherever it arrives first (compared as text as it came, "007" lost to "5" on one
  // replica and won on the other).
  auto dir = fresh_directory();
  Replica x(dir / "x.db"), y(dir / "y.db");
  for (Replica* r : {&x, &y}) r->exec("INSERT INTO messages (id, body, timestamp) VALUES ('m', 'x', 1)");
  const Change seven{"messages", "'m'", "timestamp", std::string("007"), 9, 1, site_a, 1, 0};
  const Change five{"messages", "'m'", "timestamp", std::string("5"), 9, 1, site_b, 1, 0};
  ASSERT_EQ(x.apply({seven}), "");
  ASSERT_EQ(x.apply({five}), "");
  ASSERT_EQ(y.apply({five}), "");
  ASSERT_EQ(y.apply({seven}), "");
  EXPECT_EQ(x.query_int("SELECT timestamp FROM messages WHERE id = 'm'"), 7);
  EXPECT_EQ(y.query_int("SELECT timestamp FROM messages WHERE id = 'm'"), 7);
}

}  // namespace
}  // namespace crsql_test
