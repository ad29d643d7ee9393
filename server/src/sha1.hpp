// SHA-1 and HMAC-SHA1 (FIPS 180-4, RFC 2104), needed only for coturn's
// shared-secret TURN credentials; libsodium has no SHA-1.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvane::discovery {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::string_view data);
Sha1Digest hmac_sha1(std::string_view key, std::string_view message);

}  // namespace quorvane::discovery
