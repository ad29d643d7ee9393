// The discovery protocol's wire messages: parsing and checking what
// clients send, and building what the server sends. Pure functions, no I/O.
//
// Client to server: register, challenge-response, signal, geo-update, pong.
// Server to client: challenge, peer-list, peer-joined, peer-left, signal,
// ice-servers, network-map, ping, error. Every server text is at most
// kMaxText bytes, so at most kMaxText characters as the client counts them.
#pragma once

#include "result.hpp"
#include "types.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::discovery {

inline constexpr std::size_t kMaxText = 64 * 1024;        // largest text either way
inline constexpr std::size_t kMaxListLength = 5000;       // largest peers / servers array
inline constexpr std::size_t kNonceBytes = 48;            // never 32: clients refuse to sign 32-byte messages (they could be keys)
inline constexpr std::size_t kMaxDisplayNameBytes = 256;  // UTF-8 bytes
inline constexpr std::size_t kMaxDeviceIdLength = 64;
inline constexpr std::size_t kMaxWatchIds = 5000;    // largest watch list

// A server text, shared by every connection it is queued on.
using Message = std::shared_ptr<const std::string>;
inline Message make_message(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string to_hex(const std::uint8_t* data, std::size_t len);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// ---- client to server ----

struct RegisterMsg {
  PeerKey peer;
  std::string display_name;
  std::optional<std::string> device_id;  // absent or null: the connection is its own device
  std::optional<GeoPoint> geo;
};
struct ChallengeResponseMsg {
  std::array<std::uint8_t, 64> signature{};
};
struct SignalMsg {
  PeerKey target;
  nlohmann::ordered_json payload;           // relayed unchanged
  std::optional<std::string> claimed_from;  // a fromPeerId the client put in (it must not)
  // Our own-device tag, read from the payload (which keeps it): the sender's
  // registered device and, once it knows it, the device it signals to.
  std::optional<std::string> from_device;
  std::optional<std::string> to_device;
  bool offer = false;
};
struct GeoUpdateMsg {
  GeoPoint geo;
};
struct PongMsg {};
// The peer ids a client cares about. A list longer than one text holds comes
// in parts: every part but the last has `more` true.
struct WatchMsg {
  std::vector<PeerKey> peers;  // sorted, no repeats
  bool more = false;
};
struct UnknownMsg {
  std::string type;
};

using ClientMessage =
    std::variant<RegisterMsg, ChallengeResponseMsg, SignalMsg, GeoUpdateMsg, PongMsg, WatchMsg, UnknownMsg>;

// Parses one client text. The error text is what the client is told in `error`.
Result<ClientMessage> parse_client_message(std::string_view text);

// The signalling check of peer links: offer/answer with a string sdp;
// ice-candidate with a string candidate, sdpMid null or string, sdpMLineIndex null or integer.
bool is_valid_signal_payload(const nlohmann::ordered_json& payload);
std::optional<GeoPoint> parse_geo(const nlohmann::ordered_json& value);
// A device id: 1 to kMaxDeviceIdLength of [A-Za-z0-9_-].
bool valid_device_id(std::string_view id);

// ---- server to client ----

Message make_error(std::string_view text);
Message make_challenge(std::string_view nonce_hex);
Message make_ping();
// What this server offers beyond the base protocol: {"type":"features","watch":true}.
Message make_features();
Message make_peer_left(std::string_view peer_hex);
Message make_ice_servers(const nlohmann::ordered_json& servers);
// The relayed signal; the caller checks the size against kMaxText.
Message make_signal(std::string_view from_hex, const nlohmann::ordered_json& payload);

// PeerInfo {peerId, fingerprint, displayName}; fingerprint = last 6 characters of the id.
std::string peer_info_json(std::string_view peer_hex, std::string_view display_name);
Message make_peer_joined(std::string_view peer_hex, std::string_view display_name);
// peer-joined around a PeerInfo text already built.
Message make_peer_joined_info(std::string_view peer_info);

std::string geo_json(const std::optional<GeoPoint>& geo);
// ServerNode and TopologyPeer of the network map.
std::string server_node_json(std::string_view url, std::size_t peer_count, const std::optional<GeoPoint>& geo,
                             std::string_view version);
std::string topology_peer_json(std::string_view peer_hex, std::string_view display_name, std::string_view server_url,
                               const std::optional<GeoPoint>& geo);

// Builds `prefix entry,entry,... suffix` holding as many entries as fit in
// max_bytes and max_entries: peer-list and network-map texts.
class ListBuilder {
 public:
  ListBuilder(std::string prefix, std::string suffix, std::size_t max_bytes = kMaxText,
              std::size_t max_entries = kMaxListLength);
  // Appends the entry if it fits; false (and nothing appended) otherwise.
  bool try_add(std::string_view entry_json);
  std::size_t count() const { return count_; }
  Message finish();

 private:
  std::string text_;
  std::string suffix_;
  std::size_t max_bytes_;
  std::size_t max_entries_;
  std::size_t count_ = 0;
};

inline ListBuilder peer_list_builder() { return ListBuilder(R"({"type":"peer-list","peers":[)", "]}"); }

}  // namespace quorvane::discovery
