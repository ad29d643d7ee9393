// Opening sealed texts exactly as the decrypt commands answer: shared by the single
// commands and the batch, so both give the same plaintext or the same error text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "crypto/primitives.hpp"

namespace quorvane::crypto {

// Hexadecimal to bytes; a failure reads "{what}: {error}".
Result<Bytes> decode_hex(std::string_view hex, const std::string& what);
// "invalid remote public key hex: {error}" or "remote public key must be 32 bytes".
Result<Key> decode_remote_public_key(std::string_view hex);
// "invalid key hex: {error}" or "key must be 32 bytes".
Result<Key> decode_group_key(std::string_view hex);

// What decrypt_from_peer answers once the identity is unlocked (own_peer_id is its peer id).
Result<std::string> open_from_peer(const Key& own_secret, std::string_view own_peer_id,
                                   std::string_view remote_x25519_public_hex, std::string_view remote_peer_id,
                                   std::string_view ciphertext_hex);
// What decrypt_group_message answers.
Result<std::string> open_group_message(std::string_view key_hex, std::string_view ciphertext_hex);

}  // namespace quorvane::crypto
