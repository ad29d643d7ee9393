// What up to four clients send a discovery server, in the order the server reads it:
// the input of the discovery fuzz target and what the recorder of its seeds writes.
//
// A stream is a list of records. Each starts with one byte: its low two bits are the
// connection, the rest (modulo 3) its kind:
//   0 data       two bytes of length (little-endian) and that many bytes the client sent
//                after its WebSocket handshake (masked frames; cut short at the end of input)
//   1 ping round the server's ping timer fires (every connection gets its ping tick)
//   2 hang up    the client ends its side of the connection
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvane::fuzzing {

inline constexpr unsigned kStreamConnections = 4;

struct StreamRecord {
  enum class Kind : std::uint8_t { data = 0, ping_round = 1, hang_up = 2 };
  Kind kind = Kind::data;
  unsigned connection = 0;
  std::string bytes;  // data only
};

std::vector<StreamRecord> parse_stream(std::span<const std::uint8_t> input);
std::string encode_stream(const std::vector<StreamRecord>& records);

}  // namespace quorvane::fuzzing
