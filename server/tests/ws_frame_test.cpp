/*
 * Tests the WebSocket framing layer on byte buffers alone, without a socket. client_frame plays
 * the browser and builds masked frames, which parse_frame must unmask, measure or refuse; the
 * encoding functions are checked byte by byte in the other direction. The handshake key and UTF-8
 * checks are covered as well. Sizes cluster around 125, 126, 65535 and 65536, where the length
 * field changes form.
 */
#include "ws_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane::discovery::ws {
namespace {

// A client frame as a browser would send it: masked.
std::vector<std::uint8_t> client_frame(std::uint8_t first, std::string_view payload,
                                       std::array<std::uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78}) {
  std::vector<std::uint8_t> f;
  f.push_back(first);
  if (payload.size() <= 125) {
    f.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    // 126 announces a 16-bit length, high byte first: 300 is sent as 0x01 0x2c.
    f.push_back(0x80 | 126);
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    f.push_back(0x80 | 127);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(std::uint64_t(payload.size()) >> (56 - 8 * i)));
  }
  f.insert(f.end(), mask.begin(), mask.end());
  // The four mask bytes repeat over the payload, and applying the same XOR again restores it.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<std::uint8_t>(payload[i]) ^ mask[i & 3]);
  return f;
}

TEST(WsFrame, AcceptKeyFromRfc6455) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(valid_client_key("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(valid_client_key("dGhlIHNhbXBsZSBub25jZQ"));
  // Has the 24 characters of a real key, so it must fail on its alphabet and not on its length.
  EXPECT_FALSE(valid_client_key("not base64 at all!!!!!!!"));
  EXPECT_FALSE(valid_client_key(""));
}

TEST(WsFrame, ServerHeaders) {
  Header h;
  ASSERT_EQ(encode_header(Opcode::text, 5, h), 2u);
  // 0x81 is the final flag 0x80 plus opcode 1 for text.
  EXPECT_EQ(h[0], 0x81);
  EXPECT_EQ(h[1], 5);
  ASSERT_EQ(encode_header(Opcode::text, 126, h), 4u);
  EXPECT_EQ(h[1], 126);
  EXPECT_EQ(h[2], 0);
  EXPECT_EQ(h[3], 126);
  ASSERT_EQ(encode_header(Opcode::text, 65535, h), 4u);
  ASSERT_EQ(encode_header(Opcode::text, 65536, h), 10u);
  EXPECT_EQ(h[1], 127);
  // The eight length bytes fill h[2] to h[9]. 65536 is 0x010000, so its only set byte is the third
  // from the end.
  EXPECT_EQ(h[7], 1);
  EXPECT_EQ(h[8], 0);
  EXPECT_EQ(h[9], 0);
}

TEST(WsFrame, CloseAndPongFrames) {
  const std::string c = close_frame(1008, "bye");
  // Two header bytes, two for the code and three for the reason. 1008 is 0x03f0, sent high byte
  // first.
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(static_cast<std::uint8_t>(c[0]), 0x88);
  EXPECT_EQ(c[1], 5);
  EXPECT_EQ(static_cast<std::uint8_t>(c[2]), 0x03);
  EXPECT_EQ(static_cast<std::uint8_t>(c[3]), 0xf0);
  EXPECT_EQ(c.substr(4), "bye");
  // A control payload holds at most 125 bytes; the code takes two, which leaves 123 for the
  // reason.
  EXPECT_EQ(close_frame(1000, std::string(300, 'r')).size(), 2u + 125u);
  // A reason cut in the middle of a character is cut before it.
  std::string reason(122, 'a');
  reason += "\xc3\xa9";
  // 122 + 2 bytes is one over the 123 allowed. Cutting at 123 would leave half a character, so
  // both its bytes go.
  EXPECT_EQ(close_frame(1000, reason).size(), 2u + 2u + 122u);
  const std::string p = control_frame(Opcode::pong, "xy");
  EXPECT_EQ(static_cast<std::uint8_t>(p[0]), 0x8a);
  EXPECT_EQ(p.substr(2), "xy");
}

TEST(WsFrame, ParsesAndUnmasks) {
  for (std::size_t size : {0u, 1u, 7u, 8u, 125u, 126u, 1000u, 65535u, 65536u}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    auto f = client_frame(0x81, payload);
    // The largest size equals the limit passed here, so the limit itself must be accepted.
    auto r = parse_frame(f.data(), f.size(), 65536);
    ASSERT_EQ(r.status, ParseStatus::frame) << size;
    EXPECT_EQ(r.frame.op, Opcode::text);
    EXPECT_TRUE(r.frame.fin);
    EXPECT_EQ(r.frame.payload, payload) << size;
    EXPECT_EQ(r.consumed, f.size());
  }
}

TEST(WsFrame, NeedsMoreUntilComplete) {
  auto f = client_frame(0x81, std::string(300, 'z'));
  for (std::size_t cut = 0; cut < f.size(); ++cut) {
    // A fresh copy for each cut, so nothing an earlier call did to the buffer can affect the next.
    auto copy = f;
    EXPECT_EQ(parse_frame(copy.data(), cut, 65536).status, ParseStatus::need_more) << cut;
  }
}

TEST(WsFrame, TwoFramesBackToBack) {
  auto a = client_frame(0x01, "hel");  // text, not final
  auto b = client_frame(0x80, "lo");   // final continuation
  a.insert(a.end(), b.begin(), b.end());
  auto r1 = parse_frame(a.data(), a.size(), 100);
  ASSERT_EQ(r1.status, ParseStatus::frame);
  EXPECT_FALSE(r1.frame.fin);
  EXPECT_EQ(r1.frame.payload, "hel");
  // Fragments come back as separate frames, and consumed is the offset of the next: 2 header, 4
  // mask and 3 payload bytes make 9.
  auto r2 = parse_frame(a.data() + r1.consumed, a.size() - r1.consumed, 100);
  ASSERT_EQ(r2.status, ParseStatus::frame);
  EXPECT_EQ(r2.frame.op, Opcode::continuation);
  EXPECT_TRUE(r2.frame.fin);
  EXPECT_EQ(r2.frame.payload, "lo");
}

TEST(WsFrame, Rejections) {
  auto too_big = client_frame(0x81, std::string(70000, 'x'));
  // Refused from the header alone, before the payload arrives.
  auto r = parse_frame(too_big.data(), 14, 65536);
  EXPECT_EQ(r.status, ParseStatus::error);
  EXPECT_EQ(r.error_code, close_code::too_big);

  // The second byte, 0x02, lacks the mask bit 0x80 that client frames must set.
  std::vector<std::uint8_t> unmasked = {0x81, 0x02, 'h', 'i'};
  EXPECT_EQ(parse_frame(unmasked.data(), unmasked.size(), 100).error_code, close_code::protocol_error);
  auto rsv = client_frame(0xc1, "x");  // RSV1: no extension was negotiated
  EXPECT_EQ(parse_frame(rsv.data(), rsv.size(), 100).error_code, close_code::protocol_error);
  auto opcode = client_frame(0x83, "x");
  EXPECT_EQ(parse_frame(opcode.data(), opcode.size(), 100).error_code, close_code::protocol_error);
  // 0x09 is a ping without the final flag, and control frames may not be fragmented.
  auto fragmented_ping = client_frame(0x09, "x");
  EXPECT_EQ(parse_frame(fragmented_ping.data(), fragmented_ping.size(), 100).error_code, close_code::protocol_error);
  auto long_ping = client_frame(0x89, std::string(126, 'p'));
  // The limit of 1000 is generous on purpose: 126 bytes must fail the 125-byte rule for control
  // frames, not the size limit.
  EXPECT_EQ(parse_frame(long_ping.data(), long_ping.size(), 1000).error_code, close_code::protocol_error);
  // 0xff is the mask bit plus 127, and the 64-bit length that follows has its top bit set, which
  // the protocol forbids.
  std::vector<std::uint8_t> huge_len = {0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(parse_frame(huge_len.data(), huge_len.size(), 100).status, ParseStatus::error);
}

TEST(WsFrame, Utf8) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("plain ascii text that is longer than eight bytes"));
  // Covers valid sequences of two, three and four bytes.
  EXPECT_TRUE(valid_utf8("Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xc3"));              // truncated
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(valid_utf8("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(valid_utf8("\xff"));
  // The stray continuation byte follows exactly eight ASCII bytes, so a check that steps eight at
  // a time must still look at the tail.
  EXPECT_FALSE(valid_utf8("abcdefgh\x80"));
}

}  // namespace
}  // namespace quorvane::discovery::ws
