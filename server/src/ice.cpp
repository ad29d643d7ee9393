/*
 * Builds the ICE server list for one client: STUN entries as configured, then one TURN entry with
 * a credential that expires. The credential is an HMAC-SHA1 over a username carrying the expiry
 * time, so a TURN server with the same secret can verify it without a lookup.
 */
#include "ice.hpp"

#include "sha1.hpp"

#include <sodium.h>

namespace quorvane::discovery {

std::string base64_encode(const std::uint8_t* data, std::size_t len) {
  const std::size_t cap = sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, data, len, sodium_base64_VARIANT_ORIGINAL);
  // cap counts the terminating NUL, which is cut here: a 20-byte digest has cap 29 and yields 28
  // characters.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

TurnCredential make_turn_credential(std::string_view secret, std::string_view peer_hex, std::int64_t expiry_unix) {
  TurnCredential c;
  c.username = std::to_string(expiry_unix) + ":" + std::string(peer_hex);
  const Sha1Digest mac = hmac_sha1(secret, c.username);
  c.credential = base64_encode(mac.data(), mac.size());
  return c;
}

nlohmann::ordered_json ice_servers_json(const IceConfig& config, std::string_view peer_hex, std::int64_t now_unix) {
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  for (const auto& url : config.stun_urls) {
    servers.push_back({{"urls", url}});
  }
  // Without a secret no credential can be made, so the TURN URLs are left out.
  if (!config.turn_urls.empty() && !config.turn_secret.empty()) {
    const auto cred = make_turn_credential(config.turn_secret, peer_hex, now_unix + config.turn_ttl.count());
    nlohmann::ordered_json entry;
    // One URL goes out as a plain string, several as an array.
    entry["urls"] = config.turn_urls.size() == 1 ? nlohmann::ordered_json(config.turn_urls.front())
                                                 : nlohmann::ordered_json(config.turn_urls);
    entry["username"] = cred.username;
    entry["credential"] = cred.credential;
    servers.push_back(std::move(entry));
  }
  return servers;
}

}  // namespace quorvane::discovery
