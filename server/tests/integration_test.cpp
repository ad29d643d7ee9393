// Integration tests: the real server in-process on an ephemeral port, driven
// by WebSocket clients. Time enters only as generous time-outs.
#include "ice.hpp"
#include "protocol.hpp"
#include "sha1.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane::discovery::test {
namespace {

// The last six digits of the peer id: "00abcdef" gives "abcdef". The argument must hold at least
// six characters; with fewer, the unsigned subtraction wraps round and substr throws
// std::out_of_range.
std::string fingerprint(const std::string& hex) { return hex.substr(hex.size() - 6); }

// Accepts 0-9 and a-f only, so one upper-case digit is enough for false. An empty string yields
// true, which is why the nonce check tests the length separately.
bool is_lower_hex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A marker that proves ordering: once `to` has read the marker, anything the
// server queued for it earlier has been read too.
void sentinel(TestClient& from, TestClient& to, const std::string& to_peer, const std::string& tag,
              std::vector<json>* before = nullptr) {
  // The marker takes the ordinary relay path, so it reaches `to` only if the server picks that
  // connection for `to_peer`. With several devices under one id, the caller has to know which of
  // them is chosen.
  from.send_json({{"type", "signal"}, {"targetPeerId", to_peer}, {"payload", candidate(tag)}});
  for (;;) {
    // The five seconds apply to each message, not to the whole loop. A failed ASSERT here returns
    // from this helper only; the calling test carries on with whatever `before` has gathered.
    auto m = to.next_json(5s);
    ASSERT_TRUE(m) << "sentinel " << tag << " did not arrive";
    // Only the exact tag ends the loop, so a signal with another tag is treated like any other
    // earlier message. Tags must differ within a test, or a leftover marker would end a later wait
    // too soon.
    if ((*m)["type"] == "signal" && (*m)["payload"]["candidate"] == "candidate:" + tag) return;
    // Pings and network maps are left out because they come on the server's own schedule and would
    // make exact counts of `before` unreliable. The vector is appended to, never emptied: callers
    // that reuse it clear it first.
    if (before && (*m)["type"] != "ping" && (*m)["type"] != "network-map") before->push_back(*m);
  }
}

TEST(DiscoveryServer, RegisterChallengeThenListsIceAndMap) {
  ServerHarness server;
  auto id = TestIdentity::make();
  auto c = TestClient::connect(server.port());
  ASSERT_TRUE(c);
  c->send_json({{"type", "register"},
                {"peerId", id.hex},
                {"displayName", "Alice"},
                {"deviceId", "6f1c1f9e-4c59-4a53-9a2b-0d5a3b1f7c11"},
                {"geo", {{"lat", 48.85}, {"lng", 2.35}}}});
  auto challenge = c->expect("challenge");
  ASSERT_TRUE(challenge);
  const std::string nonce = (*challenge)["nonce"];
  // Each byte is written as two hex digits, so 48 bytes make 96 characters; a 32-byte nonce would
  // make 64.
  EXPECT_EQ(nonce.size(), 96u) << "a 48-byte nonce, never 32 bytes";
  EXPECT_TRUE(is_lower_hex(nonce));
  // Exactly `type` and `nonce`: an extra field in the challenge fails the test.
  EXPECT_EQ(challenge->size(), 2u);

  c->send_json({{"type", "challenge-response"}, {"signature", id.sign_hex(nonce)}});
  // The ICE servers come before the peer list: a client offers links on that list,
  // and a link made without the STUN and TURN servers never opens through a NAT.
  auto ice = c->next_json();
  // next_json takes whatever message comes next, where expect passes over other types. Using it
  // for the three messages after the answer pins their order: ice-servers, peer-list, network-map,
  // with nothing in between.
  ASSERT_TRUE(ice);
  EXPECT_EQ((*ice)["type"], "ice-servers");
  ASSERT_TRUE((*ice)["servers"].is_array());
  ASSERT_EQ((*ice)["servers"].size(), 1u);
  EXPECT_EQ((*ice)["servers"][0]["urls"], "stun:stun.example.org:3478");

  auto list = c->next_json();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["type"], "peer-list");
  EXPECT_TRUE((*list)["peers"].is_array());
  EXPECT_TRUE((*list)["peers"].empty()) << "the receiving device itself is left out";

  auto map = c->next_json();
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["type"], "network-map");
  const json& topo = (*map)["topology"];
  ASSERT_EQ(topo["servers"].size(), 1u);
  // No public URL is configured here, so the announced one is built from the loopback address and
  // the port the system handed out, known only once the server is listening.
  EXPECT_EQ(topo["servers"][0]["url"], "ws://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(topo["servers"][0]["peerCount"], 1);
  // Presence and null are checked apart: a server without a position must still send the `geo`
  // key, holding null, instead of leaving it out.
  EXPECT_TRUE(topo["servers"][0].contains("geo"));
  EXPECT_TRUE(topo["servers"][0]["geo"].is_null());
  EXPECT_TRUE(topo["servers"][0]["version"].is_string());
  // Unlike the peer list, the map does include the device that receives it. That is why a lone
  // client sees an empty list but one map entry.
  ASSERT_EQ(topo["peers"].size(), 1u);
  const json& me = topo["peers"][0];
  EXPECT_EQ(me["peerId"], id.hex);
  EXPECT_EQ(me["displayName"], "Alice");
  EXPECT_EQ(me["fingerprint"], fingerprint(id.hex));
  EXPECT_EQ(me["serverUrl"], topo["servers"][0]["url"]);
  EXPECT_DOUBLE_EQ(me["geo"]["lat"].get<double>(), 48.85);
  EXPECT_DOUBLE_EQ(me["geo"]["lng"].get<double>(), 2.35);
  EXPECT_EQ(server.peer_count(), 1u);
}

TEST(DiscoveryServer, UpperCasePeerIdIsListedInLowerCase) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  // A must be logged in before B registers, because the test reads B's id from the peer-joined
  // sent to A.
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  auto cb = TestClient::connect(server.port());
  std::string upper = b.hex;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged, so only a-f become A-F.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cb->send_json({{"type", "register"}, {"peerId", upper}, {"displayName", "B"}, {"deviceId", "dev-b"}});
  auto ch = cb->expect("challenge");
  ASSERT_TRUE(ch);
  cb->send_json({{"type", "challenge-response"}, {"signature", b.sign_hex((*ch)["nonce"])}});
  // Reading the peer-list shows that the signature was accepted although the id was sent in upper
  // case: the spelling of the id does not affect which key is checked.
  ASSERT_TRUE(cb->expect("peer-list"));
  auto joined = la->client->expect("peer-joined");
  ASSERT_TRUE(joined);
  // b.hex is the lower-case form, so this comparison fails if the server passes on the spelling it
  // was given.
  EXPECT_EQ((*joined)["peer"]["peerId"], b.hex);
}

TEST(DiscoveryServer, NoncesAreFresh) {
  ServerHarness server;
  auto id = TestIdentity::make();
  // The set drops duplicates, so five rounds leave five entries only if no nonce was repeated.
  std::set<std::string> nonces;
  for (int i = 0; i < 5; ++i) {
    auto c = TestClient::connect(server.port());
    ASSERT_TRUE(c);
    // The same peer id is used each round, so a nonce derived from the id alone would repeat and
    // be caught. No challenge is answered; each connection ends with its loop pass.
    c->send_json({{"type", "register"}, {"peerId", id.hex}, {"displayName", "x"}});
    auto ch = c->expect("challenge");
    ASSERT_TRUE(ch);
    nonces.insert((*ch)["nonce"].get<std::string>());
  }
  EXPECT_EQ(nonces.size(), 5u);
}

TEST(DiscoveryServer, WrongSignatureIsRefusedAndClosed) {
  ServerHarness server;
  auto victim = TestIdentity::make();
  auto attacker = TestIdentity::make();
  auto observer = TestIdentity::make();
  // Logged in before the failed attempt, so that any announcement of the refused id would be
  // waiting in this client's queue.
  auto lo = login(server.port(), observer, "observer", "dev-o");
  ASSERT_TRUE(lo);

  auto c = TestClient::connect(server.port());
  c->send_json({{"type", "register"}, {"peerId", victim.hex}, {"displayName", "fake"}});
  auto ch = c->expect("challenge");
  ASSERT_TRUE(ch);
  // The signature covers the right nonce but is made with another identity's key, so the refusal
  // must come from checking it against the claimed peer id, not from its form.
  c->send_json({{"type", "challenge-response"}, {"signature", attacker.sign_hex((*ch)["nonce"])}});
  auto err = c->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("signature"), std::string::npos);
  auto code = c->wait_closed();
  ASSERT_TRUE(code);
  // 1008 is the WebSocket close code for a policy violation. The tests expect it wherever the
  // server ends a connection over authentication, a false sender id or flooding.
  EXPECT_EQ(*code, 1008);
  // The one peer is the observer; the refused registration must not be counted.
  EXPECT_EQ(server.peer_count(), 1u);

  // The observer never heard of the victim: the next thing it reads is a later join.
  auto late = TestIdentity::make();
  // This login supplies a join that is certain to arrive, so the test need not wait out a time-out
  // to show that nothing was announced before it.
  auto ll = login(server.port(), late, "late", "dev-l");
  ASSERT_TRUE(ll);
  auto joined = lo->client->expect("peer-joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["peer"]["peerId"], late.hex);
}

TEST(DiscoveryServer, SignatureOverOtherBytesIsRefused) {
  ServerHarness server;
  auto id = TestIdentity::make();
  auto c = TestClient::connect(server.port());
  c->send_json({{"type", "register"}, {"peerId", id.hex}, {"displayName", "x"}});
  auto ch = c->expect("challenge");
  ASSERT_TRUE(ch);
  std::string nonce = (*ch)["nonce"];
  // Changes the first digit whatever it is: '0' becomes '1', and any other, such as 'a', becomes
  // '0'. The result is still hex of the same length, so the signature is well formed and made with
  // the right key, but over other bytes.
  nonce[0] = nonce[0] == '0' ? '1' : '0';
  c->send_json({{"type", "challenge-response"}, {"signature", id.sign_hex(nonce)}});
  ASSERT_TRUE(c->expect("error"));
  // wait_closed gives an optional. value_or(0) turns a missing close into 0, which is not a close
  // code, so a time-out shows up as a plain mismatch.
  EXPECT_EQ(c->wait_closed().value_or(0), 1008);
}

TEST(DiscoveryServer, FirstMessageMustBeRegister) {
  ServerHarness server;
  // The four openings fail for different reasons: a known type at the wrong time, text that is not
  // JSON, a register whose peer id is too short, and a signal before any registration.
  for (const std::string& first : {std::string(R"({"type":"pong"})"), std::string("not json"),
                                  std::string(R"({"type":"register","peerId":"abc","displayName":"x"})"),
                                  std::string(R"({"type":"signal","targetPeerId":"00","payload":{}})")}) {
    // A new connection for each case, since the server closes the socket after a bad first
    // message.
    auto c = TestClient::connect(server.port());
    ASSERT_TRUE(c);
    c->send_text(first);
    auto err = c->expect("error");
    ASSERT_TRUE(err) << first;
    EXPECT_TRUE((*err)["message"].is_string());
    EXPECT_EQ(c->wait_closed().value_or(0), 1008) << first;
  }
}

TEST(DiscoveryServer, SignalBeforeAuthenticationIsRefusedButConnectionStays) {
  ServerHarness server;
  auto id = TestIdentity::make();
  auto other = TestIdentity::make();
  auto c = TestClient::connect(server.port());
  c->send_json({{"type", "register"}, {"peerId", id.hex}, {"displayName", "x"}});
  auto ch = c->expect("challenge");
  ASSERT_TRUE(ch);
  // The target is not connected either. The check on the text below makes sure that the sender's
  // missing authentication is what gets reported, not the absent target.
  c->send_json({{"type", "signal"}, {"targetPeerId", other.hex}, {"payload", candidate("early")}});
  auto err = c->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("not authenticated"), std::string::npos);
  // geo-update and pong before the answer are fine.
  c->send_json({{"type", "geo-update"}, {"geo", {{"lat", 10}, {"lng", 20}}}});
  c->send_json({{"type", "pong"}});
  c->send_json({{"type", "challenge-response"}, {"signature", id.sign_hex((*ch)["nonce"])}});
  ASSERT_TRUE(c->expect("peer-list"));
  auto map = c->expect("network-map");
  ASSERT_TRUE(map);
  // The register message carried no position, so the 10 can only come from the geo-update sent
  // before the challenge was answered. A position received early is kept and appears in the first
  // map.
  EXPECT_EQ((*map)["topology"]["peers"][0]["geo"]["lat"], 10);
}

TEST(DiscoveryServer, BadInputGetsErrorsAndTheConnectionStays) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  auto lb = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(la && lb);
  auto& c = *la->client;
  // The cases run from broken framing of the message to broken content: no JSON object, no usable
  // type, a type not allowed in this state, a malformed target, then bad payloads. The
  // ice-candidate lacks sdpMLineIndex altogether; a null there would be accepted. Latitude 91 lies
  // just past the limit of 90.
  const std::vector<std::string> bad = {
      "not json",
      "[1,2,3]",
      R"({"no":"type"})",
      R"({"type":42})",
      R"({"type":"teleport"})",
      R"({"type":"register","peerId":")" + a.hex + R"(","displayName":"again"})",
      R"({"type":"challenge-response","signature":"00"})",
      R"({"type":"signal","targetPeerId":"xyz","payload":{"type":"offer","sdp":""}})",
      R"({"type":"signal","targetPeerId":")" + b.hex + R"(","payload":{"type":"offer"}})",
      R"({"type":"signal","targetPeerId":")" + b.hex + R"(","payload":{"type":"bye"}})",
      R"({"type":"signal","targetPeerId":")" + b.hex +
          R"(","payload":{"type":"ice-candidate","candidate":"c","sdpMid":"0"}})",
      R"({"type":"geo-update","geo":{"lat":91,"lng":0}})",
  };
  for (const auto& text : bad) {
    // One text, then one error, in lockstep: the error read belongs to the text just sent, and the
    // failure message can name it.
    c.send_text(text);
    auto err = c.expect("error");
    ASSERT_TRUE(err) << text;
    EXPECT_TRUE((*err)["message"].is_string());
    EXPECT_FALSE(c.closed()) << text;
  }
  // Binary messages are not part of the protocol. They get an error like the bad texts above, and
  // the connection stays open.
  c.send_binary(std::string("\x01\x02\x03", 3));
  ASSERT_TRUE(c.expect("error"));
  // Still fully working.
  c.send_json({{"type", "signal"}, {"targetPeerId", b.hex}, {"payload", candidate("after-bad")}});
  // Checks the relay from end to end after all the errors: A is still authenticated, and B
  // receives this signal first because none of the bad ones was passed on.
  auto sig = lb->client->expect("signal");
  ASSERT_TRUE(sig);
  EXPECT_EQ((*sig)["payload"]["candidate"], "candidate:after-bad");
}

TEST(DiscoveryServer, OversizedMessageIsRefusedAndClosed) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  std::string huge = R"({"type":"signal","targetPeerId":")" + a.hex + R"(","payload":{"type":"offer","sdp":")" +
                     std::string(70000, 'x') + "\"}}";
  // The 70000 filler characters alone exceed 64 KiB (65536 bytes). The message is otherwise a
  // valid signal, so size is the reason for the refusal.
  la->client->send_text(huge);
  auto err = la->client->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("too large"), std::string::npos);
  // 1009 is the close code for a message that is too big. Bad content leaves the connection open,
  // but an oversized message ends it.
  EXPECT_EQ(la->client->wait_closed().value_or(0), 1009);
  EXPECT_EQ(server.peer_count(), 0u);
}

TEST(DiscoveryServer, MessageOfExactly64KiBIsAccepted) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  auto lb = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(la && lb);
  const std::string head = R"({"type":"signal","targetPeerId":")" + b.hex + R"(","payload":{"type":"offer","sdp":")";
  const std::string tail = "\"}}";
  // The filler takes what head and tail leave of the limit, so the whole text is exactly kMaxText
  // bytes. The letter 's' needs no JSON escape and is one byte in UTF-8, so characters and bytes
  // agree.
  std::string text = head + std::string(kMaxText - head.size() - tail.size(), 's') + tail;
  ASSERT_EQ(text.size(), kMaxText);
  la->client->send_text(text);
  auto sig = lb->client->expect("signal");
  ASSERT_TRUE(sig);
  // Comparing the length of the received sdp shows that a text at the limit is relayed whole, not
  // cut short.
  EXPECT_EQ((*sig)["payload"]["sdp"].get<std::string>().size(), kMaxText - head.size() - tail.size());
}

TEST(DiscoveryServer, FragmentedMessagesAreAssembled) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  auto lb = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(la && lb);
  const std::string text =
      json({{"type", "signal"}, {"targetPeerId", b.hex}, {"payload", candidate("in-pieces")}}).dump();
  // The pieces cover offsets 0-9, 10-39 and 40 to the end, without gap or overlap. None of them is
  // valid JSON alone, so the server has to join them before parsing.
  ASSERT_TRUE(la->client->send_fragments({text.substr(0, 10), text.substr(10, 30), text.substr(40)}));
  auto sig = lb->client->expect("signal");
  ASSERT_TRUE(sig);
  EXPECT_EQ((*sig)["payload"]["candidate"], "candidate:in-pieces");
}

TEST(DiscoveryServer, FragmentsBeyond64KiBAreRefused) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  // Each fragment is under the limit, but together they make 80000 bytes against 65536. The limit
  // therefore has to apply to the running total of a message, not to single frames.
  la->client->send_fragments({std::string(40000, ' '), std::string(40000, ' ')});
  auto err = la->client->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("too large"), std::string::npos);
  EXPECT_EQ(la->client->wait_closed().value_or(0), 1009);
}

TEST(DiscoveryServer, PingFramesGetPongs) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  ASSERT_TRUE(la->client->send_ping("are you there"));
  // The pong is a control frame; a later text proves it had its turn.
  la->client->send_json({{"type", "hello"}});
  // "hello" is not a known type, so the server answers it with an error text. Reading that text
  // carries the client past the pong, which the server sent earlier on the same stream.
  ASSERT_TRUE(la->client->expect("error"));
  EXPECT_EQ(la->client->pongs_seen, 1u);
}

TEST(DiscoveryServer, InvalidUtf8TextClosesWith1007) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  // The byte 0xff never occurs in valid UTF-8. In the literal the hex escape ends at the following
  // backslash; a hex digit placed directly after it would be read as part of the escape.
  la->client->send_text(std::string("{\"type\":\"pong\",\"x\":\"\xff\"}"));
  // 1007 is the close code for data that does not match the message type, here text that is not
  // UTF-8. The JSON around the bad byte does not save the connection.
  EXPECT_EQ(la->client->wait_closed().value_or(0), 1007);
}

TEST(DiscoveryServer, HandshakeNeedsVersion13AndAKey) {
  ServerHarness server;
  // Holds the upgrade headers without a version, so each case below adds its own and differs from
  // a good handshake in one respect only.
  const std::map<std::string, std::string> base = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto old = base;
  old["Sec-WebSocket-Version"] = "8";
  auto r = http_request(server.port(), "GET", "/", old);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 426);
  // A 426 answer names the version the server does speak, so a client can try again with it.
  EXPECT_EQ(r->headers["sec-websocket-version"], "13");
  auto bad_key = base;
  bad_key["Sec-WebSocket-Version"] = "13";
  // The WebSocket standard requires a key that decodes to 16 bytes, which five characters cannot
  // hold. The version is right this time, so the 400 is due to the key.
  bad_key["Sec-WebSocket-Key"] = "short";
  r = http_request(server.port(), "GET", "/", bad_key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A plain GET without upgrade headers gets 426 as well: the root path serves WebSockets only.
  auto plain = http_request(server.port(), "GET", "/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426);
}

TEST(DiscoveryServer, ServerFullRefusesUpgrades) {
  Config config = test_config();
  // The limit counts connections, not logged-in peers: neither of the two clients below ever
  // registers, yet they fill the server.
  config.max_connections = 2;
  ServerHarness server(config);
  auto c1 = TestClient::connect(server.port());
  auto c2 = TestClient::connect(server.port());
  ASSERT_TRUE(c1 && c2);
  EXPECT_FALSE(TestClient::connect(server.port())) << "a third WebSocket is refused (503)";
  c1->close();
  std::unique_ptr<TestClient> c3;
  // The server notices the close in its own time, so a single attempt could come too early. A
  // hundred tries with 20 ms between them allow about two seconds, plus the time spent connecting.
  for (int i = 0; i < 100 && !c3; ++i) {
    c3 = TestClient::connect(server.port());
    if (!c3) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(c3) << "room again once one left";
}

TEST(DiscoveryServer, PeerJoinedAndPeerLeft) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(server.port(), a, "Alice", "dev-a");
  ASSERT_TRUE(la);
  // The quotation marks in the name check that it is escaped properly in the JSON sent to others;
  // it is compared in full below.
  auto lb = login(server.port(), b, "Bob \"the\" builder", "dev-b");
  ASSERT_TRUE(lb);
  // Alice was there first, so Bob learns of her from his peer-list, while she learns of him from a
  // peer-joined.
  ASSERT_EQ(lb->peer_list["peers"].size(), 1u);
  const json& listed = lb->peer_list["peers"][0];
  EXPECT_EQ(listed["peerId"], a.hex);
  EXPECT_EQ(listed["fingerprint"], fingerprint(a.hex));
  EXPECT_EQ(listed["displayName"], "Alice");

  auto joined = la->client->expect("peer-joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["peer"]["peerId"], b.hex);
  EXPECT_EQ((*joined)["peer"]["fingerprint"], fingerprint(b.hex));
  EXPECT_EQ((*joined)["peer"]["displayName"], "Bob \"the\" builder");

  lb->client->close();
  auto left = la->client->expect("peer-left");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["peerId"], b.hex);
  // Only `type` and `peerId`; a departure carries no name or fingerprint.
  EXPECT_EQ(left->size(), 2u);
}

TEST(DiscoveryServer, MultiDeviceListingAndLeaving) {
  ServerHarness server;
  auto x = TestIdentity::make();
  auto p = TestIdentity::make();
  // P logs in before X so that it hears X's first device join. That message is read below before
  // any counting starts.
  auto lp = login(server.port(), p, "P", "dev-p");
  auto xa = login(server.port(), x, "X on laptop", "dev-a");
  ASSERT_TRUE(lp && xa);
  auto first = lp->client->expect("peer-joined");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["peer"]["peerId"], x.hex);
  // A sees only P: its own device is left out.
  ASSERT_EQ(xa->peer_list["peers"].size(), 1u);
  EXPECT_EQ(xa->peer_list["peers"][0]["peerId"], p.hex);

  auto xb = login(server.port(), x, "X on desktop", "dev-b");
  ASSERT_TRUE(xb);
  // B lists P and its own identity (the other device).
  std::set<std::string> ids;
  for (const auto& e : xb->peer_list["peers"]) ids.insert(e["peerId"].get<std::string>());
  // The set holds X's id once, for the laptop. A repeated entry would not show here, but a missing
  // one or a stranger would.
  EXPECT_EQ(ids, (std::set<std::string>{p.hex, x.hex}));
  // A hears its own peer id join: that is device B.
  auto own = xa->client->expect("peer-joined");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["peer"]["peerId"], x.hex);
  EXPECT_EQ((*own)["peer"]["displayName"], "X on desktop");
  // P sees no join, only X under the newest registration's name.
  std::vector<json> seen;
  sentinel(*xb->client, *lp->client, p.hex, "s1", &seen);
  ASSERT_EQ(seen.size(), 1u) << json(seen).dump();
  EXPECT_EQ(seen[0]["type"], "peer-joined");
  EXPECT_EQ(seen[0]["peer"]["peerId"], x.hex);
  EXPECT_EQ(seen[0]["peer"]["displayName"], "X on desktop");

  // B leaves: A sees its peer id go; P does not, and sees the laptop's name again.
  seen.clear();
  xb->client->close();
  // Waiting for A's peer-left means the server has already dealt with B's departure. The marker
  // sent next is therefore queued to P after anything that departure caused.
  auto own_left = xa->client->expect("peer-left");
  ASSERT_TRUE(own_left);
  EXPECT_EQ((*own_left)["peerId"], x.hex);
  sentinel(*xa->client, *lp->client, p.hex, "s2", &seen);
  ASSERT_EQ(seen.size(), 1u) << json(seen).dump();
  EXPECT_EQ(seen[0]["type"], "peer-joined");
  EXPECT_EQ(seen[0]["peer"]["displayName"], "X on laptop");
  // Two identities, P and X. The count does not follow devices: it was already two while X had
  // both connected.
  EXPECT_EQ(server.peer_count(), 2u);

  // The last device leaves: now P sees X go.
  xa->client->close();
  auto left = lp->client->expect("peer-left");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["peerId"], x.hex);
}

TEST(DiscoveryServer, OwnDeviceTagsRouteOneLinkPerPair) {
  ServerHarness server;
  auto x = TestIdentity::make();
  // The order of the three logins matters. a1 is the oldest and a3 the newest, so "the newest
  // other device" as seen from a3 is a2.
  auto a1 = login(server.port(), x, "X", "a1");
  auto a2 = login(server.port(), x, "X", "a2");
  auto a3 = login(server.port(), x, "X", "a3");
  ASSERT_TRUE(a1 && a2 && a3);
  auto signal = [&](TestClient& c, json payload) {
    c.send_json({{"type", "signal"}, {"targetPeerId", x.hex}, {"payload", std::move(payload)}});
  };
  // Names the sender but no target device, so the server has to choose one. The same offer is sent
  // twice to show that the choice moves on once a pair exists.
  const json first = {{"type", "offer"}, {"sdp", "v=0"}, {"fromDevice", "a3"}};
  // A3's first offer reaches the newest other device, unchanged.
  signal(*a3->client, first);
  auto got = a2->client->expect("signal");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["payload"], first);
  EXPECT_EQ((*got)["fromPeerId"], x.hex);
  // The answer names both ends. After it a2 and a3 count as paired, which steers the next
  // untargeted offer from a3 to a1.
  const json answer = {{"type", "answer"}, {"sdp", "v=0"}, {"fromDevice", "a2"}, {"toDevice", "a3"}};
  signal(*a2->client, answer);
  got = a3->client->expect("signal");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["payload"], answer);
  // The second first offer goes to the device A3 is not yet paired with.
  signal(*a3->client, first);
  got = a1->client->expect("signal");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["payload"], first);

  // Bad tags: an error each, nothing relayed, the connection stays.
  signal(*a3->client, {{"type", "offer"}, {"sdp", ""}, {"fromDevice", "a1"}});
  auto e = a3->client->expect("error");
  ASSERT_TRUE(e);
  // The whole text is compared, so rewording this error in the server breaks the test.
  EXPECT_EQ((*e)["message"], "signal: fromDevice must be the deviceId this connection registered with");
  // An empty tag, one with a space, a number instead of a string, and 65 characters, one more than
  // the 64 allowed. fromDevice is left out, so only toDevice can cause the error.
  for (const json& bad : {json(""), json("no spaces"), json(7), json(std::string(65, 'd'))}) {
    signal(*a3->client, {{"type", "offer"}, {"sdp", ""}, {"toDevice", bad}});
    e = a3->client->expect("error");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["message"], "signal: fromDevice and toDevice must be 1 to 64 letters, digits, '-' or '_'");
  }
  // "a9" is well formed, so it passes the check on letters and length and fails only because no
  // such device is connected.
  signal(*a3->client, {{"type", "answer"}, {"sdp", ""}, {"fromDevice", "a3"}, {"toDevice", "a9"}});
  e = a3->client->expect("error");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["message"], "signal: the named device of this identity is not connected");
  // Named, A1 is reached directly.
  signal(*a3->client, {{"type", "ice-candidate"}, {"candidate", "candidate:named"}, {"sdpMid", nullptr},
                       {"sdpMLineIndex", nullptr}, {"fromDevice", "a3"}, {"toDevice", "a1"}});
  got = a1->client->expect("signal");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["payload"]["candidate"], "candidate:named");
}

TEST(DiscoveryServer, SignalRelayCarriesTheAuthenticatedSender) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  auto lb = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(la && lb);
  // The sdp contains CR LF pairs, which JSON must escape. Comparing the payload on arrival shows
  // that they survive the relay.
  const json offer = {{"type", "offer"}, {"sdp", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}};
  la->client->send_json({{"type", "signal"}, {"targetPeerId", b.hex}, {"payload", offer}});
  auto sig = lb->client->expect("signal");
  ASSERT_TRUE(sig);
  EXPECT_EQ((*sig)["fromPeerId"], a.hex);
  EXPECT_EQ((*sig)["payload"], offer);
  // `type`, `fromPeerId` and `payload`: the target id is not repeated to the receiver.
  EXPECT_EQ(sig->size(), 3u);

  // A candidate with null sdpMid and sdpMLineIndex passes unchanged.
  const json cand = {{"type", "ice-candidate"}, {"candidate", "candidate:1 1 udp 1 1.2.3.4 5 typ host"},
                     {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}};
  lb->client->send_json({{"type", "signal"}, {"targetPeerId", a.hex}, {"payload", cand}});
  auto back = la->client->expect("signal");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["fromPeerId"], b.hex);
  EXPECT_EQ((*back)["payload"], cand);

  // Naming oneself as fromPeerId is harmless; the server sets it anyway.
  la->client->send_json({{"type", "signal"}, {"fromPeerId", a.hex}, {"targetPeerId", b.hex}, {"payload", cand}});
  auto again = lb->client->expect("signal");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["fromPeerId"], a.hex);

  // An absent target gets an error; the connection stays.
  auto ghost = TestIdentity::make();
  // The ghost's id is well formed but never logged in, so the message passes validation and fails
  // at the lookup of the target.
  la->client->send_json({{"type", "signal"}, {"targetPeerId", ghost.hex}, {"payload", cand}});
  auto err = la->client->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("not connected"), std::string::npos);
  // Signalling one's own id with no other device gets an error too.
  la->client->send_json({{"type", "signal"}, {"targetPeerId", a.hex}, {"payload", cand}});
  ASSERT_TRUE(la->client->expect("error"));
  // Covers both refusals above: neither the absent target nor the signal to oneself costs A its
  // connection.
  EXPECT_FALSE(la->client->closed());
}

TEST(DiscoveryServer, SpoofedSenderIsClosed) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  auto lb = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(la && lb);
  la->client->send_json(
      {{"type", "signal"}, {"fromPeerId", b.hex}, {"targetPeerId", b.hex}, {"payload", candidate("spoof")}});
  auto err = la->client->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("fromPeerId"), std::string::npos);
  EXPECT_EQ(la->client->wait_closed().value_or(0), 1008);
  // B received nothing but A's departure.
  auto left = lb->client->expect("peer-left");
  // The departure works as a marker: a relayed signal would have been queued for B before it, and
  // so would be among the messages skipped on the way here.
  ASSERT_TRUE(left);
  for (const auto& m : lb->client->skipped) EXPECT_NE(m["type"], "signal");
}

TEST(DiscoveryServer, SignalsToAMultiDeviceIdentityStayWithOneDevice) {
  ServerHarness server;
  auto x = TestIdentity::make();
  auto p = TestIdentity::make();
  // A logs in before B and is thus the oldest device of X, the one that gets signals from a peer
  // with no earlier exchange to go by.
  auto xa = login(server.port(), x, "X", "dev-a");
  auto xb = login(server.port(), x, "X", "dev-b");
  auto lp = login(server.port(), p, "P", "dev-p");
  ASSERT_TRUE(xa && xb && lp);

  // P -> X goes to one device (the oldest, A), every time.
  for (int i = 0; i < 3; ++i) {
    lp->client->send_json({{"type", "signal"}, {"targetPeerId", x.hex}, {"payload", candidate("p" + std::to_string(i))}});
  }
  // The three signals were sent without waiting in between, so this loop also checks that the
  // relay keeps their order.
  for (int i = 0; i < 3; ++i) {
    auto s = xa->client->expect("signal");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["payload"]["candidate"], "candidate:p" + std::to_string(i));
    EXPECT_EQ((*s)["fromPeerId"], p.hex);
  }
  // A's reply reaches P.
  xa->client->send_json({{"type", "signal"}, {"targetPeerId", p.hex}, {"payload", candidate("a-reply")}});
  auto reply = lp->client->expect("signal");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["fromPeerId"], x.hex);
  // B got none of P's signals: the first signal it reads is A's, device to device.
  xa->client->send_json({{"type", "signal"}, {"targetPeerId", x.hex}, {"payload", candidate("a-to-b")}});
  auto own = xb->client->expect("signal");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["payload"]["candidate"], "candidate:a-to-b");
  EXPECT_EQ((*own)["fromPeerId"], x.hex);
  // And B's answer to its own id goes back to A.
  xb->client->send_json({{"type", "signal"}, {"targetPeerId", x.hex}, {"payload", candidate("b-to-a")}});
  auto own_back = xa->client->expect("signal");
  ASSERT_TRUE(own_back);
  EXPECT_EQ((*own_back)["payload"]["candidate"], "candidate:b-to-a");

  // When B starts talking to P, P's replies follow B (the device that is negotiating now).
  xb->client->send_json({{"type", "signal"}, {"targetPeerId", p.hex}, {"payload", candidate("b-offer")}});
  // P reads B's signal before it replies. By then the server has relayed it, and so has B on
  // record as the device in touch with P.
  auto from_b = lp->client->expect("signal");
  ASSERT_TRUE(from_b);
  EXPECT_EQ((*from_b)["payload"]["candidate"], "candidate:b-offer");
  lp->client->send_json({{"type", "signal"}, {"targetPeerId", x.hex}, {"payload", candidate("p-to-b")}});
  auto to_b = xb->client->expect("signal");
  ASSERT_TRUE(to_b);
  EXPECT_EQ((*to_b)["payload"]["candidate"], "candidate:p-to-b");

  // When B leaves, P's signals fall back to A.
  xb->client->close();
  // P must not send before the server has processed B's departure, or the signal could still be
  // routed to the closing connection. A's peer-left shows that this has happened.
  ASSERT_TRUE(xa->client->expect("peer-left"));
  lp->client->send_json({{"type", "signal"}, {"targetPeerId", x.hex}, {"payload", candidate("p-to-a")}});
  auto to_a = xa->client->expect("signal");
  ASSERT_TRUE(to_a);
  EXPECT_EQ((*to_a)["payload"]["candidate"], "candidate:p-to-a");
}

TEST(DiscoveryServer, SameDeviceReconnectReplacesTheOldConnection) {
  ServerHarness server;
  auto x = TestIdentity::make();
  auto p = TestIdentity::make();
  auto lp = login(server.port(), p, "P", "dev-p");
  auto first = login(server.port(), x, "X", "dev-x");
  ASSERT_TRUE(lp && first);
  // Takes the first join of X out of P's queue, so that the later check for an empty `seen` covers
  // the replacement alone.
  ASSERT_TRUE(lp->client->expect("peer-joined"));
  auto second = login(server.port(), x, "X", "dev-x");
  ASSERT_TRUE(second);
  auto err = first->client->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("replaced"), std::string::npos);
  EXPECT_TRUE(first->client->wait_closed().has_value());
  // The new connection does not list its own id (no other device), and P saw no churn.
  EXPECT_EQ(second->peer_list["peers"].size(), 1u);
  std::vector<json> seen;
  sentinel(*second->client, *lp->client, p.hex, "after-replace", &seen);
  // Empty means neither a peer-left for the old connection nor a peer-joined for the new one: same
  // identity, same device id and same name leave nothing to announce.
  EXPECT_TRUE(seen.empty()) << json(seen).dump();
  EXPECT_EQ(server.peer_count(), 2u);
}

// The name of a peer's map entry, or nullopt when the map does not list it.
std::optional<std::string> map_name(const json& map, const std::string& peer_hex) {
  // Expects the complete network-map message, not just its topology. Ids are compared as text, so
  // peer_hex must be in lower case, the form the server sends.
  for (const auto& peer : map["topology"]["peers"]) {
    if (peer["peerId"] == peer_hex) return peer["displayName"].get<std::string>();
  }
  return std::nullopt;
}

TEST(DiscoveryServer, ReplacingRegistrationWithANewNameIsAnnounced) {
  ServerHarness server;
  auto x = TestIdentity::make();
  auto p = TestIdentity::make();
  auto lp = login(server.port(), p, "P", "dev-p");
  auto first = login(server.port(), x, "Xavier", "dev-x");
  auto other = login(server.port(), x, "X desktop", "dev-y");  // another device of X
  ASSERT_TRUE(lp && first && other);
  ASSERT_TRUE(lp->client->expect("peer-joined"));
  ASSERT_TRUE(first->client->expect("peer-joined"));  // its own id: the desktop
  std::vector<json> seen;
  // Empties P's queue of what the logins above caused, such as the announcement of the name "X
  // desktop". The messages gathered are thrown away by the clear that follows.
  sentinel(*other->client, *lp->client, p.hex, "before", &seen);
  seen.clear();

  // The laptop registers again on a new socket with a new name.
  auto renamed = login(server.port(), x, "Xavi", "dev-x");
  ASSERT_TRUE(renamed);
  // The old socket must be closed before the marker goes out, so that a peer-left caused by
  // dropping it could not arrive unnoticed later.
  ASSERT_TRUE(first->client->wait_closed().has_value());
  // P hears the new name in a peer-joined, and no peer-left.
  sentinel(*renamed->client, *lp->client, p.hex, "after", &seen);
  ASSERT_EQ(seen.size(), 1u) << json(seen).dump();
  EXPECT_EQ(seen[0]["type"], "peer-joined");
  EXPECT_EQ(seen[0]["peer"]["peerId"], x.hex);
  EXPECT_EQ(seen[0]["peer"]["fingerprint"], fingerprint(x.hex));
  EXPECT_EQ(seen[0]["peer"]["displayName"], "Xavi");
  // The desktop lists its identity under the laptop's new name too.
  seen.clear();
  sentinel(*renamed->client, *other->client, x.hex, "to-desktop", &seen);
  ASSERT_EQ(seen.size(), 1u) << json(seen).dump();
  EXPECT_EQ(seen[0]["peer"]["displayName"], "Xavi");
  // The laptop itself lists the desktop under the desktop's own name.
  ASSERT_EQ(renamed->peer_list["peers"].size(), 2u);
  for (const auto& e : renamed->peer_list["peers"]) {
    // X's own id stands here for the other device, so its entry has the desktop's name and not the
    // "Xavi" that everyone else now sees.
    EXPECT_EQ(e["displayName"], e["peerId"] == x.hex ? "X desktop" : "P");
  }

  // A newcomer's peer-list and the network map show the newest registration's name.
  auto q = TestIdentity::make();
  auto lq = login(server.port(), q, "Q", "dev-q");
  ASSERT_TRUE(lq);
  for (const auto& e : lq->peer_list["peers"]) {
    if (e["peerId"] == x.hex) {
      EXPECT_EQ(e["displayName"], "Xavi");
    }
  }
  EXPECT_EQ(map_name(lq->network_map, x.hex), std::optional<std::string>("Xavi"));

  // The same name again is no news (P hears only of Q).
  seen.clear();
  auto again = login(server.port(), x, "Xavi", "dev-x");
  ASSERT_TRUE(again);
  sentinel(*again->client, *lp->client, p.hex, "same-name", &seen);
  // Looks up peer.peerId by JSON pointer and falls back to an empty string when a message has no
  // such field, so other message types pass and only a join naming X fails.
  for (const auto& m : seen) EXPECT_NE(m.value("/peer/peerId"_json_pointer, ""), x.hex) << m.dump();
  // P, X and Q. X still has two devices but counts once, and its replaced connections are not
  // counted.
  EXPECT_EQ(server.peer_count(), 3u);
}

TEST(DiscoveryServer, SilentClientIsDropped) {
  Config config = test_config();
  config.ping_interval = std::chrono::milliseconds(100);
  ServerHarness server(config);
  auto b = TestIdentity::make();
  auto silent = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(silent);
  // Switched off only after the login, so the client is a normal peer that stops answering. The
  // socket itself stays open, which leaves the missing pong as the only sign.
  silent->client->auto_pong = false;
  ASSERT_TRUE(silent->client->expect("ping", 10s));
  // Silence is answered with an error that mentions the ping, and then with a close. The longer
  // time-outs leave room for a slow machine; the interval itself is 100 ms.
  auto err = silent->client->expect("error", 10s);
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("ping"), std::string::npos);
  EXPECT_TRUE(silent->client->wait_closed(10s).has_value());
  EXPECT_EQ(server.peer_count(), 0u);
}

TEST(DiscoveryServer, AnsweringClientStaysThroughPings) {
  Config config = test_config();
  config.ping_interval = std::chrono::milliseconds(50);
  ServerHarness server(config);
  auto a = TestIdentity::make();
  auto lively = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(lively);
  // Ten pings at 50 ms take about half a second, several times what a silent client would survive.
  // Each pass must read some message within ten seconds, so a lost connection fails instead of
  // looping for ever.
  while (lively->client->pings_seen < 10) {
    ASSERT_TRUE(lively->client->next(10s)) << "connection lost after " << lively->client->pings_seen << " pings";
  }
  EXPECT_FALSE(lively->client->closed());
  EXPECT_EQ(server.peer_count(), 1u);
}

TEST(DiscoveryServer, UnansweredChallengeTimesOut) {
  Config config = test_config();
  config.auth_timeout = std::chrono::milliseconds(200);
  ServerHarness server(config);
  auto id = TestIdentity::make();
  auto c = TestClient::connect(server.port());
  // Registers but never answers the challenge, so the 200 ms limit set above is what ends the
  // connection.
  c->send_json({{"type", "register"}, {"peerId", id.hex}, {"displayName", "x"}});
  ASSERT_TRUE(c->expect("challenge"));
  auto err = c->expect("error", 10s);
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("timed out"), std::string::npos);
  EXPECT_EQ(c->wait_closed(10s).value_or(0), 1008);
}

TEST(DiscoveryServer, TurnCredentialsInCoturnForm) {
  Config config = test_config();
  config.ice.stun_urls = {"stun:stun1.example.org", "stun:stun2.example.org:3478"};
  config.ice.turn_urls = {"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"};
  config.ice.turn_secret = "s3cr3t-shared-with-coturn";
  config.ice.turn_ttl = std::chrono::seconds(3600);
  ServerHarness server(config);
  auto a = TestIdentity::make();
  // The clock is read before and after the login. The server computes the expiry somewhere in
  // between, so the test can check a range instead of guessing the exact second.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const json& servers = la->ice_servers["servers"];
  // Each STUN URL gets an entry of its own, while the two TURN URLs share one, since they share
  // the same credentials: 2 + 1 = 3.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0], json({{"urls", "stun:stun1.example.org"}}));
  EXPECT_EQ(servers[1], json({{"urls", "stun:stun2.example.org:3478"}}));
  const json& turn = servers[2];
  EXPECT_EQ(turn["urls"], json::array({"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349"}));
  const std::string username = turn["username"];
  // The user name has the form expiry:peerId. Split at the first colon, "4600:ab12" gives the
  // expiry 4600 and the id "ab12".
  const auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  const long long expiry = std::stoll(username.substr(0, colon));
  EXPECT_EQ(username.substr(colon + 1), a.hex);
  // With a lifetime of 3600 s, a login between the seconds 1000 and 1002 must give an expiry from
  // 4600 to 4602.
  EXPECT_GE(expiry, before + 3600);
  EXPECT_LE(expiry, after + 3600);
  // The MAC covers the whole user name, so neither the expiry nor the peer id can be altered
  // without spoiling the credential. The 20 raw digest bytes are base64-encoded, not their hex
  // form, as coturn computes it too.
  const Sha1Digest mac = hmac_sha1(config.ice.turn_secret, username);
  EXPECT_EQ(turn["credential"], base64_encode(mac.data(), mac.size()));
}

TEST(DiscoveryServer, NetworkMapFollowsChanges) {
  ServerHarness server;
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  EXPECT_EQ(la->network_map["topology"]["servers"][0]["peerCount"], 1);
  auto lb = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(lb);
  EXPECT_EQ(lb->network_map["topology"]["servers"][0]["peerCount"], 2);
  // A gets a map with both peers.
  for (;;) {
    auto m = la->client->expect("network-map");
    ASSERT_TRUE(m);
    // Maps with an older count may still be queued, so they are read and dropped until one shows
    // both peers. If none comes, expect times out and ends the loop.
    if ((*m)["topology"]["servers"][0]["peerCount"] == 2) {
      EXPECT_EQ((*m)["topology"]["peers"].size(), 2u);
      break;
    }
  }
  // B's position shows up after geo-update.
  lb->client->send_json({{"type", "geo-update"}, {"geo", {{"lat", -33.9}, {"lng", 151.2}}}});
  for (;;) {
    auto m = la->client->expect("network-map");
    ASSERT_TRUE(m);
    bool found = false;
    for (const auto& peer : (*m)["topology"]["peers"]) {
      // The geo value is not an object until B has sent a position, so maps made before the update
      // are passed over and the loop reads on.
      if (peer["peerId"] == b.hex && peer["geo"].is_object()) {
        EXPECT_DOUBLE_EQ(peer["geo"]["lat"].get<double>(), -33.9);
        found = true;
      }
    }
    if (found) break;
  }
  // B leaves: the map drops to one peer.
  lb->client->close();
  for (;;) {
    auto m = la->client->expect("network-map");
    ASSERT_TRUE(m);
    if ((*m)["topology"]["servers"][0]["peerCount"] == 1) break;
  }
}

TEST(DiscoveryServer, PublicUrlIsAnnouncedInNormalForm) {
  Config config = test_config();
  config.public_url = "wss://discovery.example.org";
  config.geo = GeoPoint{52.52, 13.40};
  ServerHarness server(config);
  auto a = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  const json& node = la->network_map["topology"]["servers"][0];
  // The configured URL replaces the loopback address and is announced exactly as given, with no
  // slash added at the end.
  EXPECT_EQ(node["url"], "wss://discovery.example.org");
  EXPECT_DOUBLE_EQ(node["geo"]["lat"].get<double>(), 52.52);
  EXPECT_EQ(la->network_map["topology"]["peers"][0]["serverUrl"], "wss://discovery.example.org");
}

TEST(DiscoveryServer, HealthEndpointWithCors) {
  ServerHarness server;
  auto health = http_request(server.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->headers["access-control-allow-origin"], "*");
  EXPECT_EQ(health->headers["content-type"], "application/json");
  // The body is parsed before comparing, so key order and spacing do not matter, but a missing or
  // extra field does.
  EXPECT_EQ(json::parse(health->body), json({{"nodes", 1}, {"peers", 0}}));

  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto a1 = login(server.port(), a, "A", "dev-1");
  auto a2 = login(server.port(), a, "A", "dev-2");
  auto lb = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(a1 && a2 && lb);
  health = http_request(server.port(), "GET", "/health");
  ASSERT_TRUE(health);
  // Three connections but two identities, because A is logged in with two devices.
  EXPECT_EQ(json::parse(health->body), json({{"nodes", 1}, {"peers", 2}})) << "peers counts identities";

  auto preflight = http_request(server.port(), "OPTIONS", "/health");
  ASSERT_TRUE(preflight);
  // A preflight is answered with 204 and no content. A browser reads the allowed origin and
  // methods from the headers.
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->headers["access-control-allow-origin"], "*");
  EXPECT_NE(preflight->headers["access-control-allow-methods"].find("GET"), std::string::npos);

  auto missing = http_request(server.port(), "GET", "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto post = http_request(server.port(), "POST", "/health");
  ASSERT_TRUE(post);
  // The path exists but the method does not fit, hence 405; the unknown path above gives 404.
  EXPECT_EQ(post->status, 405);
  // The query string plays no part in choosing the route, so monitors may append one.
  auto query = http_request(server.port(), "GET", "/health?probe=1");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 200);
}

TEST(DiscoveryServer, FloodingIsLimitedThenClosed) {
  Config config = test_config();
  config.rate.messages_per_second = 5;
  // With a burst of 10 and 5 more per second, 200 messages would need about (200 - 10) / 5 = 38
  // seconds to be let through. Sent all at once, they must hit the limit.
  config.rate.message_burst = 10;
  ServerHarness server(config);
  auto a = TestIdentity::make();
  auto la = login(server.port(), a, "A", "dev-a");
  ASSERT_TRUE(la);
  // A pong is valid at any time and gets no reply, so errors that follow are due to the rate and
  // not to the content.
  for (int i = 0; i < 200; ++i) la->client->send_json({{"type", "pong"}});
  la->client->flush();
  auto err = la->client->expect("error");
  ASSERT_TRUE(err);
  EXPECT_NE((*err)["message"].get<std::string>().find("rate limit"), std::string::npos);
  EXPECT_EQ(la->client->wait_closed(10s).value_or(0), 1008);
  // Flooding brings a warning first and then a final error that announces the close. The first was
  // returned by expect above; the last was read while waiting for the close and is found among the
  // skipped messages.
  bool closing_error = false;
  for (const auto& m : la->client->skipped) {
    if (m["type"] == "error" && m["message"].get<std::string>().find("closing") != std::string::npos) closing_error = true;
  }
  EXPECT_TRUE(closing_error);
}

TEST(DiscoveryServer, LargeNetworksSplitThePeerListWithinTheTextLimit) {
  ServerHarness server;
  // 256-byte display names: one peer-list text holds fewer than 200 entries.
  std::vector<LoggedIn> present;
  std::set<std::string> expected;
  const std::size_t n = 200;
  for (std::size_t i = 0; i < n; ++i) {
    auto id = TestIdentity::make();
    std::string name = std::to_string(i) + "-";
    // Pads each name to 256 bytes: for i = 7, "7-" is followed by 254 letters. The names alone
    // then take 200 * 256 = 51200 bytes of a 65536-byte text, and ids and keys push the list over
    // the limit.
    name += std::string(256 - name.size(), 'n');
    auto l = login(server.port(), id, name, "d" + std::to_string(i));
    ASSERT_TRUE(l) << i;
    expected.insert(id.hex);
    // Keeping the clients here holds their connections open. If they were destroyed with each
    // pass, the peers would leave again before the newcomer arrives.
    present.push_back(std::move(*l));
  }
  auto me = TestIdentity::make();
  auto c = TestClient::connect(server.port());
  ASSERT_TRUE(c);
  c->send_json({{"type", "register"}, {"peerId", me.hex}, {"displayName", "newcomer"}});
  auto ch = c->expect("challenge");
  ASSERT_TRUE(ch);
  c->send_json({{"type", "challenge-response"}, {"signature", me.sign_hex((*ch)["nonce"])}});
  ASSERT_TRUE(c->expect("ice-servers"));
  // Read as raw text, because the limit applies to the bytes as sent. It also checks that the list
  // comes directly after ice-servers.
  auto raw = c->next(10s);
  ASSERT_TRUE(raw);
  EXPECT_LE(raw->size(), kMaxText) << "the client drops longer texts unread";
  const json list = json::parse(*raw);
  ASSERT_EQ(list["type"], "peer-list");
  const std::size_t listed = list["peers"].size();
  EXPECT_LT(listed, n);
  // A lower bound, so that a server that sent a nearly empty list and left the rest to peer-joined
  // messages would not pass.
  EXPECT_GT(listed, 100u);
  std::set<std::string> seen;
  for (const auto& p : list["peers"]) seen.insert(p["peerId"].get<std::string>());
  // The rest follow as peer-joined.
  while (seen.size() < n) {
    auto joined = c->expect("peer-joined", 10s);
    ASSERT_TRUE(joined) << seen.size();
    seen.insert((*joined)["peer"]["peerId"].get<std::string>());
  }
  // Equal sets mean that no peer was lost between the list and the joins, and that no foreign id,
  // such as the newcomer's own, slipped in.
  EXPECT_EQ(seen, expected);
  // The network map (read meanwhile) also stays within one text and counts every peer.
  std::optional<json> map;
  for (const auto& m : c->skipped) {
    // Later maps overwrite earlier ones, so the newest one already read is used. Only if none was
    // skipped does the test wait for one.
    if (m["type"] == "network-map") map = m;
  }
  if (!map) map = c->expect("network-map", 10s);
  ASSERT_TRUE(map);
  // The count is 201, the 200 peers and the newcomer, even though the entries below are cut to
  // fit. Readers must take the total from peerCount and not from the length of `peers`.
  EXPECT_EQ((*map)["topology"]["servers"][0]["peerCount"], n + 1);
  EXPECT_LT((*map)["topology"]["peers"].size(), n + 1);
  EXPECT_LE(map->dump().size(), kMaxText);
}

TEST(DiscoveryServer, SlowReaderDoesNotGetUnboundedRelays) {
  Config config = test_config();
  config.send_queue_bytes = 256 * 1024;  // relays refused beyond 64 KiB queued
  // The rate limits are raised far out of reach, so that only the reader's full queue can cause a
  // refusal and not the sender's speed.
  config.rate.bytes_per_second = 1e9;
  config.rate.byte_burst = 1e9;
  config.rate.messages_per_second = 1e6;
  config.rate.message_burst = 1e6;
  ServerHarness server(config);
  auto a = TestIdentity::make();
  auto b = TestIdentity::make();
  auto sender = login(server.port(), a, "A", "dev-a");
  auto reader = login(server.port(), b, "B", "dev-b");
  ASSERT_TRUE(sender && reader);
  // The reader stops reading (its io_context is simply not run).
  const std::string sdp(60000, 'v');
  bool refused = false;
  // The sdp of 60000 bytes stays under the limit for one text. Up to 2000 rounds offer about 120
  // MB, far more than socket buffers usually hold, so the server's own queue for the reader must
  // fill up.
  for (int i = 0; i < 2000 && !refused; ++i) {
    sender->client->send_json(
        {{"type", "signal"}, {"targetPeerId", b.hex}, {"payload", {{"type", "offer"}, {"sdp", sdp}}}});
    sender->client->flush();
    // Reads whatever has come back, with one millisecond of patience, so the refusal is noticed
    // soon after it is sent and the loop can stop.
    while (auto m = sender->client->next(std::chrono::milliseconds(1))) {
      if (m->find("not reading fast enough") != std::string::npos) refused = true;
    }
  }
  EXPECT_TRUE(refused) << "the sender was told that the reader is behind";
  EXPECT_FALSE(sender->client->closed());
  // Only the relays are refused: the reader still counts as a peer, and the sender stays connected
  // as well.
  EXPECT_EQ(server.peer_count(), 2u) << "a slow reader loses relays, not its connection";
}

}  // namespace
}  // namespace quorvane::discovery::test
