// Rotation keeps the old X25519 key pairs: what was sealed between an earlier id of ours
// and a peer still opens once that id is named, after any number of rotations and
// restarts, and the secrets never come out of the core.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "app/former_identities.hpp"
#include "app/testing.hpp"
#include "base/hex.hpp"
#include "crypto/sealing.hpp"
#include "db/sealed_records.hpp"
#include "identity/identity.hpp"

namespace quorvane::identity {
namespace {

// What one of our identities sealed, or had sealed to it, before it was rotated away.
struct SealedUnder {
  std::string local_id;
  // Hexadecimal public key; it serves as the remote key when the note to self is opened.
  std::string local_x25519;
  std::string from_bob;  // Bob's box for that identity
  std::string to_bob;    // that identity's box for Bob
  std::string to_self;   // a note of that identity to itself
};

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string upper_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Starts each test with an identity set up through the commands, then seals texts, rotates and
// reopens them as the front end would. The stored list is read straight from the database, to
// check what is really kept.
class FormerIdentities : public quorvane::testing::AppFixture {
 protected:
  using Key = crypto::Key;

  void SetUp() override {
    AppFixture::SetUp();
    // Identity 0 of the numbering that `rotate` continues: after `rotate(0, 1)` the credentials
    // are "alice1" and "pw 1".
    ok("setup_identity", R"({"username":"alice","password":"pw 0","displayName":"Alice"})");
  }

  std::string current_id() { return ok("get_identity_info")["public_key"]; }

  // Has to run before the rotation that replaces the identity: the commands seal with whichever
  // identity is loaded, so the two outgoing boxes cannot be made for an earlier one afterwards.
  SealedUnder seal_under_current() {
    SealedUnder s{current_id(), ok("get_x25519_public_key"), "", "", ""};
    const Key alice_x25519 = key_from_hex(s.local_x25519);
    // Bob is not an identity of the app, so his box is made with the crypto functions directly,
    // with his secret and our public key. The plaintext carries our id, so a box opened under the
    // wrong identity could not pass for the right one.
    s.from_bob = to_hex(crypto::encrypt(bob().x25519_secret(), alice_x25519, bob().peer_id(), s.local_id,
                                        crypto::as_bytes("bob to " + s.local_id))
                            .value());
    s.to_bob = ok("encrypt_for_peer", json({{"remoteX25519PublicHex", bob().x25519_public_hex()},
                                            {"remotePeerId", bob().peer_id()},
                                            {"plaintext", "to bob from " + s.local_id}})
                                          .dump());
    // Both ends are the same identity here: the remote key and id are our own. Once that identity
    // is rotated away, opening the note needs its former secret although no other peer is
    // involved.
    s.to_self = ok("encrypt_for_peer", json({{"remoteX25519PublicHex", s.local_x25519},
                                             {"remotePeerId", s.local_id},
                                             {"plaintext", "note of " + s.local_id}})
                                           .dump());
    return s;
  }

  // `from` must be the number of the identity in use, because its password is checked; `to` gives
  // the new name and password.
  void rotate(int from, int to) {
    ok("rotate_identity", json({{"currentPassword", "pw " + std::to_string(from)},
                                {"newUsername", "alice" + std::to_string(to)},
                                {"newPassword", "pw " + std::to_string(to)}})
                              .dump());
  }

  static json opening(const std::string& remote_x25519, const std::string& remote_id, const std::string& box,
                      std::optional<std::string> local_id) {
    json args = {{"remoteX25519PublicHex", remote_x25519}, {"remotePeerId", remote_id}, {"ciphertextHex", box}};
    // Without an id the field is left out altogether, which is not the same input as null; the
    // null case is built by hand where it is tested.
    if (local_id) args["localPeerId"] = *local_id;
    return args;
  }

  // The three texts of `s`, each as the front end asks for it, naming `local_id`.
  std::vector<std::pair<json, std::string>> openings(const SealedUnder& s, const std::optional<std::string>& local_id) {
    // The first two differ only in the box: what Bob sent and what was sent to him open with the
    // same remote key and id, so the caller need not say who sealed the text. The note names the
    // old identity as its own remote.
    return {
        {opening(bob().x25519_public_hex(), bob().peer_id(), s.from_bob, local_id), "bob to " + s.local_id},
        {opening(bob().x25519_public_hex(), bob().peer_id(), s.to_bob, local_id), "to bob from " + s.local_id},
        {opening(s.local_x25519, s.local_id, s.to_self, local_id), "note of " + s.local_id},
    };
  }

  // Every text of `s` opens when its id is named, single and in a batch.
  void expect_opens(const SealedUnder& s, const std::string& named) {
    // `named` may be written in another case than `s.local_id`, while the expected texts always
    // hold the id as it was when they were sealed.
    json requests = json::array();
    for (const auto& [args, text] : openings(s, named)) {
      EXPECT_EQ(ok("decrypt_from_peer", args.dump()), text) << named;
      requests.push_back(args);
    }
    const json outcomes = ok("decrypt_batch", json({{"requests", requests}}).dump());
    // The loop indexes three outcomes. A failed ASSERT leaves only this helper, so the calling
    // test goes on to its next check.
    ASSERT_EQ(outcomes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(outcomes[i], json({{"plaintext", openings(s, named)[i].second}}));
  }

  // Gives a null value, whose size is 0, when the setting was never written.
  json former_list() {
    auto stored = db::read_app_setting(raw_db(), kFormerIdentitiesSetting);
    EXPECT_TRUE(stored.ok());
    return stored.ok() && stored.value() ? json::parse(*stored.value()) : json();
  }

  // `hex` must be 64 digits, which give the 32 bytes a key holds.
  static Key key_from_hex(const std::string& hex) {
    Key key{};
    const auto bytes = from_hex(hex).value();
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  static const Identity& bob() {
    // A function-local static, so the derivation from the password runs once for the whole test
    // program.
    static const Identity identity = derive_identity("bob", "bob pw").value();
    return identity;
  }
};

TEST_F(FormerIdentities, TextsSealedUnderEveryEarlierIdOpenWithThatIdNamed) {
  const SealedUnder first = seal_under_current();
  rotate(0, 1);
  const SealedUnder second = seal_under_current();
  rotate(1, 2);
  const SealedUnder now = seal_under_current();

  // By now this secret has been sealed twice: for identity 1 by the first rotation, then opened
  // with that key and sealed for identity 2 by the second. It opens only if the second rotation
  // carried the old entry along.
  expect_opens(first, first.local_id);
  // Ids are matched without regard to case, though the list and the seal use the lower-case form.
  expect_opens(first, upper_case(first.local_id));
  expect_opens(second, second.local_id);
  expect_opens(now, now.local_id);  // naming the current id is the same as naming none

  // A restart: the kept pairs are read back under the same identity.
  (*app_.state().identity->lock().value()).reset();
  // Unlocking derives identity 2 again from its credentials, hence the same list key as before, so
  // the stored secrets open without anything remembered in memory.
  ok("unlock_identity", R"({"password":"pw 2"})");
  expect_opens(first, first.local_id);
  expect_opens(second, second.local_id);
}

TEST_F(FormerIdentities, AWrongOrUnknownIdFailsThatTextAlone) {
  const SealedUnder first = seal_under_current();
  rotate(0, 1);
  const SealedUnder second = seal_under_current();
  const std::string stranger(64, 'c');
  // Sealed for the first identity but naming no id, so it is tried with the second one's secret
  // and must fail.
  const json bob_box = opening(bob().x25519_public_hex(), bob().peer_id(), first.from_bob, std::nullopt);

  const std::string auth = err("decrypt_from_peer", bob_box.dump());
  EXPECT_EQ(auth.rfind("decrypt failed: ", 0), 0u) << auth;
  json wrong_id = bob_box;
  // Naming the current id is a valid choice that does not fit this box. It must end in the same
  // authentication error as naming none, and not in a lookup error.
  wrong_id["localPeerId"] = second.local_id;
  // An id of the right shape that was never ours: the lookup fails before anything is decrypted,
  // with an error of its own.
  json unknown = bob_box;
  unknown["localPeerId"] = stranger;
  json not_text = bob_box;
  not_text["localPeerId"] = 5;
  // Uses the box of the second identity, the current one, because null has to mean the identity of
  // today: this one must open.
  json null_id = opening(bob().x25519_public_hex(), bob().peer_id(), second.from_bob, std::nullopt);
  null_id["localPeerId"] = nullptr;

  EXPECT_EQ(err("decrypt_from_peer", wrong_id.dump()), auth);
  EXPECT_EQ(err("decrypt_from_peer", unknown.dump()), "unknown local peer id: " + stranger);
  EXPECT_EQ(ok("decrypt_from_peer", null_id.dump()), "bob to " + second.local_id);

  const json outcomes = ok("decrypt_batch", json({{"requests", {bob_box, wrong_id, unknown, not_text, null_id}}}).dump());
  // Four different failures and then a success, in the order of the requests. The number given as
  // id costs only its own entry, not the call.
  EXPECT_EQ(outcomes, json::parse(R"([{"error":")" + auth + R"("},{"error":")" + auth +
                                  R"("},{"error":"unknown local peer id: )" + stranger +
                                  R"("},{"error":"invalid request: localPeerId must be a text"},{"plaintext":"bob to )" +
                                  second.local_id + R"("}])"));
}

TEST_F(FormerIdentities, TheListHoldsEachEarlierIdOnceAndNoSecretInAFormACommandOpens) {
  // Derived from the credentials on the test's side, so the expected ids do not come from the list
  // or the command being checked.
  const Identity first = derive_identity("alice", "pw 0").value();
  rotate(0, 1);
  const Identity second = derive_identity("alice1", "pw 1").value();
  rotate(1, 2);

  const json list = former_list();
  // Two rotations leave two entries, oldest first; the identity in use is not among them.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["peerId"], first.peer_id());
  EXPECT_EQ(list[0]["x25519Public"], first.x25519_public_hex());
  EXPECT_EQ(list[1]["peerId"], second.peer_id());
  const std::string text = list.dump();
  for (const Identity* former : {&first, &second}) {
    // Searches the whole stored text for the secret's hexadecimal form, so a secret written under
    // any field would be found.
    EXPECT_EQ(text.find(to_hex(former->x25519_secret())), std::string::npos);
  }
  for (const auto& entry : list) {
    // Not sealed under the at-rest key: decrypt_at_rest cannot hand the secret out.
    EXPECT_EQ(err("decrypt_at_rest", json({{"ciphertextHex", entry["sealedSecret"]}}).dump()).rfind("decrypt failed: ", 0),
              0u);
  }

  // Rotating back to the first credentials makes that id current again: it leaves the
  // list, and the one rotated away from joins it.
  ok("rotate_identity", R"({"currentPassword":"pw 2","newUsername":"alice","newPassword":"pw 0"})");
  // The list was first, second; rotating from the third identity to the first drops the first and
  // appends the third, so the size stays 2 while both positions change.
  const json back = former_list();
  ASSERT_EQ(back.size(), 2u) << back.dump();
  EXPECT_EQ(back[0]["peerId"], second.peer_id());
  EXPECT_EQ(back[1]["peerId"], derive_identity("alice2", "pw 2")->peer_id());
}

TEST_F(FormerIdentities, ARotationThatCannotKeepTheOldPairChangesNothing) {
  const SealedUnder first = seal_under_current();
  ok("db_add_contact", R"({"peerId":"bob","displayName":"Bob","status":"accepted","direction":"incoming"})");
  // One rotation succeeds first, so there is a list and a readable former secret that the failing
  // rotation could damage.
  rotate(0, 1);
  const std::string list_before = former_list().dump();
  const std::string id_before = current_id();

  // Makes the database refuse just this setting: the trigger aborts an insert of that key with the
  // text 'refused'. Being TEMP, it belongs to this connection only, so it must be created on the
  // one the app writes through.
  ASSERT_EQ(sqlite3_exec(raw_db(),
                         "CREATE TEMP TRIGGER refuse_former BEFORE INSERT ON app_settings "
                         "WHEN NEW.key = 'former_identities_v1' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The step's prefix comes from the code that writes the list, and the rest is the trigger's own
  // message.
  EXPECT_EQ(err("rotate_identity", R"({"currentPassword":"pw 1","newUsername":"alice2","newPassword":"pw 2"})"),
            "write former identities failed: refused");

  EXPECT_EQ(current_id(), id_before);
  EXPECT_EQ(former_list().dump(), list_before);
  // Reading the name back needs the contact to be sealed for the current identity; a re-sealing
  // left over from the failed rotation would make it unreadable.
  const json contacts = ok("db_get_contacts");  // still sealed for the identity in place
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0]["displayName"], "Bob");
  expect_opens(first, first.local_id);
  (*app_.state().identity->lock().value()).reset();
  // With the identity dropped from memory, the files on disk decide. The new password is refused
  // and the old one accepted, so the failed rotation did not leave its binding behind.
  EXPECT_EQ(err("unlock_identity", R"({"password":"pw 2"})"), "Wrong password");
  ok("unlock_identity", R"({"password":"pw 1"})");
  expect_opens(first, first.local_id);
}

// Where only the identity is managed (no database), texts of the identity of today
// still open; a former id cannot be looked up.
TEST(FormerIdentitiesWithoutADatabase, OnlyAFormerIdNeedsOne) {
  // Built by hand instead of by the fixture, so the state has an identity and no database at all.
  AppState state;
  state.identity = std::make_unique<IdentityState>();
  Registry registry{state, command_table()};
  register_all_commands(registry);
  const Identity alice = derive_identity("alice", "pw").value();
  const Identity bob = derive_identity("bob", "bob pw").value();
  const std::string box = to_hex(
      crypto::encrypt(bob.x25519_secret(), alice.x25519_public(), bob.peer_id(), alice.peer_id(), crypto::as_bytes("hi")).value());
  *state.identity->lock().value() = Identity::from_secret_bytes(alice.seed());

  json args = {{"remoteX25519PublicHex", bob.x25519_public_hex()}, {"remotePeerId", bob.peer_id()}, {"ciphertextHex", box}};
  // Names no id, so the loaded identity is enough and the list is never consulted.
  EXPECT_EQ(registry.call("decrypt_from_peer", args).value(), "hi");
  args["localPeerId"] = std::string(64, 'c');
  // Any other id has to be looked up in the stored list, so the absent database becomes the error.
  EXPECT_EQ(registry.call("decrypt_from_peer", args).error(), "database lock failed: no database");
  // In a batch the same error is the outcome of that entry, and the call itself succeeds.
  EXPECT_EQ(registry.call("decrypt_batch", json{{"requests", {args}}}).value(),
            json::parse(R"([{"error":"database lock failed: no database"}])"));
}

}  // namespace
}  // namespace quorvane::identity
