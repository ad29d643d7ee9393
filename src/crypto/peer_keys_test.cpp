// Kept peer keys and the nonce generator of sealing.
#include "crypto/peer_keys.hpp"

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "crypto/nonces.hpp"
#include "crypto/sealing.hpp"

namespace quorvane::crypto {
namespace {

// The secret is drawn by its member initializer, so it is ready when the constructor body computes
// the public key.
struct Party {
  Key secret = random_key();
  Key public_key{};
  std::string peer_id;
  explicit Party(std::string id) : peer_id(std::move(id)) { crypto_scalarmult_base(public_key.data(), secret.data()); }
};

// Derives without touching the cache, which gives the tests an independent value to compare with.
Key derived_afresh(const Party& own, const Party& remote) {
  auto shared = x25519(own.secret, remote.public_key);
  EXPECT_TRUE(shared.ok());
  return derive_key(*shared, own.peer_id, remote.peer_id);
}

// The cache outlives each test, so it is emptied on both sides to keep the counts exact.
class PeerKeys : public ::testing::Test {
 protected:
  void SetUp() override { forget_peer_keys(); }
  void TearDown() override { forget_peer_keys(); }
};

TEST_F(PeerKeys, AKeptKeyIsTheDerivedKeyAndBothSidesStillAgree) {
  Party a("aa"), b("bb");
  for (int round = 0; round < 2; ++round) {  // derived, then kept
    auto key = peer_key(a.secret, b.public_key, a.peer_id, b.peer_id);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, derived_afresh(a, b));
  }
  // One entry after two rounds shows that the second call added nothing.
  EXPECT_EQ(kept_peer_keys(), 1u);
  auto sealed = encrypt(a.secret, b.public_key, a.peer_id, b.peer_id, as_bytes("hello"));
  ASSERT_TRUE(sealed.ok());
  // Opening with the roles swapped succeeds only if both sides arrive at the same key.
  auto opened = decrypt(b.secret, a.public_key, b.peer_id, a.peer_id, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
}

// A key is served only for the secret, remote key and ids it was derived from: another
// identity under the same peer id (as after a rotation that was not reported) gets its own.
TEST_F(PeerKeys, AKeptKeyIsNeverServedForAnotherSecretKeyOrPeerId) {
  Party a("aa"), b("bb"), a_again("aa"), c("bb");
  auto kept = [](const Key& secret, const Key& remote, const char* own_id, const char* remote_id) {
    auto key = peer_key(secret, remote, own_id, remote_id);
    EXPECT_TRUE(key.ok());
    return key.ok() ? key.value() : Key{};
  };
  ASSERT_TRUE(peer_key(a.secret, b.public_key, a.peer_id, b.peer_id).ok());
  // Key and ids match the entry kept above, so only the comparison of secrets can tell the two
  // identities apart.
  EXPECT_EQ(kept(a_again.secret, b.public_key, "aa", "bb"), derived_afresh(a_again, b));
  // Here the peer id is the same but the public key differs, which changes the lookup itself.
  EXPECT_EQ(kept(a.secret, c.public_key, "aa", "bb"), derived_afresh(a, c));
  EXPECT_EQ(kept(a.secret, b.public_key, "aa", "BB"), kept(a.secret, b.public_key, "aa", "BB"));
  // Ids are compared byte by byte: a change of case alone makes another peer, with another key.
  EXPECT_NE(kept(a.secret, b.public_key, "aa", "BB"), kept(a.secret, b.public_key, "aa", "bb"));
}

TEST_F(PeerKeys, ForgettingWipesEveryKeyAndTheMapStaysBounded) {
  Party a("aa");
  // With 1029 distinct peers, the last five insertions each push out the least recently used
  // entry, so the count stays at 1024.
  for (std::size_t i = 0; i < kPeerKeyCapacity + 5; ++i) {
    Party remote("peer" + std::to_string(i));
    ASSERT_TRUE(peer_key(a.secret, remote.public_key, a.peer_id, remote.peer_id).ok());
  }
  EXPECT_EQ(kept_peer_keys(), kPeerKeyCapacity);
  forget_peer_keys();
  EXPECT_EQ(kept_peer_keys(), 0u);
}

TEST_F(PeerKeys, ALowOrderKeyFailsAndIsNotKept) {
  Party a("aa");
  const Key zero{};
  auto key = peer_key(a.secret, zero, "aa", "bb");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "key agreement failed: public key has low order");
  // The agreement fails before the insertion step, so nothing is kept.
  EXPECT_EQ(kept_peer_keys(), 0u);
}

TEST(Nonces, NoRepeatsAcrossManyRefills) {
  std::set<Nonce> seen;
  // A buffer of 4112 bytes, less 32 for the next key, holds 340 nonces, so this loop crosses about
  // 294 refills.
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(seen.insert(fresh_nonce()).second) << "repeat after " << i;
}

// After a fork the child draws from a stream of its own, never its parent's next nonces.
TEST(Nonces, AForkedChildDoesNotRepeatItsParent) {
  (void)fresh_nonce();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The draw above has already seeded this thread's generator, so the child starts with a copy of
  // its key and buffer. Only the changed fork count makes it reseed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Nonce nonce = fresh_nonce();
    const bool written = ::write(pipe_fds[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    ::_exit(written ? 0 : 1);
  }
  Nonce from_child{};
  // Blocks until the child has written its nonce, so the comparison below has both values.
  ASSERT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // The parent's next nonce is the very one the child would have taken from the copied buffer had
  // it not reseeded.
  EXPECT_NE(from_child, fresh_nonce());
}

TEST(Nonces, SealedBoxesStartWithDifferentNonces) {
  const Key key = random_key();
  auto first = encrypt_with_key(key, as_bytes("same"));
  auto second = encrypt_with_key(key, as_bytes("same"));
  // A sealed text begins with its nonce, so these prefixes must differ even for the same key and
  // text.
  EXPECT_FALSE(std::equal(first.begin(), first.begin() + kNonceSize, second.begin()));
  auto opened = decrypt_with_key(key, first);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "same");
}

}  // namespace
}  // namespace quorvane::crypto
