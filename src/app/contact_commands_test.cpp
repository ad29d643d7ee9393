/*
 * Runs the contact commands through the application fixture and checks both their answers and the
 * rows they leave in the table. The helpers work around the commands: unlock and lock_identity
 * change the identity held in the application state, while sql, stored and sealed_record reach the
 * database directly. A test therefore unlocks a seed first, runs commands, and then compares the
 * answer with the stored columns or the decrypted record.
 */
#include <string>

#include "app/testing.hpp"
#include "crypto/contact_data.hpp"
#include "db/query.hpp"

namespace quorvane::db {
namespace {

using quorvane::testing::AppFixture;

// Fills all bytes with one value, so seed_of(1) gives again the seed that unlock(1) installed and
// a test can seal or open records itself.
identity::Bytes32 seed_of(std::uint8_t fill) {
  identity::Bytes32 seed{};
  seed.fill(fill);
  return seed;
}

class ContactCommands : public AppFixture {
 protected:
  // Replaces any identity already present, so unlock(2) after unlock(1) switches identities. The
  // lock is taken inside the helper and not kept, since the next command needs it.
  void unlock(std::uint8_t fill) {
    auto identity = app_.state().identity->lock();
    ASSERT_TRUE(identity.ok());
    identity.value()->emplace(identity::Identity::from_secret_bytes(seed_of(fill)));
  }
  // Leaves the optional empty, which is the state the handlers answer with "Identity not
  // unlocked".
  void lock_identity() {
    auto identity = app_.state().identity->lock();
    ASSERT_TRUE(identity.ok());
    identity.value()->reset();
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  void sql(const std::string& text) { ASSERT_TRUE(exec(raw_db(), text).ok()) << text; }
  // The stored columns of one contact: display_name|status|direction|is_encrypted|blob length.
  std::string stored(const std::string& peer_id) {
    // In SQL, joining with NULL gives NULL, so the text is meaningful only when all five parts
    // have a value, as in a sealed row.
    auto stmt = Statement::prepare(raw_db(),
                                   "SELECT display_name || '|' || status || '|' || direction || '|' || is_encrypted "
                                   "|| '|' || length(encrypted_data) FROM contacts WHERE peer_id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind(1, peer_id).ok());
    auto row = stmt->step();
    // The marker differs from a sealed row with blank columns, which still shows its separators. A
    // failed step gives the marker too.
    return row.ok() && row.value() ? stmt->column_text(0) : "<none>";
  }
  // The contact must exist. The bytes are copied into the vector before the statement goes away,
  // because SQLite owns the memory behind the column pointer.
  std::vector<std::uint8_t> sealed_record(const std::string& peer_id) {
    auto stmt = Statement::prepare(raw_db(), "SELECT encrypted_data FROM contacts WHERE peer_id = ?1");
    EXPECT_TRUE(stmt.ok() && stmt->bind(1, peer_id).ok() && stmt->step().value());
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt->raw(), 0));
    return {data, data + sqlite3_column_bytes(stmt->raw(), 0)};
  }
};

// The update names a contact that does not exist, yet the answer is about the identity: that check
// comes before the row is looked up.
TEST_F(ContactCommands, LockedIdentityIsRefusedAndNothingWritten) {
  EXPECT_EQ(err("db_add_contact", R"({"peerId":"p1","displayName":"Ann"})"), "Identity not unlocked");
  EXPECT_EQ(err("db_get_contacts"), "Identity not unlocked");
  EXPECT_EQ(err("db_update_contact_status", R"({"peerId":"p1","status":"accepted"})"), "Identity not unlocked");
  EXPECT_EQ(stored("p1"), "<none>");
}

TEST_F(ContactCommands, ContactsAreSealedAndReadBackOldestFirst) {
  unlock(1);
  ok("db_add_contact", R"({"peerId":"p1","displayName":"Ann"})");
  ok("db_add_contact", R"({"peerId":"p2","displayName":"Bo","status":"pending","direction":"incoming"})");
  // Both contacts may be added within the same second, which would leave their order open. Fixed
  // times put p2 at 100 before p1 at 200, the reverse of the order in which they were added.
  sql("UPDATE contacts SET added_at = 100 WHERE peer_id = 'p2'");
  sql("UPDATE contacts SET added_at = 200 WHERE peer_id = 'p1'");

  // Nothing but the peer id and the time is readable in the table.
  EXPECT_EQ(stored("p1").substr(0, 5), "|||1|");
  auto opened = crypto::decrypt_contact_data(seed_of(1), sealed_record("p2"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Compares the exact text, so the key order and the compact form of the sealed record are
  // checked as well as its values.
  EXPECT_EQ(opened.value(), R"({"direction":"incoming","display_name":"Bo","peer_id":"p2","status":"pending"})");

  EXPECT_EQ(ok("db_get_contacts").dump(),
            R"([{"peerId":"p2","displayName":"Bo","addedAt":100,"status":"pending","direction":"incoming"},)"
            R"({"peerId":"p1","displayName":"Ann","addedAt":200,"status":"accepted","direction":"outgoing"}])");
}

// A status change seals the whole record again, so the name and direction must first be read from
// the old one and carried over.
TEST_F(ContactCommands, AcceptingKeepsSealedDirection) {
  unlock(1);
  ok("db_add_contact", R"({"peerId":"p1","displayName":"Ann","status":"pending","direction":"incoming"})");
  ok("db_update_contact_status", R"({"peerId":"p1","status":"accepted"})");
  json row = ok("db_get_contacts")[0];
  EXPECT_EQ(row["status"], "accepted");
  EXPECT_EQ(row["direction"], "incoming");
  EXPECT_EQ(row["displayName"], "Ann");
  EXPECT_EQ(err("db_update_contact_status", R"({"peerId":"nobody","status":"accepted"})"),
            "get contact failed: Query returned no rows");
}

TEST_F(ContactCommands, LegacyPlainRowIsSealedOnStatusChange) {
  unlock(1);
  // Leaves out encrypted_data and is_encrypted, so the row is read from its plain columns.
  sql("INSERT INTO contacts (peer_id, display_name, added_at, status, direction) "
      "VALUES ('old', 'Olga', 5, 'pending', 'incoming')");
  EXPECT_EQ(ok("db_get_contacts").dump(),
            R"([{"peerId":"old","displayName":"Olga","addedAt":5,"status":"pending","direction":"incoming"}])");

  ok("db_update_contact_status", R"({"peerId":"old","status":"accepted"})");
  // Name and status are blanked and the flag is 1, while the plain direction stays: two
  // separators, "incoming", then "|1|" make the 13 characters compared.
  EXPECT_EQ(stored("old").substr(0, 13), "||incoming|1|");
  EXPECT_EQ(ok("db_get_contacts").dump(),
            R"([{"peerId":"old","displayName":"Olga","addedAt":5,"status":"accepted","direction":"incoming"}])");
}

TEST_F(ContactCommands, OtherIdentityCannotReadTheList) {
  unlock(1);
  ok("db_add_contact", R"({"peerId":"p1","displayName":"Ann"})");
  unlock(2);
  std::string error = err("db_get_contacts");
  // rfind with position 0 tests for a prefix, leaving the decryption layer's own wording open. One
  // contact that cannot be opened fails the whole list.
  EXPECT_EQ(error.rfind("row read failed: Failed to decrypt contact: ", 0), 0u) << error;
  error = err("db_update_contact_status", R"({"peerId":"p1","status":"pending"})");
  EXPECT_EQ(error.rfind("get contact failed: Failed to decrypt contact: ", 0), 0u) << error;
  lock_identity();
  EXPECT_EQ(err("db_get_contacts"), "Identity not unlocked");
  // Removing needs no identity.
  ok("db_remove_contact", R"({"peerId":"p1"})");
  EXPECT_EQ(stored("p1"), "<none>");
}

TEST_F(ContactCommands, SealedTextThatIsNotJsonFailsTheRead) {
  unlock(1);
  // Sealed under the right seed, so decryption succeeds and the failure comes from parsing the
  // JSON.
  auto sealed = crypto::encrypt_contact_data(seed_of(1), "not json");
  ASSERT_TRUE(sealed.ok());
  auto stmt = Statement::prepare(raw_db(), "INSERT INTO contacts (peer_id, encrypted_data, is_encrypted) VALUES ('x', ?1, 1)");
  ASSERT_TRUE(stmt.ok() && stmt->bind_blob(1, sealed->data(), sealed->size()).ok() && stmt->run().ok());
  EXPECT_EQ(err("db_get_contacts").rfind("row read failed: Invalid contact JSON: ", 0), 0u);
}

TEST_F(ContactCommands, AddingAgainReplacesTheRow) {
  unlock(1);
  ok("db_add_contact", R"({"peerId":"p1","displayName":"Ann"})");
  // Moves the first time far into the past, so the later check proves that replacing the row also
  // renews added_at.
  sql("UPDATE contacts SET added_at = 1");
  ok("db_add_contact", R"({"peerId":"p1","displayName":"Anna","status":null})");
  json rows = ok("db_get_contacts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["displayName"], "Anna");
  EXPECT_GT(rows[0]["addedAt"].get<std::int64_t>(), 1);
}

// A poisoned lock must be told apart from a locked identity, so the answer carries the lock error
// behind its own prefix.
TEST_F(ContactCommands, PoisonedIdentityLockIsReported) {
  app_.state().identity->poison();
  EXPECT_EQ(err("db_get_contacts"), "identity lock failed: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quorvane::db
