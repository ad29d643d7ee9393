/*
 * Expands one 32-byte seed into a signing pair and an agreement pair, and keeps the secrets in as
 * few places as it can. derive_identity gets the seed from a username and password and hands it to
 * from_secret_bytes, which builds the whole object; signing and key agreement then use the stored
 * keys. Moves and destruction go through wipe.
 */
#include "identity/identity.hpp"

#include <sodium.h>

#include "base/fatal_fault.hpp"
#include "base/hex.hpp"
#include "crypto/primitives.hpp"

namespace quorvane::identity {

Identity Identity::from_secret_bytes(const Bytes32& seed) {
  Identity id;
  id.seed_ = seed;
  // None of these fail for a 32-byte seed; one that does leaves no usable key.
  if (crypto_sign_seed_keypair(id.verifying_key_.data(), id.signing_key_.data(), seed.data()) != 0) {
    crash::fatal_fault("Ed25519 key pair derivation failed");
  }
  // The agreement secret is the same hashed seed that Ed25519 takes its scalar from,
  // so the X25519 public key is the Montgomery form of the verifying key.
  std::array<std::uint8_t, 64> hashed{};
  const int hashed_rc = crypto_hash_sha512(hashed.data(), seed.data(), seed.size());
  // Only the first half of the hash is the scalar. It is stored unclamped, as libsodium clamps it
  // inside the scalar multiplication.
  std::copy(hashed.begin(), hashed.begin() + 32, id.x25519_secret_.begin());
  // Wiped before the result is checked, so the failure path leaves no copy on the stack either.
  sodium_memzero(hashed.data(), hashed.size());
  if (hashed_rc != 0) crash::fatal_fault("SHA-512 of the seed failed");
  if (crypto_scalarmult_base(id.x25519_public_.data(), id.x25519_secret_.data()) != 0) {
    crash::fatal_fault("X25519 public key derivation failed");
  }
  return id;
}

// Moving an array copies its bytes, so the source must be wiped or the secrets would exist twice.
Identity::Identity(Identity&& other) noexcept
    : seed_(other.seed_),
      signing_key_(other.signing_key_),
      verifying_key_(other.verifying_key_),
      x25519_secret_(other.x25519_secret_),
      x25519_public_(other.x25519_public_) {
  other.wipe();
}

Identity& Identity::operator=(Identity&& other) noexcept {
  // Without this test a self-move would wipe the keys it is about to copy.
  if (this != &other) {
    wipe();
    seed_ = other.seed_;
    signing_key_ = other.signing_key_;
    verifying_key_ = other.verifying_key_;
    x25519_secret_ = other.x25519_secret_;
    x25519_public_ = other.x25519_public_;
    other.wipe();
  }
  return *this;
}

Identity::~Identity() { wipe(); }

// The public keys stay, so a moved-from object still answers peer_id() but can no longer sign
// validly. sodium_memzero is used because a plain memset before destruction may be optimized away.
void Identity::wipe() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(signing_key_.data(), signing_key_.size());
  sodium_memzero(x25519_secret_.data(), x25519_secret_.size());
}

std::string Identity::peer_id() const { return to_hex(verifying_key_); }

// 32 bytes give 64 hexadecimal characters, so starting at 58 leaves six.
std::string Identity::fingerprint() const { return peer_id().substr(58); }

std::string Identity::x25519_public_hex() const { return to_hex(x25519_public_); }

Signature Identity::sign(std::span<const std::uint8_t> message) const {
  Signature signature{};
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), signing_key_.data()) != 0) {
    crash::fatal_fault("Ed25519 signing failed");
  }
  return signature;
}

Result<Bytes32> Identity::shared_secret(const Bytes32& remote_public) const {
  return crypto::x25519(x25519_secret_, remote_public);
}

Result<Identity> derive_identity(std::string_view username, std::string_view password) {
  // The name is not normalized: "Alice" and "alice" give different salts and so different
  // identities.
  const std::string salt = "quorvane:" + std::string(username);
  auto seed = crypto::password_key(password, crypto::as_bytes(salt));
  if (!seed) return seed.failure("argon2 derive failed: ");
  crypto::ScopedWipe wipe_seed(*seed);
  return Identity::from_secret_bytes(*seed);
}

}  // namespace quorvane::identity
