// What a node accepts from NATS: the subject scheme and the message shapes.
#include "cluster/cluster_protocol.hpp"

#include <gtest/gtest.h>

namespace quorvane::discovery::cluster {
namespace {

// A node id is 16 hex digits and a peer id 64. The refusal cases below show that upper case is not
// accepted in a peer subject.
const std::string kNode = "0123456789abcdef";
const std::string kPeer(64, 'a');

// Each make_ function builds a body that parse_incoming must read back together with the matching
// subject. std::get throws when the body holds another kind of message, so it checks the kind as
// well.
TEST(ClusterProtocol, WhatNodesSendComesBackAsSent) {
  NodeSummary summary{"ws://node-a.test", GeoPoint{48.8, 2.3}, "0.4.4", 2};
  // 1700000000000 does not fit in 32 bits, so the at_ms check below would expose a narrowed
  // timestamp.
  DeviceInfo d{kPeer, "dev-1", "Alice", std::nullopt, 1700000000000};
  auto beat = parse_incoming(presence_subject(kNode), make_beat(kNode, 7, summary));
  ASSERT_TRUE(beat.ok()) << beat.error();
  EXPECT_EQ(beat.value().seq, 7u);
  EXPECT_EQ(std::get<Beat>(beat.value().body).summary.peers, 2u);

  // The same device joins and leaves in one delta; the events must keep their order, or the device
  // would end up present.
  auto delta = parse_incoming(presence_subject(kNode),
                              make_delta(kNode, 8, {{PresenceEvent::Op::join, d}, {PresenceEvent::Op::leave, d}}));
  ASSERT_TRUE(delta.ok()) << delta.error();
  const auto& events = std::get<Delta>(delta.value().body).events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].device.display_name, "Alice");
  EXPECT_EQ(events[0].device.at_ms, 1700000000000);
  EXPECT_EQ(events[1].op, PresenceEvent::Op::leave);

  // 3000 devices are enough to split the state over several messages. The test asks only for more
  // than one chunk, not for an exact number.
  std::vector<DeviceInfo> many(3000, d);
  const auto chunks = make_state(kNode, 9, summary, many);
  ASSERT_GT(chunks.size(), 1u);
  std::size_t devices = 0;
  // Chunks carry consecutive sequence numbers, the first one alone has reset and the last one
  // alone has done. With three chunks that is seq 9, 10, 11, reset on 9 and done on 11.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto c = parse_incoming(presence_subject(kNode), chunks[i]);
    ASSERT_TRUE(c.ok()) << c.error();
    const auto& chunk = std::get<StateChunk>(c.value().body);
    EXPECT_EQ(chunk.reset, i == 0);
    EXPECT_EQ(chunk.done, i + 1 == chunks.size());
    EXPECT_EQ(c.value().seq, 9 + i);
    devices += chunk.devices.size();
  }
  // The sum over the chunks shows that no device is lost or sent twice where the list is cut.
  EXPECT_EQ(devices, many.size());

  auto notes = parse_incoming(node_subject(kNode), make_watch_notes(kNode, {{kPeer, kPeer, "dev-1", false}}));
  ASSERT_TRUE(notes.ok()) << notes.error();
  EXPECT_FALSE(std::get<WatchNotes>(notes.value().body).notes.at(0).on);

  // The two device names differ, so swapping sender and receiver on the way would fail the check
  // on to_device.
  SignalNote sig{kPeer, std::string(64, 'b'), "dev-2", "dev-1", {{"type", "offer"}, {"sdp", "v=0"}}};
  auto s = parse_incoming(peer_subject(kPeer), make_signal_note(kNode, sig));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(std::get<SignalNote>(s.value().body).to_device, "dev-1");
}

TEST(ClusterProtocol, BadSubjectsAndShapesAreRefused) {
  // Both bodies are well formed, so the cases that use them can fail only because of the subject
  // they arrive on.
  const std::string beat = make_beat(kNode, 1, {"ws://node-a.test", std::nullopt, "0.4.4", 0});
  const std::string watch = make_watch_notes(kNode, {{kPeer, std::string(64, 'b'), "dev", true}});
  // why is a fragment of the expected error, not the whole text.
  struct Case {
    std::string subject, body, why;
  };
  // The body with version 2 also lacks a seq and a url, yet the error must name the version, so
  // that has to be checked before the other fields.
  const std::vector<Case> cases = {
      {"qv.presence.nothex!", beat, "bad subject"},
      {"qv.presence.fedcba9876543210", beat, "a presence stream of another node"},
      {"qv.peer." + std::string(64, 'A'), watch, "bad subject"},
      {"qv.other", beat, "bad subject"},
      {presence_subject(kNode), "not json", "not a JSON object"},
      {presence_subject(kNode), R"({"v":2,"node":"0123456789abcdef","kind":"beat"})", "unknown version"},
      {presence_subject(kNode), R"({"v":1,"node":"0123456789abcdef","kind":"beat","seq":1})", "url"},
      {presence_subject(kNode),
       R"({"v":1,"node":"0123456789abcdef","kind":"delta","seq":1,"events":[["+","aa","d","n",null,1]]})",
       "bad device peer id"},
      {peer_subject(kPeer), R"({"v":1,"node":"0123456789abcdef","kind":"signal","from":")" + std::string(64, 'b') +
                                R"(","fromDevice":"d","toDevice":"e","payload":{"type":"bogus"}})",
       "payload"},
      {std::string(kControlSubject), R"({"v":1,"node":"0123456789abcdef","kind":"sync","target":"x"})", "target"},
      {node_subject(kNode), R"({"v":1,"node":"0123456789abcdef","kind":"watches","notes":[["x","y","d",true]]})",
       "bad note peer id"},
      {node_subject("nope"), watch, "bad subject"},
  };
  for (const Case& c : cases) {
    auto r = parse_incoming(c.subject, c.body);
    ASSERT_FALSE(r.ok()) << c.subject << " " << c.body;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error() << " for " << c.body;
  }
}

}  // namespace
}  // namespace quorvane::discovery::cluster
