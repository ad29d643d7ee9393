// Verification of minisign signatures (Ed25519 over the file, or over its BLAKE2b-512
// hash for prehashed "ED" signatures), including the key id and the global signature that
// binds the trusted comment.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::updater {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The two-line public-key text ("untrusted comment: ..." then the Base64 key line), or just
// the key line.
Result<MinisignPublicKey> parse_public_key(std::string_view text);

// The updater's key setting: the Base64 encoding of the two-line public-key text.
Result<MinisignPublicKey> public_key_from_setting(std::string_view base64_text);

struct VerifiedSignature {
  std::string trusted_comment;
};

// Checks the four-line .minisig text against the data. Every failure is refused.
Result<VerifiedSignature> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                          std::string_view signature_text);

}  // namespace quorvane::updater
