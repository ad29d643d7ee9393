/*
 * Builds the server's outgoing frames, checks the handshake key and text encoding, and parses
 * client frames. Both frame builders rest on encode_header, and close_frame hands its payload to
 * control_frame. parse_frame works directly in the caller's buffer and keeps no state between
 * calls, so joining fragments and dropping consumed bytes is left to the caller. It does not check
 * UTF-8 either; valid_utf8 is a separate step.
 */
#include "ws_frame.hpp"

#include "ice.hpp"
#include "sha1.hpp"

#include <sodium.h>

#include <cstring>

namespace quorvane::discovery::ws {

// Picks the shortest length form: 125 gives a 2-byte header, 126 a 4-byte one, 65536 a 10-byte
// one. Bytes of out beyond the returned size are left untouched.
std::size_t encode_header(Opcode op, std::uint64_t length, Header& out) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(op));
  if (length <= 125) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

std::string control_frame(Opcode op, std::string_view payload) {
  // A control frame may not use the extended length forms. The cut counts bytes and can split a
  // character.
  if (payload.size() > 125) payload = payload.substr(0, 125);
  Header h;
  const std::size_t n = encode_header(op, payload.size(), h);
  std::string out(reinterpret_cast<const char*>(h.data()), n);
  out.append(payload);
  return out;
}

// The code takes two of the 125 payload bytes, high byte first (1000 becomes 0x03 0xe8), which
// leaves 123 for the reason.
std::string close_frame(std::uint16_t code, std::string_view reason) {
  // Cut the reason on a character boundary so that it stays valid UTF-8.
  std::size_t len = std::min<std::size_t>(reason.size(), 123);
  while (len > 0 && len < reason.size() && (static_cast<unsigned char>(reason[len]) & 0xc0) == 0x80) --len;
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason.substr(0, len));
  return control_frame(Opcode::close, payload);
}

std::string accept_key(std::string_view client_key) {
  std::string input(client_key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The raw 20 digest bytes are encoded, not their hexadecimal form.
  const Sha1Digest digest = sha1(input);
  return base64_encode(digest.data(), digest.size());
}

bool valid_client_key(std::string_view key) {
  if (key.size() != 24) return false;
  // 24 base64 characters without padding decode to 18 bytes, so such a key still fits and is
  // turned down by the length test below.
  unsigned char out[18];
  std::size_t out_len = 0;
  const std::string k(key);
  if (sodium_base642bin(out, sizeof out, k.c_str(), k.size(), nullptr, &out_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return out_len == 16;
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      // A set high bit marks a non-ASCII byte somewhere in these eight; the code below then steps
      // through one character at a time.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // 0xc0 and 0xc1 could only begin overlong forms, so leaving them out spares two-byte
    // characters the range check below.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off at the end is invalid, so pass a whole message, not a fragment of one.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Refuses overlong forms (e0 80 80 gives 0), values past the Unicode range (f4 90 80 80 gives
    // 0x110000) and surrogates (ed a0 80 gives 0xd800).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

// On need_more the buffer is unchanged, so call again with the same bytes and more behind them.
// After a frame its payload is already unmasked: skip consumed bytes before the next call, as a
// second pass would mask it again.
ParseResult parse_frame(std::uint8_t* data, std::size_t size, std::size_t max_payload) {
  ParseResult r;
  if (size < 2) return r;
  const std::uint8_t b0 = data[0], b1 = data[1];
  auto fail = [&](std::uint16_t code, const char* why) {
    r.status = ParseStatus::error;
    r.error_code = code;
    r.error = why;
    return r;
  };
  if (b0 & 0x70) return fail(close_code::protocol_error, "reserved bits set");
  const auto op = static_cast<Opcode>(b0 & 0x0f);
  const bool fin = (b0 & 0x80) != 0;
  const bool control = (b0 & 0x08) != 0;
  switch (op) {
    case Opcode::continuation: case Opcode::text: case Opcode::binary:
    case Opcode::close: case Opcode::ping: case Opcode::pong:
      break;
    default:
      return fail(close_code::protocol_error, "unknown opcode");
  }
  if (!(b1 & 0x80)) return fail(close_code::protocol_error, "client frames must be masked");
  std::uint64_t len = b1 & 0x7f;
  std::size_t pos = 2;
  // Tests the 7-bit field, so the markers 126 and 127 are refused here too.
  if (control && (!fin || len > 125)) return fail(close_code::protocol_error, "malformed control frame");
  if (len == 126) {
    if (size < 4) return r;
    len = (std::uint64_t(data[2]) << 8) | data[3];
    pos = 4;
  } else if (len == 127) {
    if (size < 10) return r;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | data[2 + i];
    if (len >> 63) return fail(close_code::protocol_error, "bad frame length");
    pos = 10;
  }
  // Comes before the wait for the payload, so an oversized frame is not buffered first. It also
  // keeps len within size_t for the casts below.
  if (len > max_payload) return fail(close_code::too_big, "frame too large");
  if (size < pos + 4) return r;
  const std::uint8_t* mask = data + pos;
  pos += 4;
  // Subtracting cannot wrap, because the check above ensured size is at least pos.
  if (size - pos < len) return r;
  std::uint8_t* payload = data + pos;
  std::uint8_t m[8];
  // The 4-byte mask is repeated to fill eight bytes. Steps of eight keep its phase, so the tail
  // loop can go on with i & 3.
  for (int i = 0; i < 8; ++i) m[i] = mask[i & 3];
  std::uint64_t m64;
  std::memcpy(&m64, m, 8);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, payload + i, 8);
    chunk ^= m64;
    std::memcpy(payload + i, &chunk, 8);
  }
  for (; i < len; ++i) payload[i] ^= m[i & 3];
  r.status = ParseStatus::frame;
  r.frame.op = op;
  r.frame.fin = fin;
  r.frame.payload = std::string_view(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(len));
  r.consumed = pos + static_cast<std::size_t>(len);
  return r;
}

}  // namespace quorvane::discovery::ws
