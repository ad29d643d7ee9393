// Small value types shared by the server's pieces.
#pragma once

#include <array>
#include <bit>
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

// Byte order (as std::array's <), compared a word at a time: this runs in
// every sorted watch list and listed set, and keys almost always differ in
// their first word.
inline bool peer_key_less(const PeerKey& a, const PeerKey& b) {
  for (std::size_t i = 0; i < a.bytes.size(); i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.bytes.data() + i, 8);
    std::memcpy(&y, b.bytes.data() + i, 8);
    if (x == y) continue;
    if constexpr (std::endian::native == std::endian::little) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
    }
    return x < y;
  }
  return false;
}

// 64 hexadecimal digits in either case -> the key; nullopt otherwise.
std::optional<PeerKey> parse_peer_id(std::string_view text);

}  // namespace quorvane::discovery
