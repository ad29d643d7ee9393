// Encryption of contact records inside the database. The key is derived from the
// identity seed, so only the identity that wrote a record can read it back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crypto/primitives.hpp"

namespace quorvane::crypto {

// Seals the UTF-8 text under the contact key of `seed`: nonce, ciphertext and tag.
Result<std::vector<std::uint8_t>> encrypt_contact_data(const Key& seed, std::string_view text);

// Opens a record sealed by encrypt_contact_data. Fails with "ciphertext too short
// (missing nonce)", "decrypt failed: {error}" or "invalid UTF-8 in decrypted contact
// data: {error}".
Result<std::string> decrypt_contact_data(const Key& seed, std::span<const std::uint8_t> sealed);

}  // namespace quorvane::crypto
