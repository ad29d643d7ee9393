// Small value types shared by the server's pieces.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::discovery {

// A connection's id: unique for the life of the process, never reused.
using ConnId = std::uint64_t;

// A position in degrees (GeoPoint).
struct GeoPoint {
  double lat = 0;
  double lng = 0;
  bool operator==(const GeoPoint&) const = default;
};

// A peer id as its 32 bytes (the Ed25519 public key).
struct PeerKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const PeerKey&) const = default;
  // Lower-case hexadecimal, 64 characters: the peer id as the wire carries it.
  std::string hex() const;
};

struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);  // the key is a uniformly random point
    return h;
  }
};

inline bool peer_key_less(const PeerKey& a, const PeerKey& b) { return a.bytes < b.bytes; }

// 64 hexadecimal digits in either case -> the key; nullopt otherwise.
std::optional<PeerKey> parse_peer_id(std::string_view text);

}  // namespace quorvane::discovery
