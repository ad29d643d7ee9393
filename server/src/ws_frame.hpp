// WebSocket framing, server side (RFC 6455), as pure functions.
//
// The server writes its frames itself so that everything queued for one
// connection leaves in one gathered write: the protocol announces every join
// to every connection, and with one system call per message (one write
// operation per message, as a WebSocket stream object does it) those
// announcement storms cost N x N calls. Reading parses the client's frames
// here; the HTTP upgrade itself goes through Beast's HTTP parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::discovery::ws {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes used by the server.
namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t bad_payload = 1007;  // invalid UTF-8 in a text message
inline constexpr std::uint16_t policy_error = 1008;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

inline constexpr std::size_t kMaxHeader = 10;  // unmasked server frame header
using Header = std::array<std::uint8_t, kMaxHeader>;

// The header of an unmasked, final frame with `length` bytes of payload; returns its size (2, 4 or 10).
std::size_t encode_header(Opcode op, std::uint64_t length, Header& out);

// A whole unmasked close frame: code and reason (the reason cut to 123 bytes).
std::string close_frame(std::uint16_t code, std::string_view reason);
// A whole unmasked control frame (pong) with the given payload (at most 125 bytes).
std::string control_frame(Opcode op, std::string_view payload);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);
// A Sec-WebSocket-Key is the base64 form of 16 bytes.
bool valid_client_key(std::string_view client_key);

bool valid_utf8(std::string_view text);

struct Frame {
  Opcode op = Opcode::continuation;
  bool fin = false;
  std::string_view payload;  // unmasked, inside the caller's buffer
};

enum class ParseStatus { need_more, frame, error };

struct ParseResult {
  ParseStatus status = ParseStatus::need_more;
  Frame frame;
  std::size_t consumed = 0;     // bytes of the buffer this frame used
  std::uint16_t error_code = 0;  // close code when status == error
  const char* error = "";
};

// Parses one client frame at the start of [data, data + size). A complete frame
// is unmasked in place. A frame whose payload would exceed max_payload fails
// with too_big as soon as its header is read; so do unmasked frames, reserved
// bits, unknown opcodes and malformed control frames (protocol_error).
ParseResult parse_frame(std::uint8_t* data, std::size_t size, std::size_t max_payload);

}  // namespace quorvane::discovery::ws
