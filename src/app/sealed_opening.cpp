/*
 * Turns hex arguments into plaintext for two kinds of sealed message: from a peer, and under a
 * shared group key. Both paths decode the key, then the ciphertext, decrypt, and check the
 * plaintext as UTF-8, returning the first failure as error text.
 */
#include "app/sealed_opening.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "crypto/sealing.hpp"

namespace quorvane::crypto {
namespace {

// The size is judged on decoded bytes: 64 digits pass, 62 give 31 bytes and length_error, and 63
// already fail as hex with hex_error in front.
Result<Key> decode_32_bytes(std::string_view hex, const std::string& hex_error, const std::string& length_error) {
  auto bytes = decode_hex(hex, hex_error);
  if (!bytes) return bytes.failure();
  ScopedWipe wipe_bytes(*bytes);
  if (bytes->size() != 32) return fail(length_error);
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Takes the caller's buffer by reference so that the wipe covers the original, not a copy; the
// returned string is separate.
Result<std::string> opened_text(Bytes& plaintext) {
  ScopedWipe wipe_plaintext(plaintext);
  auto text = utf8_text(plaintext);
  if (!text) return text.failure("decrypted data is not valid UTF-8: ");
  return text;
}

}  // namespace

Result<Bytes> decode_hex(std::string_view hex, const std::string& what) {
  auto bytes = from_hex(hex);
  if (!bytes) return bytes.failure(what + ": ");
  return bytes;
}

Result<Key> decode_remote_public_key(std::string_view hex) {
  return decode_32_bytes(hex, "invalid remote public key hex", "remote public key must be 32 bytes");
}

Result<Key> decode_group_key(std::string_view hex) {
  return decode_32_bytes(hex, "invalid key hex", "key must be 32 bytes");
}

Result<std::string> open_from_peer(const Key& own_secret, std::string_view own_peer_id,
                                   std::string_view remote_x25519_public_hex, std::string_view remote_peer_id,
                                   std::string_view ciphertext_hex) {
  auto remote = decode_remote_public_key(remote_x25519_public_hex);
  if (!remote) return remote.failure();
  auto sealed = decode_hex(ciphertext_hex, "invalid ciphertext hex");
  if (!sealed) return sealed.failure();
  // Own id goes before the remote id; both are string views, so a swap would still compile.
  auto opened = decrypt(own_secret, *remote, own_peer_id, remote_peer_id, *sealed);
  if (!opened) return opened.failure();
  return opened_text(*opened);
}

Result<std::string> open_group_message(std::string_view key_hex, std::string_view ciphertext_hex) {
  auto key = decode_group_key(key_hex);
  if (!key) return key.failure();
  // Unlike the peer's public key, this key is secret; guarding it here also covers the early
  // returns below.
  ScopedWipe wipe_key(*key);
  auto sealed = decode_hex(ciphertext_hex, "invalid ciphertext hex");
  if (!sealed) return sealed.failure();
  auto opened = decrypt_with_key(*key, *sealed);
  if (!opened) return opened.failure();
  return opened_text(*opened);
}

}  // namespace quorvane::crypto
