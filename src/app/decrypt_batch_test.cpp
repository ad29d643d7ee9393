// decrypt_batch through the registry: every outcome is what the single command answers
// for that entry, in order, and only the whole call's shape can refuse it.
#include <gtest/gtest.h>

#include "app/decrypt_batch.hpp"
#include "app/testing.hpp"
#include "base/hex.hpp"
#include "crypto/sealing.hpp"
#include "identity/identity.hpp"

namespace quorvane::crypto {
namespace {

using identity::Identity;

// The seed is `fill` repeated over its whole length, so the same byte always rebuilds the same
// identity: 0xA1 is ours, 0xB2 is bob, and no test has to pass an identity object around.
Identity identity_of(std::uint8_t fill) {
  identity::Bytes32 seed{};
  seed.fill(fill);
  return Identity::from_secret_bytes(seed);
}

// Runs the app with the 0xA1 identity placed straight into its state, without the setup command,
// while bob exists only on the test's side. The helpers build request entries in either form and
// ask the batch command or the matching single command for its answer.
class DecryptBatch : public quorvane::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    *app_.state().identity->lock().value() = identity_of(0xA1);
  }
  // A text bob sealed for us.
  std::string from_bob(std::string_view text) {
    // Our identity is rebuilt from its fill byte, not read from the app state, so sealing takes no
    // identity lock and works whatever the state holds.
    const Identity alice = identity_of(0xA1);
    return to_hex(encrypt(bob_.x25519_secret(), alice.x25519_public(), bob_.peer_id(), alice.peer_id(), as_bytes(text))
                      .value());
  }
  // The peer id is a parameter so that a case can name a sender other than bob while the key stays
  // his; the wrong-peer-id case relies on that to fail authentication.
  json direct(const std::string& ciphertext_hex, const std::string& peer_id) {
    return {{"remoteX25519PublicHex", bob_.x25519_public_hex()}, {"remotePeerId", peer_id}, {"ciphertextHex", ciphertext_hex}};
  }
  json group(const std::string& key_hex, const std::string& ciphertext_hex) {
    return {{"keyHex", key_hex}, {"ciphertextHex", ciphertext_hex}};
  }
  // Hands back the whole result, not the unwrapped value, since some tests expect the call itself
  // to be refused.
  CommandResult batch(const json& requests) { return call("decrypt_batch", json{{"requests", requests}}.dump()); }
  // What the single command answers for one entry, as a batch outcome.
  json single_outcome(const json& entry) {
    // `remotePeerId` alone decides, so an entry with the fields of both forms goes to
    // decrypt_from_peer, the same precedence the batch must show. Use it only for entries of a
    // valid form: one without that field would be sent to the group command.
    const bool is_direct = entry.contains("remotePeerId");
    auto answer = call(is_direct ? "decrypt_from_peer" : "decrypt_group_message", entry.dump());
    return answer ? json{{"plaintext", answer.value()}} : json{{"error", answer.error()}};
  }

  const Identity bob_ = identity_of(0xB2);
  // A fresh random key for each test, since the framework builds a new fixture object every time.
  // It must stay declared before `group_hex_`, which is computed from it: members are initialised
  // in the order of declaration.
  const Key group_key_ = random_key();
  const std::string group_hex_ = to_hex(group_key_);
};

TEST_F(DecryptBatch, EachEntryAnswersWhatItsSingleCommandAnswersInOrder) {
  const std::string other_key = to_hex(random_key());
  const std::string sealed_for_group = to_hex(encrypt_with_key(group_key_, as_bytes("to the group")));
  // 'o' is valid UTF-8 and 0xff can never start a sequence, so decryption succeeds and only the
  // text check fails, at index 1 with a bad sequence of 1 byte.
  const std::string not_text = to_hex(encrypt_with_key(group_key_, std::vector<std::uint8_t>{'o', 0xff}));
  struct Case {
    const char* what;
    json entry;
    json outcome;
  };
  // Good and bad entries are mixed on purpose: a failure that ended the batch, or shifted later
  // outcomes by one, would show at the next entry.
  const Case cases[] = {
      {"direct ok", direct(from_bob("héllo"), bob_.peer_id()), {{"plaintext", "héllo"}}},
      {"group ok", group(group_hex_, sealed_for_group), {{"plaintext", "to the group"}}},
      // The fields of both forms: opened as the direct message, the key is not looked at.
      {"both forms", {{"remoteX25519PublicHex", bob_.x25519_public_hex()}, {"remotePeerId", bob_.peer_id()},
                      {"ciphertextHex", from_bob("direct wins")}, {"keyHex", other_key}},
       {{"plaintext", "direct wins"}}},
      {"direct, empty text", direct(from_bob(""), bob_.peer_id()), {{"plaintext", ""}}},
      {"group, wrong key", group(other_key, sealed_for_group), {{"error", "decrypt failed: authentication failed"}}},
      {"direct, wrong peer id", direct(from_bob("hi"), std::string(64, 'c')),
       {{"error", "decrypt failed: authentication failed"}}},
      {"group, bad ciphertext hex", group(group_hex_, "0g"),
       {{"error", "invalid ciphertext hex: Invalid character 'g' at position 1"}}},
      {"group, bad key hex", group("abc", sealed_for_group), {{"error", "invalid key hex: Odd number of digits"}}},
      {"group, short key", group(group_hex_.substr(2), sealed_for_group), {{"error", "key must be 32 bytes"}}},
      {"direct, bad remote key hex",
       {{"remoteX25519PublicHex", "zz"}, {"remotePeerId", bob_.peer_id()}, {"ciphertextHex", from_bob("x")}},
       {{"error", "invalid remote public key hex: Invalid character 'z' at position 0"}}},
      {"direct, low-order key",
       {{"remoteX25519PublicHex", std::string(64, '0')}, {"remotePeerId", "b"}, {"ciphertextHex", from_bob("x")}},
       {{"error", "key agreement failed: public key has low order"}}},
      {"direct, too short", direct("0011", bob_.peer_id()), {{"error", "ciphertext too short (missing nonce)"}}},
      {"group, not UTF-8", group(group_hex_, not_text),
       {{"error", "decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"}}},
  };
  json requests = json::array();
  for (const Case& c : cases) requests.push_back(c.entry);
  auto outcomes = batch(requests);
  ASSERT_TRUE(outcomes.ok()) << outcomes.error();
  // Must stop the test on a mismatch, because the loop below indexes the outcomes by the position
  // of the case.
  ASSERT_EQ(outcomes.value().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(outcomes.value()[i], cases[i].outcome) << cases[i].what;
    // The literal above fixes the wording and this fixes the agreement with the single command.
    // Either check alone would miss something: a text changed in both commands would still pass
    // here.
    EXPECT_EQ(outcomes.value()[i], single_outcome(cases[i].entry)) << cases[i].what;
  }
}

TEST_F(DecryptBatch, AnEntryOfNeitherFormFailsAloneWithTheFormsItExpected) {
  const std::string sealed = from_bob("still opened");
  // The first five are objects with a needed field missing, null or of the wrong type; the empty
  // object lacks them all, and the rest are not objects. The fourth has all three direct fields,
  // but a number as ciphertext.
  const json neither[] = {
      json{{"ciphertextHex", sealed}},
      json{{"keyHex", group_hex_}},
      json{{"remoteX25519PublicHex", bob_.x25519_public_hex()}, {"ciphertextHex", sealed}},
      json{{"remoteX25519PublicHex", bob_.x25519_public_hex()}, {"remotePeerId", bob_.peer_id()}, {"ciphertextHex", 5}},
      json{{"keyHex", nullptr}, {"ciphertextHex", sealed}},
      json::object(),
      json(42),
      json("a string"),
      json(nullptr),
      json::array({sealed}),
  };
  // An entry that opens stands at each end, so the bad ones in between can neither stop the batch
  // nor move the last outcome.
  json requests = json::array({direct(sealed, bob_.peer_id())});
  for (const json& entry : neither) requests.push_back(entry);
  requests.push_back(direct(sealed, bob_.peer_id()));

  auto outcomes = batch(requests);
  ASSERT_TRUE(outcomes.ok()) << outcomes.error();
  ASSERT_EQ(outcomes.value().size(), requests.size());
  EXPECT_EQ(outcomes.value().front(), (json{{"plaintext", "still opened"}}));
  EXPECT_EQ(outcomes.value().back(), (json{{"plaintext", "still opened"}}));
  // Skips the good entries at both ends: with 10 bad ones there are 12 requests, and i runs from 1
  // to 10.
  for (std::size_t i = 1; i + 1 < requests.size(); ++i) {
    EXPECT_EQ(outcomes.value()[i],
              (json{{"error",
                     "invalid request: expected remoteX25519PublicHex, remotePeerId and ciphertextHex, or keyHex and "
                     "ciphertextHex"}}))
        << requests[i].dump();
  }
}

TEST_F(DecryptBatch, OnlyTheShapeOfTheWholeCallRefusesIt) {
  // An empty list is a valid call with nothing to answer, not a refusal.
  EXPECT_EQ(ok("decrypt_batch", R"({"requests":[]})"), json::array());

  json at_limit = json::array();
  const std::string sealed = to_hex(encrypt_with_key(group_key_, as_bytes("m")));
  // The same box is repeated up to the limit; duplicates are not merged, so 5000 requests must
  // give 5000 outcomes.
  for (std::size_t i = 0; i < kMaxDecryptRequests; ++i) at_limit.push_back(group(group_hex_, sealed));
  auto full = batch(at_limit);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full.value().size(), kMaxDecryptRequests);
  EXPECT_EQ(full.value().back(), (json{{"plaintext", "m"}}));

  // The 5001st entry is as valid as the others, so only the count can cause the refusal.
  at_limit.push_back(group(group_hex_, sealed));
  EXPECT_EQ(batch(at_limit).error(), "invalid requests: at most 5000 per call");

  // The second value is a text that merely looks like an array, and the third is a key that is
  // present but null. Both reach the command and get its own refusal.
  for (const char* not_an_array : {R"({"requests":{}})", R"({"requests":"[]"})", R"({"requests":null})",
                                   R"({"requests":7})"}) {
    EXPECT_EQ(err("decrypt_batch", not_an_array), "invalid requests: expected an array") << not_an_array;
  }
  // An absent key is answered in the registry's wording instead, before the command can look at
  // the value.
  EXPECT_EQ(err("decrypt_batch", "{}"),
            "invalid args `requests` for command `decrypt_batch`: command decrypt_batch missing required key requests");
}

TEST_F(DecryptBatch, WithoutTheIdentityOnlyDirectMessagesFail) {
  const std::string sealed_direct = from_bob("direct");
  const std::string sealed_group = to_hex(encrypt_with_key(group_key_, as_bytes("group")));
  const json requests = json::array({direct(sealed_direct, bob_.peer_id()), group(group_hex_, sealed_group)});

  (*app_.state().identity->lock().value()).reset();
  // A group request brings its own key, so it opens with no identity loaded; the direct one needs
  // our secret and fails in its own slot.
  EXPECT_EQ(batch(requests).value(), json::array({{{"error", "No identity loaded"}}, {{"plaintext", "group"}}}));

  app_.state().identity->poison();
  // A poisoned identity lock is likewise reported as the outcome of the direct entry, and the call
  // as a whole still succeeds.
  EXPECT_EQ(batch(requests).value(),
            json::array({{{"error", "poisoned lock: another task failed inside"}}, {{"plaintext", "group"}}}));
  EXPECT_EQ(err("decrypt_from_peer", direct(sealed_direct, bob_.peer_id()).dump()),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quorvane::crypto
