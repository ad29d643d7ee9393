// ICE server configuration handed to clients (`ice-servers`), with
// TURN credentials in coturn's shared-secret ("TURN REST API") form:
// username "<expiry-unix>:<peerId>", credential base64(HMAC-SHA1(secret, username)).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::discovery {

struct IceConfig {
  std::vector<std::string> stun_urls;  // "stun:" or "stuns:" URLs
  std::vector<std::string> turn_urls;  // "turn:" or "turns:" URLs, sharing one credential
  std::string turn_secret;             // coturn static-auth-secret
  std::chrono::seconds turn_ttl{86400};
};

struct TurnCredential {
  std::string username;
  std::string credential;
};

std::string base64_encode(const std::uint8_t* data, std::size_t len);

TurnCredential make_turn_credential(std::string_view secret, std::string_view peer_hex, std::int64_t expiry_unix);

// The `servers` array: one entry per STUN URL, then one entry with every TURN URL
// and a credential for `peer_hex` that expires at now + ttl.
nlohmann::ordered_json ice_servers_json(const IceConfig& config, std::string_view peer_hex, std::int64_t now_unix);

}  // namespace quorvane::discovery
