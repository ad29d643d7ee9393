/*
 * Seals and opens boxes that carry their own nonce, and derives the keys used for them. The peer
 * functions obtain a key for the pair of peers, then hand over to the functions that work with a
 * plain key. A failed key agreement is returned before any sealing or opening starts.
 */
#include "crypto/sealing.hpp"

#include <algorithm>
#include <string>

#include "crypto/nonces.hpp"
#include "crypto/peer_keys.hpp"

namespace quorvane::crypto {

Bytes encrypt_with_key(const Key& key, std::span<const std::uint8_t> plaintext) {
  // One buffer: the nonce, then the ciphertext and tag written straight behind it.
  Bytes sealed(kNonceSize + plaintext.size() + kTagSize);
  const Nonce nonce = fresh_nonce();
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  // The subspan is exactly plaintext plus tag long, the size aead_encrypt_into insists on.
  aead_encrypt_into(key, nonce, plaintext, std::span(sealed).subspan(kNonceSize));
  return sealed;
}

Result<Bytes> decrypt_with_key(const Key& key, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceSize) return fail("ciphertext too short (missing nonce)");
  Nonce nonce{};
  std::copy_n(sealed.begin(), kNonceSize, nonce.begin());
  // What remains may be shorter than a tag, even empty; aead_decrypt refuses that itself.
  auto opened = aead_decrypt(key, nonce, sealed.subspan(kNonceSize));
  if (!opened) return opened.failure("decrypt failed: ");
  return opened;
}

Key derive_key(const Key& shared_secret, std::string_view own_peer_id, std::string_view remote_peer_id) {
  // Byte-wise order (a prefix sorts first), so both sides build the same label.
  const bool own_first = own_peer_id < remote_peer_id;
  // For own id "abc" and remote id "ab", first is "ab" and the label ends in "ab:abc", the same as
  // on the other side.
  const std::string_view first = own_first ? own_peer_id : remote_peer_id;
  const std::string_view second = own_first ? remote_peer_id : own_peer_id;
  const std::string info = "quorvane-e2e:" + std::string(first) + ":" + std::string(second);
  return hkdf_sha256_key(shared_secret, info);
}

// The peer key comes from the kept keys of crypto/peer_keys, derived on first use.
Result<Bytes> encrypt(const Key& own_secret, const Key& remote_public, std::string_view own_peer_id,
                      std::string_view remote_peer_id, std::span<const std::uint8_t> plaintext) {
  auto key = peer_key(own_secret, remote_public, own_peer_id, remote_peer_id);
  if (!key) return key.failure();
  // The result is built before the guard runs, so the key copy is wiped only after its last use.
  ScopedWipe wipe_key(*key);
  return encrypt_with_key(*key, plaintext);
}

Result<Bytes> decrypt(const Key& own_secret, const Key& remote_public, std::string_view own_peer_id,
                      std::string_view remote_peer_id, std::span<const std::uint8_t> sealed) {
  auto key = peer_key(own_secret, remote_public, own_peer_id, remote_peer_id);
  if (!key) return key.failure();
  ScopedWipe wipe_key(*key);
  return decrypt_with_key(*key, sealed);
}

Key at_rest_key(const Key& x25519_secret) { return sha256(x25519_secret); }

// The label is part of the derivation, so changing it would make records sealed under the old key
// impossible to open.
Key contact_key(const Key& seed) { return hkdf_sha256_key(seed, "quorvane-contact-encryption-v1"); }

}  // namespace quorvane::crypto
