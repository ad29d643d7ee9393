#include "identity/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "crypto/hex.hpp"

namespace quorvane::identity {
namespace {

Identity derive(std::string_view username, std::string_view password) {
  auto identity = derive_identity(username, password);
  EXPECT_TRUE(identity.ok()) << identity.error();
  return std::move(identity).value();
}

TEST(DeriveIdentity, SameCredentialsSamePeerIdAndEveryByteOfTheUsernameCounts) {
  const Identity alice = derive("alice", "correct horse");
  EXPECT_EQ(derive("alice", "correct horse").peer_id(), alice.peer_id());
  EXPECT_TRUE(std::regex_match(alice.peer_id(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(alice.fingerprint(), alice.peer_id().substr(58));

  // The seed is exactly Argon2id("correct horse", "quorvane:alice") of the reference tool.
  EXPECT_EQ(crypto::to_hex(alice.seed()), "e37aec8b53de92a57fa9b1273d73c2598c31b14b1f70f6260ccb0720c76d498d");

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
    seed[0] ^= 0x5a;
    const Identity identity = Identity::from_secret_bytes(seed);
    Bytes32 montgomery{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), identity.verifying_key().data()), 0);
    EXPECT_EQ(identity.x25519_public(), montgomery);
    EXPECT_EQ(identity.x25519_public_hex(), crypto::to_hex(montgomery));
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
