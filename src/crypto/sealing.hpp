// Sealed boxes: a 12-byte random nonce, then the ChaCha20-Poly1305 ciphertext and its
// 16-byte tag, no associated data. Three keys seal them: one shared with a peer, one
// for values the front end stores at rest, and one for contact records.
#pragma once

#include <span>
#include <string_view>

#include "base/result.hpp"
#include "crypto/primitives.hpp"

namespace quorvane::crypto {

// Seals under the key with a fresh nonce.
Bytes encrypt_with_key(const Key& key, std::span<const std::uint8_t> plaintext);
// Fails with "ciphertext too short (missing nonce)" or "decrypt failed: {error}".
Result<Bytes> decrypt_with_key(const Key& key, std::span<const std::uint8_t> sealed);

// The key two peers share: HKDF-SHA-256 of their X25519 secret, bound to the
// unordered pair of peer ids so both directions use the same key.
Key derive_key(const Key& shared_secret, std::string_view own_peer_id, std::string_view remote_peer_id);

// Seal and open between two peers from the own X25519 secret and the peer's public
// key. A low-order peer key fails with "key agreement failed: public key has low order".
Result<Bytes> encrypt(const Key& own_secret, const Key& remote_public, std::string_view own_peer_id,
                      std::string_view remote_peer_id, std::span<const std::uint8_t> plaintext);
Result<Bytes> decrypt(const Key& own_secret, const Key& remote_public, std::string_view own_peer_id,
                      std::string_view remote_peer_id, std::span<const std::uint8_t> sealed);

// Key of values stored at rest: SHA-256 of the own X25519 secret.
Key at_rest_key(const Key& x25519_secret);
// Key of contact records: HKDF-SHA-256 of the identity seed.
Key contact_key(const Key& seed);

}  // namespace quorvane::crypto
