// Sealing, at-rest encryption, signatures and group messages through the registry.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "app/testing.hpp"
#include "base/hex.hpp"
#include "crypto/sealing.hpp"
#include "identity/identity.hpp"

namespace quorvane::crypto {
namespace {

using identity::Identity;

// Seeds of one repeated byte give the same keys and peer ids on each run.
identity::Bytes32 seed_of(std::uint8_t fill) {
  identity::Bytes32 seed{};
  seed.fill(fill);
  return seed;
}

// Tests begin unlocked as the identity of seed 0xA1, called Alice below. Bob, seed 0xB2, is at
// first just a source of a public key and a peer id; a test that needs his side puts his seed into
// the application state.
class CryptoCommands : public quorvane::testing::AppFixture {
 protected:
  // Places the identity straight into the shared state, without username, password or key files,
  // so these tests depend on no part of the set-up command.
  void SetUp() override {
    AppFixture::SetUp();
    *app_.state().identity->lock().value() = Identity::from_secret_bytes(seed_of(0xA1));
  }
  // The lock is released when the expression ends, so later calls can take it again. The reference
  // is good until the identity is replaced or reset; a value needed beyond that must be copied
  // first.
  const Identity& self() { return **app_.state().identity->lock().value(); }
  const Identity bob_ = Identity::from_secret_bytes(seed_of(0xB2));
  std::string args(const json& object) { return object.dump(); }
  // Fills in Bob as the peer and leaves one field open: "plaintext" for sealing, "ciphertextHex"
  // for opening.
  std::string to_bob(const std::string& field, const std::string& value) {
    return args({{"remoteX25519PublicHex", bob_.x25519_public_hex()}, {"remotePeerId", bob_.peer_id()}, {field, value}});
  }
};

TEST_F(CryptoCommands, EverythingThatNeedsTheIdentityRefusesWhenLocked) {
  (*app_.state().identity->lock().value()).reset();
  // Some of these arguments would fail later on, such as the one-byte ciphertext "00", which is
  // too short for a nonce. Getting "No identity loaded" for them shows that the identity is
  // checked before the arguments are.
  const std::pair<const char*, std::string> calls[] = {
      {"encrypt_for_peer", to_bob("plaintext", "hi")},
      {"decrypt_from_peer", to_bob("ciphertextHex", "00")},
      {"encrypt_at_rest", R"({"plaintextHex":"00"})"},
      {"decrypt_at_rest", R"({"ciphertextHex":"00"})"},
      {"get_x25519_public_key", "{}"},
      {"sign_key_exchange", R"({"x25519PublicHex":"00"})"},
  };
  for (const auto& [command, arguments] : calls) EXPECT_EQ(err(command, arguments), "No identity loaded") << command;
  // These need no identity.
  const std::string key = ok("generate_group_key");
  // 32 random bytes are 64 hex digits, and a second draw must differ from the first.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, ok("generate_group_key").get<std::string>());
}

TEST_F(CryptoCommands, PeerSealingOpensOnBothSidesAndOnlyForThePair) {
  const std::string empty = ok("encrypt_for_peer", to_bob("plaintext", ""));
  // An empty text still costs a 12-byte nonce and a 16-byte tag: 28 bytes, 56 digits.
  EXPECT_EQ(empty.size(), 56u);
  EXPECT_EQ(ok("decrypt_from_peer", to_bob("ciphertextHex", empty)), "");

  const std::string sealed = ok("encrypt_for_peer", to_bob("plaintext", "héllo"));
  // A fresh nonce goes into each box, so sealing the same text twice must not give the same
  // digits.
  EXPECT_NE(sealed, ok("encrypt_for_peer", to_bob("plaintext", "héllo")).get<std::string>());
  // The sender can open her own box, because both ends of the key agreement reach the same shared
  // secret.
  EXPECT_EQ(ok("decrypt_from_peer", to_bob("ciphertextHex", sealed)), "héllo");

  // Bob opens it with his own secret and Alice's public key and peer id.
  std::vector<std::uint8_t> box = from_hex(sealed).value();
  // Copied now, because after the next statement self() is Bob.
  const std::string alice_id = self().peer_id();
  *app_.state().identity->lock().value() = Identity::from_secret_bytes(seed_of(0xB2));
  const Identity alice = Identity::from_secret_bytes(seed_of(0xA1));
  // The roles are swapped here: own secret and id are Bob's, remote key and id are Alice's, and
  // the box sealed from the other side still opens.
  EXPECT_EQ(ok("decrypt_from_peer", args({{"remoteX25519PublicHex", alice.x25519_public_hex()},
                                          {"remotePeerId", alice_id},
                                          {"ciphertextHex", sealed}})),
            "héllo");
  // Upper-case digits would decode to the same bytes, but the id is bound as text, so the changed
  // spelling has to break authentication.
  std::string upper_id = alice_id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(err("decrypt_from_peer", args({{"remoteX25519PublicHex", alice.x25519_public_hex()},
                                           {"remotePeerId", upper_id},
                                           {"ciphertextHex", sealed}})),
            "decrypt failed: authentication failed");
}

TEST_F(CryptoCommands, PeerSealingErrors) {
  const std::string bob_key = bob_.x25519_public_hex();
  struct Case {
    const char* command;
    json arguments;
    const char* error;
  };
  // One argument is bad in each row and the rest are good enough to reach it. Cutting two digits
  // off Bob's key leaves valid hex of 31 bytes, which separates the length error from the hex
  // errors; "0011" is valid hex but too short to hold a nonce.
  const Case cases[] = {
      {"encrypt_for_peer", {{"remoteX25519PublicHex", "zz"}, {"remotePeerId", "b"}, {"plaintext", "x"}},
       "invalid remote public key hex: Invalid character 'z' at position 0"},
      {"encrypt_for_peer", {{"remoteX25519PublicHex", "abc"}, {"remotePeerId", "b"}, {"plaintext", "x"}},
       "invalid remote public key hex: Odd number of digits"},
      {"encrypt_for_peer", {{"remoteX25519PublicHex", bob_key.substr(2)}, {"remotePeerId", "b"}, {"plaintext", "x"}},
       "remote public key must be 32 bytes"},
      // A low-order key would make the shared secret all zeros, known to anyone.
      {"encrypt_for_peer", {{"remoteX25519PublicHex", std::string(64, '0')}, {"remotePeerId", "b"}, {"plaintext", "x"}},
       "key agreement failed: public key has low order"},
      {"decrypt_from_peer", {{"remoteX25519PublicHex", bob_key}, {"remotePeerId", "b"}, {"ciphertextHex", "0g"}},
       "invalid ciphertext hex: Invalid character 'g' at position 1"},
      {"decrypt_from_peer", {{"remoteX25519PublicHex", bob_key}, {"remotePeerId", "b"}, {"ciphertextHex", "0011"}},
       "ciphertext too short (missing nonce)"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.command, c.arguments.dump()), c.error) << c.arguments.dump();
}

TEST_F(CryptoCommands, OpenedBytesThatAreNotTextAreRefused) {
  const Key key = random_key();
  // Sealed directly because the command takes its plaintext as JSON text, which is no way to hand
  // over a lone 0xff. The first two bytes are good text, hence "index 2" in the message.
  const std::string box = to_hex(encrypt_with_key(key, std::vector<std::uint8_t>{'o', 'k', 0xff}));
  EXPECT_EQ(err("decrypt_group_message", args({{"keyHex", to_hex(key)}, {"ciphertextHex", box}})),
            "decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST_F(CryptoCommands, AtRestRoundTripAndTheLegacyPassThrough) {
  const std::string sealed = ok("encrypt_at_rest", R"({"plaintextHex":"00FF10"})");
  // Three bytes of plaintext and 28 of nonce and tag make 31 bytes, 62 digits.
  EXPECT_EQ(sealed.size(), 2u * (28 + 3));
  // The value passed through bytes, so it comes back in lower case whatever case was sent.
  EXPECT_EQ(ok("decrypt_at_rest", args({{"ciphertextHex", sealed}})), "00ff10");

  const std::string plain_key(64, 'a');
  struct Case {
    std::string input;
    json expected;  // a string result, or {"err": text}
  };
  // The rows sit around the pass-through length. 64 digits fail to open and are handed back; 62
  // digits, 31 bytes, have room for nonce and tag and so fail authentication; 22 digits, 11 bytes,
  // cannot hold the 12-byte nonce.
  const Case cases[] = {
      {plain_key, plain_key},
      {std::string(62, 'a'), {{"err", "decrypt failed: authentication failed"}}},
      {std::string(22, 'a'), {{"err", "ciphertext too short (missing nonce)"}}},
      {"abc", {{"err", "invalid ciphertext hex: Odd number of digits"}}},
  };
  for (const Case& c : cases) {
    auto result = call("decrypt_at_rest", args({{"ciphertextHex", c.input}}));
    // Folds a success and an error into one JSON value, so that a single table can expect either.
    const json got = result.ok() ? result.value() : json({{"err", result.error()}});
    EXPECT_EQ(got, c.expected) << c.input;
  }
  EXPECT_EQ(err("encrypt_at_rest", R"({"plaintextHex":"abc"})"), "invalid plaintext hex: Odd number of digits");
}

TEST_F(CryptoCommands, SignaturesVerifyAndBrokenOnesDoNot) {
  const std::string own_key = ok("get_x25519_public_key");
  EXPECT_EQ(own_key, self().x25519_public_hex());
  const std::string peer_id = self().peer_id();
  const std::string signature = ok("sign_key_exchange", args({{"x25519PublicHex", own_key}}));
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(ok("sign_key_exchange", args({{"x25519PublicHex", own_key}})), signature);  // deterministic

  // Returns the whole result, because the checks below need true, false and errors from the same
  // command.
  auto verify = [&](const std::string& key, const std::string& message, const std::string& sig) {
    return call("verify_key_exchange",
                args({{"senderEd25519PubHex", key}, {"x25519PublicHex", message}, {"signatureHex", sig}}));
  };
  // Verification works on decoded bytes, so the case of the message digits does not matter, unlike
  // that of a peer id in sealing.
  std::string upper = own_key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify(peer_id, own_key, signature).value(), true);
  EXPECT_EQ(verify(peer_id, upper, signature).value(), true);
  std::string flipped = signature;
  // The first digit is sure to change: '0' becomes '1' and anything else becomes '0'. The
  // signature keeps its 64 bytes, so the answer is false and not a length error.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify(peer_id, own_key, flipped).value(), false);
  EXPECT_EQ(verify(bob_.peer_id(), own_key, signature).value(), false);

  // A login challenge of any other length is signed as it is, the empty one too.
  const std::string challenge(96, 'c');
  // 96 digits are 48 bytes, which the rule for 32-byte messages does not touch.
  const std::string challenge_signature = ok("sign_key_exchange", args({{"x25519PublicHex", challenge}}));
  EXPECT_EQ(verify(peer_id, challenge, challenge_signature).value(), true);
  const std::string empty_signature = ok("sign_key_exchange", R"({"x25519PublicHex":""})");
  EXPECT_EQ(verify(peer_id, "", empty_signature).value(), true);

  struct Case {
    std::string key, message, signature;
    const char* error;
  };
  // Key, message and signature are checked in that order, and each row is good up to the part it
  // breaks. The "02" key has the right length, so it gets past that test and fails at the curve
  // check.
  const Case cases[] = {
      {"xx", own_key, signature, "invalid ed25519 public key hex: Invalid character 'x' at position 0"},
      {peer_id.substr(2), own_key, signature, "ed25519 public key must be 32 bytes"},
      {"02" + std::string(62, '0'), own_key, signature, "invalid ed25519 public key: not a valid curve point"},
      {peer_id, "0", signature, "invalid x25519 public key hex: Odd number of digits"},
      {peer_id, own_key, "qq", "invalid signature hex: Invalid character 'q' at position 0"},
      {peer_id, own_key, signature.substr(2), "signature must be 64 bytes"},
  };
  for (const Case& c : cases) {
    auto result = verify(c.key, c.message, c.signature);
    // Stops the test here on an unexpected success, since error() is read next.
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(CryptoCommands, RefusesToSignSomeoneElsesKeyPassedAsAChallenge) {
  // A hostile discovery server could send an attacker's X25519 key as its login nonce
  // and replay the signature as a key exchange in this identity's name.
  for (const std::string& foreign : {bob_.x25519_public_hex(), bob_.peer_id()}) {
    // The two values cover both meanings of a 32-byte message: Bob's X25519 key would pass for a
    // key exchange, and his peer id, an Ed25519 key, for a rotation notice.
    EXPECT_EQ(err("sign_key_exchange", args({{"x25519PublicHex", foreign}})),
              "refusing to sign: a 32-byte message must be this identity's own X25519 public key");
  }
  // Bad hex fails while decoding, before the signing rule is reached.
  EXPECT_EQ(err("sign_key_exchange", R"({"x25519PublicHex":"zz"})"),
            "invalid x25519 public key hex: Invalid character 'z' at position 0");
}

TEST_F(CryptoCommands, GroupMessagesOpenWithTheKeyAnywhere) {
  const std::string key = ok("generate_group_key");
  const std::string sealed = ok("encrypt_group_message", args({{"keyHex", key}, {"plaintext", "to the group"}}));
  (*app_.state().identity->lock().value()).reset();  // group messages need no identity
  // The box was sealed while unlocked and is opened with no identity at all, so nothing but the
  // group key can have gone into it.
  EXPECT_EQ(ok("decrypt_group_message", args({{"keyHex", key}, {"ciphertextHex", sealed}})), "to the group");

  struct Case {
    const char* command;
    json arguments;
    const char* error;
  };
  // The last row gives a key of the right length that is not the one used for sealing, so it
  // passes the key checks and fails at authentication.
  const Case cases[] = {
      {"encrypt_group_message", {{"keyHex", key.substr(2)}, {"plaintext", "x"}}, "key must be 32 bytes"},
      {"encrypt_group_message", {{"keyHex", "k"}, {"plaintext", "x"}}, "invalid key hex: Odd number of digits"},
      {"decrypt_group_message", {{"keyHex", key}, {"ciphertextHex", "zz"}},
       "invalid ciphertext hex: Invalid character 'z' at position 0"},
      {"decrypt_group_message", {{"keyHex", std::string(64, 'e')}, {"ciphertextHex", sealed}},
       "decrypt failed: authentication failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.command, c.arguments.dump()), c.error) << c.arguments.dump();
}

// Two installations in separate processes and data directories, as two peers are.
class TwoProcesses : public ::testing::Test {
 protected:
  // Runs quorvane-call over the given calls; answers one JSON value per call.
  static std::vector<json> run(const std::filesystem::path& data_dir, const std::vector<json>& calls) {
    // The environment variable, when set, takes the place of the directory fixed at build time.
    const char* bin = std::getenv("QUORVANE_BIN_DIR");
    const std::string program = std::string(bin != nullptr ? bin : QUORVANE_BUILD_DIR "/bin") + "/quorvane-call";
    const std::filesystem::path input = data_dir / "calls.jsonl";
    {
      // The inner block closes the file, which flushes it, before the program is started to read
      // it.
      std::ofstream out(input);
      for (const json& c : calls) out << c.dump() << '\n';
    }
    // The quotes keep paths with spaces whole. Error output is dropped so that the pipe carries
    // just the answers to parse.
    const std::string command =
        "QUORVANE_DATA_DIR='" + data_dir.string() + "' '" + program + "' < '" + input.string() + "' 2>/dev/null";
    std::vector<json> answers;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // EXPECT_NE reports a failure but goes on, and the ASSERT form cannot be used in a function
    // that returns a value, so the early return is written out.
    if (pipe == nullptr) return answers;
    // Room for 65535 characters with the line break. A longer answer would arrive in pieces that
    // do not parse.
    char line[1 << 16];
    while (std::fgets(line, sizeof line, pipe) != nullptr) answers.push_back(json::parse(line));
    // pclose waits for the program to end and gives its exit status, so a crash after the last
    // answer is noticed too.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(answers.size(), calls.size());
    return answers;
  }
  static json setup(const char* name) {
    return {{"cmd", "setup_identity"}, {"args", {{"username", name}, {"password", "pw"}, {"displayName", name}}}};
  }
  quorvane::testing::TempDir alice_dir_, bob_dir_;
};

TEST_F(TwoProcesses, TextSealedByOnePeerOpensAtTheOther) {
  // Bob goes first because Alice needs his id and key to seal. Answers are picked by the position
  // of their call: 1 is the identity info, 2 the X25519 key.
  const auto bob = run(bob_dir_.path(), {setup("bob"), {{"cmd", "get_identity_info"}},
                                         {{"cmd", "get_x25519_public_key"}}});
  const std::string bob_id = bob[1]["ok"]["public_key"], bob_key = bob[2]["ok"];

  const auto alice = run(alice_dir_.path(),
                         {setup("alice"), {{"cmd", "get_identity_info"}}, {{"cmd", "get_x25519_public_key"}},
                          {{"cmd", "encrypt_for_peer"},
                           {"args", {{"remoteX25519PublicHex", bob_key}, {"remotePeerId", bob_id},
                                     {"plaintext", "meet at noon ☀"}}}}});
  const std::string alice_id = alice[1]["ok"]["public_key"], alice_key = alice[2]["ok"];
  const std::string sealed = alice[3]["ok"];
  ASSERT_FALSE(sealed.empty()) << alice[3].dump();

  // A new process in Bob's directory starts locked, so it has to unlock first. The password is
  // enough, as the username was stored by the set-up in the earlier run.
  const auto opened = run(bob_dir_.path(),
                          {{{"cmd", "unlock_identity"}, {"args", {{"password", "pw"}}}},
                           {{"cmd", "decrypt_from_peer"},
                            {"args", {{"remoteX25519PublicHex", alice_key}, {"remotePeerId", alice_id},
                                      {"ciphertextHex", sealed}}}}});
  EXPECT_EQ(opened[0], json({{"ok", nullptr}}));
  EXPECT_EQ(opened[1], json({{"ok", "meet at noon ☀"}}));
}

}  // namespace
}  // namespace quorvane::crypto
