/*
 * Checks the identity code against published Ed25519 vectors, a fixed Argon2id result and
 * libsodium's own key conversion. Some tests start from a raw seed through from_secret_bytes, the
 * others from a username and password through derive_identity. Small helpers turn hexadecimal text
 * into bytes and unwrap results, recording a test failure when an input is malformed.
 */
#include "identity/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "base/hex.hpp"

namespace quorvane::identity {
namespace {

Identity derive(std::string_view username, std::string_view password) {
  auto identity = derive_identity(username, password);
  EXPECT_TRUE(identity.ok()) << identity.error();
  return std::move(identity).value();
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = from_hex(text);
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

// A wrong length is recorded as a failure but the copy stays in bounds: min limits it to the
// shorter side, so 40 bytes are cut to 32 and 10 bytes leave a tail of 22 zeros.
Bytes32 unhex32(std::string_view text) {
  const auto bytes = unhex(text);
  Bytes32 out{};
  EXPECT_EQ(bytes.size(), out.size());
  std::copy_n(bytes.begin(), std::min(out.size(), bytes.size()), out.begin());
  return out;
}

// The key pair of a seed is Ed25519 as RFC 8032 gives it.
TEST(Ed25519, SeedGivesTheRfc8032KeysAndSignatures) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    auto identity = Identity::from_secret_bytes(unhex32(c.seed));
    EXPECT_EQ(identity.peer_id(), c.public_key);
    // A peer id has 64 characters, so substr(58) leaves the last 6; for the first vector that is
    // "07511a".
    EXPECT_EQ(identity.fingerprint(), std::string(c.public_key).substr(58));
    EXPECT_EQ(to_hex(identity.sign(unhex(c.message))), c.signature);
  }
}

TEST(DeriveIdentity, SameCredentialsSamePeerIdAndEveryByteOfTheUsernameCounts) {
  const Identity alice = derive("alice", "correct horse");
  EXPECT_EQ(derive("alice", "correct horse").peer_id(), alice.peer_id());
  EXPECT_TRUE(std::regex_match(alice.peer_id(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(alice.fingerprint(), alice.peer_id().substr(58));

  // The seed is exactly Argon2id("correct horse", "quorvane:alice") of the reference tool.
  EXPECT_EQ(to_hex(alice.seed()), "e37aec8b53de92a57fa9b1273d73c2598c31b14b1f70f6260ccb0720c76d498d");

  // Each name differs from "alice" only in case or in a space at one end, so folding or trimming
  // the username before it becomes the salt would make one of these ids equal.
  for (const char* other : {"Alice", "alice ", " alice"}) {
    EXPECT_NE(derive(other, "correct horse").peer_id(), alice.peer_id()) << '"' << other << '"';
  }
}

TEST(DeriveIdentity, AcceptsAnEmptyPassword) {
  auto identity = derive_identity("alice", "");
  ASSERT_TRUE(identity.ok()) << identity.error();
  EXPECT_EQ(identity->peer_id().size(), 64u);
}

TEST(Identity, X25519PublicKeyIsTheMontgomeryFormOfTheVerifyingKey) {
  for (std::uint8_t fill : {0x00, 0x42, 0xff}) {
    Bytes32 seed{};
    seed.fill(fill);
    // Changing the first byte keeps the seeds from being one repeated value: they begin with 0x5a,
    // 0x18 and 0xa5 and go on with 0x00, 0x42 and 0xff.
    seed[0] ^= 0x5a;
    const Identity identity = Identity::from_secret_bytes(seed);
    Bytes32 montgomery{};
    // The expected key is computed from the Ed25519 public key alone, independently of the X25519
    // secret, so a mismatch between the two pairs shows here. libsodium returns 0 on success.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), identity.verifying_key().data()), 0);
    EXPECT_EQ(identity.x25519_public(), montgomery);
    EXPECT_EQ(identity.x25519_public_hex(), to_hex(montgomery));
  }
}

TEST(Identity, AgreementIsSymmetricAndMovingWipesTheSource) {
  Bytes32 seed_a{}, seed_b{};
  seed_a.fill(1);
  seed_b.fill(2);
  Identity a = Identity::from_secret_bytes(seed_a);
  const Identity b = Identity::from_secret_bytes(seed_b);
  auto ab = a.shared_secret(b.x25519_public());
  auto ba = b.shared_secret(a.x25519_public());
  // Both results must hold a value before they are dereferenced below, hence ASSERT rather than
  // EXPECT.
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);

  Identity moved = std::move(a);
  EXPECT_EQ(moved.seed(), seed_a);
  const Bytes32 zero{};
  EXPECT_EQ(a.seed(), zero);  // NOLINT(bugprone-use-after-move): the wipe is what is tested
  EXPECT_EQ(a.x25519_secret(), zero);
}

}  // namespace
}  // namespace quorvane::identity
