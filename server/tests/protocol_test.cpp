/*
 * Pins down the discovery server's wire format in both directions, with no sockets involved.
 * Incoming JSON goes through parse_client_message, which yields either an error text or a variant
 * holding one message type, and the tests unpack it with std::get. Outgoing text from the make_
 * and _json helpers is compared byte for byte, so a change in key order fails as well. The list
 * builder is driven until it refuses an entry, to check its size and count limits.
 */
#include "protocol.hpp"

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

using ojson = nlohmann::ordered_json;
// Kept in lower case because hex() returns lower case and is compared with it directly. The last
// six digits, ddeeff, are repeated in the expected fingerprints below, so the two must change
// together.
const std::string kPeer = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(Protocol, PeerIdsAreCheckedAndLowerCased) {
  auto k = parse_peer_id("00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->hex(), kPeer);
  // Exactly 64 hex digits are accepted: 63 and 65 fail on length, and the last case has the right
  // length but a digit outside 0-f.
  EXPECT_FALSE(parse_peer_id(kPeer.substr(1)));
  EXPECT_FALSE(parse_peer_id(kPeer + "0"));
  EXPECT_FALSE(parse_peer_id(std::string(63, '0') + "g"));
}

// Sorted watch lists and listed sets rely on this being the keys' byte order.
TEST(Protocol, PeerKeyOrderIsByteOrder) {
  auto key = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    PeerKey k;
    for (auto [i, v] : bytes) k.bytes[i] = v;
    return k;
  };
  // Many keys differ on either side of indexes 7/8, 15/16 and 23/24, where a comparison working in
  // 8-byte words could go wrong. For example, byte 7 = 1 must sort before byte 0 = 1, which
  // little-endian word loads would reverse. The 0x80 and 0xff values catch signed comparison.
  const std::vector<PeerKey> keys = {
      key({}),           key({{31, 1}}),          key({{8, 1}}),           key({{7, 1}}),
      key({{7, 1}, {8, 0xff}}), key({{0, 1}}),    key({{0, 0x80}}),        key({{0, 0xff}, {31, 0xff}}),
      key({{0, 0xff}, {24, 1}}), key({{15, 0x7f}}), key({{16, 0x80}}),     key({{23, 2}, {24, 1}}),
  };
  // Each pair is tried in both orders, and each key against itself, where less-than must be false.
  for (const PeerKey& a : keys) {
    for (const PeerKey& b : keys) {
      EXPECT_EQ(peer_key_less(a, b), a.bytes < b.bytes) << a.hex() << " < " << b.hex();
    }
  }
}

TEST(Protocol, Register) {
  // The raw literal ends at the parenthesis and quote, so the quote just before them is JSON's own
  // and opens the peerId value.
  auto r = parse_client_message(R"({"type":"register","peerId":")" + kPeer +
                                R"(","displayName":"Zoë","deviceId":"6f1c1f9e-4c59-4a53-9a2b-0d5a3b1f7c11","geo":{"lat":1.5,"lng":-2}})");
  // ASSERT rather than EXPECT: it leaves the test on failure, so value() below is not reached
  // without a parsed message.
  ASSERT_TRUE(r.ok()) << r.error();
  auto& m = std::get<RegisterMsg>(r.value());
  EXPECT_EQ(m.peer.hex(), kPeer);
  EXPECT_EQ(m.display_name, "Zoë");
  EXPECT_EQ(m.device_id.value(), "6f1c1f9e-4c59-4a53-9a2b-0d5a3b1f7c11");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(m.geo.value(), (GeoPoint{1.5, -2}));
  // deviceId and geo are optional (null counts as absent).
  auto bare = parse_client_message(R"({"type":"register","peerId":")" + kPeer + R"(","displayName":"","deviceId":null})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(std::get<RegisterMsg>(bare.value()).device_id);
  EXPECT_FALSE(std::get<RegisterMsg>(bare.value()).geo);
}

TEST(Protocol, RegisterRejections) {
  // A complete, valid peerId member without surrounding commas, so the cases built on it fail
  // because of some other field.
  const std::string p = R"("peerId":")" + kPeer + "\"";
  // Each text is well-formed JSON with one fault, so the refusal comes from the field checks and
  // not from the JSON parser. The lengths 257 and 65 and the longitude 181 probe upper limits.
  const std::vector<std::string> bad = {
      R"({"type":"register","displayName":"x"})",
      R"({"type":"register","peerId":"abc","displayName":"x"})",
      R"({"type":"register","peerId":42,"displayName":"x"})",
      R"({"type":"register",)" + p + "}",
      R"({"type":"register",)" + p + R"(,"displayName":7})",
      R"({"type":"register",)" + p + R"(,"displayName":")" + std::string(257, 'n') + "\"}",
      R"({"type":"register",)" + p + R"(,"displayName":"x","deviceId":"has space"})",
      R"({"type":"register",)" + p + R"(,"displayName":"x","deviceId":")" + std::string(65, 'd') + "\"}",
      R"({"type":"register",)" + p + R"(,"displayName":"x","deviceId":5})",
      R"({"type":"register",)" + p + R"(,"displayName":"x","geo":{"lat":"1","lng":2}})",
      R"({"type":"register",)" + p + R"(,"displayName":"x","geo":{"lat":1}})",
      R"({"type":"register",)" + p + R"(,"displayName":"x","geo":{"lat":0,"lng":181}})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_client_message(text).ok()) << text;
}

TEST(Protocol, ChallengeResponse) {
  // 128 hex digits decode to 64 bytes, and the pair "AA" becomes 0xaa, which also shows that upper
  // case is accepted.
  const std::string sig(128, 'A');
  auto r = parse_client_message(R"({"type":"challenge-response","signature":")" + sig + "\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<ChallengeResponseMsg>(r.value()).signature[0], 0xaa);
  // Dropping two digits leaves 126, still an even number, so the refusal is for a signature one
  // byte short and not for a dangling digit.
  EXPECT_FALSE(parse_client_message(R"({"type":"challenge-response","signature":")" + sig.substr(2) + "\"}").ok());
  EXPECT_FALSE(parse_client_message(R"({"type":"challenge-response","signature":")" + std::string(128, 'z') + "\"}").ok());
  EXPECT_FALSE(parse_client_message(R"({"type":"challenge-response"})").ok());
}

TEST(Protocol, SignalPayloadCheckOfPart81) {
  EXPECT_TRUE(is_valid_signal_payload(ojson::parse(R"({"type":"offer","sdp":""})")));
  EXPECT_TRUE(is_valid_signal_payload(ojson::parse(R"({"type":"answer","sdp":"v=0"})")));
  // Null is allowed for sdpMid and sdpMLineIndex, but leaving sdpMid out is not, as a case below
  // shows.
  EXPECT_TRUE(is_valid_signal_payload(ojson::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":null,"sdpMLineIndex":null})")));
  EXPECT_TRUE(is_valid_signal_payload(ojson::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":1})")));
  // The JSON library stores 1.0 as a floating-point number, so the check has to look at the value
  // and not just the stored type: 1.0 passes and 1.5 fails.
  EXPECT_TRUE(is_valid_signal_payload(ojson::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":1.0})")));
  EXPECT_FALSE(is_valid_signal_payload(ojson::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":"0","sdpMLineIndex":1.5})")));
  EXPECT_FALSE(is_valid_signal_payload(ojson::parse(R"({"type":"ice-candidate","candidate":"c","sdpMLineIndex":0})")));
  EXPECT_FALSE(is_valid_signal_payload(ojson::parse(R"({"type":"ice-candidate","candidate":"c","sdpMid":0,"sdpMLineIndex":0})")));
  EXPECT_FALSE(is_valid_signal_payload(ojson::parse(R"({"type":"ice-candidate","sdpMid":"0","sdpMLineIndex":0})")));
  EXPECT_FALSE(is_valid_signal_payload(ojson::parse(R"({"type":"offer","sdp":null})")));
  EXPECT_FALSE(is_valid_signal_payload(ojson::parse(R"({"type":"renegotiate"})")));
  EXPECT_FALSE(is_valid_signal_payload(ojson::parse(R"("offer")")));
}

TEST(Protocol, SignalKeepsPayloadAndNotesAClaimedSender) {
  auto r = parse_client_message(R"({"type":"signal","targetPeerId":")" + kPeer +
                                R"(","payload":{"type":"offer","sdp":"x","extra":[1]}})");
  ASSERT_TRUE(r.ok()) << r.error();
  auto& s = std::get<SignalMsg>(r.value());
  EXPECT_EQ(s.target.hex(), kPeer);
  // Comparing the dumped text shows that the unknown "extra" member survives and that members keep
  // their arrival order. A key-sorting JSON type would put "extra" first.
  EXPECT_EQ(s.payload.dump(), R"({"type":"offer","sdp":"x","extra":[1]})");
  EXPECT_FALSE(s.claimed_from);
  auto spoof = parse_client_message(R"({"type":"signal","fromPeerId":"someone","targetPeerId":")" + kPeer +
                                    R"(","payload":{"type":"offer","sdp":"x"}})");
  ASSERT_TRUE(spoof.ok());
  // "someone" is not a valid peer id, yet the message still parses: the claim is kept as plain
  // text beside the payload and does not cause a refusal.
  EXPECT_EQ(std::get<SignalMsg>(spoof.value()).claimed_from.value(), "someone");
}

TEST(Protocol, DeepNestingIsRefusedBeforeParsing) {
  // About 64 KiB of nesting in a signal payload: refused as a whole, the stack untouched.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto r = parse_client_message(R"({"type":"signal","targetPeerId":")" + kPeer + R"(","payload":)" + deep + "}");
  ASSERT_FALSE(r.ok());
  // The exact text matters, since ok() alone could not tell the depth limit from an ordinary
  // syntax error.
  EXPECT_EQ(r.error(), "JSON nested deeper than 64 levels");
  // 64 levels in all still pass; brackets inside strings are text, not nesting.
  const std::string at_limit = std::string(62, '[') + std::string(62, ']');
  // The message object is level 1, the payload level 2, and the 62 arrays bring it to 64. In sdp,
  // the escaped quote leaves the string open, so the bracket after it must not be counted either.
  auto ok = parse_client_message(R"({"type":"signal","targetPeerId":")" + kPeer +
                                 R"(","payload":{"type":"offer","sdp":")" + std::string(1000, '{') +
                                 R"(\"[","extra":)" + at_limit + "}}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // One more array around the same value makes 1 + 1 + 1 + 62 = 65 levels.
  auto one_more = parse_client_message(R"({"type":"signal","targetPeerId":")" + kPeer +
                                       R"(","payload":{"type":"offer","sdp":"x","extra":[)" + at_limit + "]}}");
  EXPECT_EQ(one_more.error(), "JSON nested deeper than 64 levels");
}

TEST(Protocol, OtherMessages) {
  EXPECT_TRUE(std::holds_alternative<PongMsg>(parse_client_message(R"({"type":"pong"})").value()));
  // Both coordinates sit on their limits, which are inclusive.
  auto g = parse_client_message(R"({"type":"geo-update","geo":{"lat":-90,"lng":180}})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(std::get<GeoUpdateMsg>(g.value()).geo, (GeoPoint{-90, 180}));
  // Unlike in register, geo is required here.
  EXPECT_FALSE(parse_client_message(R"({"type":"geo-update"})").ok());
  // An unfamiliar type is a successful parse that carries its name, whereas a missing or
  // non-string type is an error, as MalformedTexts checks.
  auto u = parse_client_message(R"({"type":"hello"})");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(std::get<UnknownMsg>(u.value()).type, "hello");
}

TEST(Protocol, MalformedTexts) {
  // Some of these are valid JSON but not objects. The last one is an ordinary literal because a
  // raw string would not turn \xff into a byte, and that byte is invalid UTF-8.
  for (const char* text : {"", "nope", "{", "[]", "42", "null", R"({"type":1})", R"({"kind":"pong"})",
                           "{\"type\":\"pong\",\"x\":\"\xff\"}"}) {
    EXPECT_FALSE(parse_client_message(text).ok()) << text;
  }
}

TEST(Protocol, ServerMessagesHaveTheShapesOfPart71) {
  EXPECT_EQ(*make_challenge("abcd"), R"({"type":"challenge","nonce":"abcd"})");
  EXPECT_EQ(*make_ping(), R"({"type":"ping"})");
  EXPECT_EQ(*make_error("bad \"thing\""), R"({"type":"error","message":"bad \"thing\""})");
  EXPECT_EQ(*make_peer_left(kPeer), R"({"type":"peer-left","peerId":")" + kPeer + "\"}");
  // The fingerprint is not passed in; it matches the last six digits of the peer id.
  EXPECT_EQ(*make_peer_joined(kPeer, "Ann"),
            R"({"type":"peer-joined","peer":{"peerId":")" + kPeer + R"(","fingerprint":"ddeeff","displayName":"Ann"}})");
  EXPECT_EQ(*make_signal(kPeer, ojson::parse(R"({"type":"answer","sdp":"s"})")),
            R"({"type":"signal","fromPeerId":")" + kPeer + R"(","payload":{"type":"answer","sdp":"s"}})");
  EXPECT_EQ(*make_ice_servers(ojson::array()), R"({"type":"ice-servers","servers":[]})");
  // A missing position is written as null and the key stays in place. Below, whole-number
  // coordinates come out as 1.0 and 2.0 because they are stored as floating point.
  EXPECT_EQ(server_node_json("ws://a:1", 3, std::nullopt, "0.4.4"),
            R"({"url":"ws://a:1","peerCount":3,"geo":null,"version":"0.4.4"})");
  EXPECT_EQ(topology_peer_json(kPeer, "N", "ws://a:1", GeoPoint{1, 2}),
            R"({"peerId":")" + kPeer + R"(","displayName":"N","fingerprint":"ddeeff","serverUrl":"ws://a:1","geo":{"lat":1.0,"lng":2.0}})");
}

TEST(Protocol, ListBuilderStaysWithinTheTextLimit) {
  ListBuilder b = peer_list_builder();
  const std::string entry = peer_info_json(kPeer, std::string(100, 'n'));
  std::size_t added = 0;
  while (b.try_add(entry)) ++added;
  const Message text = b.finish();
  EXPECT_LE(text->size(), kMaxText);
  // Shows that the builder did not stop early: one more entry and its comma would not have fitted.
  // With a limit of 1000 and an entry of 200, the text must be longer than 799.
  EXPECT_GT(text->size(), kMaxText - entry.size() - 1);
  // Parsing the result proves that the refused entry left no partial text or trailing comma
  // behind.
  const auto parsed = ojson::parse(*text);
  EXPECT_EQ(parsed["type"], "peer-list");
  EXPECT_EQ(parsed["peers"].size(), added);
  EXPECT_EQ(b.count(), added);
}

TEST(Protocol, ListBuilderStopsAt5000Entries) {
  // 5000 one-character entries need 4999 commas and two brackets, 10,001 bytes in all, far below
  // this 1 MiB limit, so the entry count is what ends the loop.
  ListBuilder b("[", "]", 1 << 20);
  std::size_t added = 0;
  while (b.try_add("1")) ++added;
  EXPECT_EQ(added, kMaxListLength);
  EXPECT_EQ(ojson::parse(*b.finish()).size(), kMaxListLength);
}

TEST(Protocol, EmptyList) {
  // Finishing without any entry must still give a complete message with an empty array.
  EXPECT_EQ(*peer_list_builder().finish(), R"({"type":"peer-list","peers":[]})");
}

}  // namespace
}  // namespace quorvane::discovery
