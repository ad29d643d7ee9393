/*
 * Seals and opens contact text under a key derived from the seed on every call and held by a wipe
 * guard. Opening authenticates first, then checks that the bytes are UTF-8.
 */
#include "crypto/contact_data.hpp"

#include "crypto/sealing.hpp"
#include "base/utf8.hpp"

namespace quorvane::crypto {

Result<std::vector<std::uint8_t>> encrypt_contact_data(const Key& seed, std::string_view text) {
  Key key = contact_key(seed);
  ScopedWipe wipe_key(key);
  return encrypt_with_key(key, as_bytes(text));
}

Result<std::string> decrypt_contact_data(const Key& seed, std::span<const std::uint8_t> sealed) {
  Key key = contact_key(seed);
  ScopedWipe wipe_key(key);
  auto opened = decrypt_with_key(key, sealed);
  if (!opened) return opened.failure();
  // Declared after the failure check, since a failed result holds no bytes to wipe.
  ScopedWipe wipe_opened(*opened);
  auto text = utf8_text(*opened);
  if (!text) return text.failure("invalid UTF-8 in decrypted contact data: ");
  return text;
}

}  // namespace quorvane::crypto
