// What nodes of a cluster say to each other over NATS: the subject scheme and
// the message shapes, built and checked here (pure, no I/O). Anything else
// that arrives is dropped by the caller with a log line.
//
// Subjects (every node publishes only under its own node id where one appears):
//   qv.presence.<node>   the node's presence stream: "beat", "delta", "state"
//   qv.peer.<peer hex>   to the nodes serving that peer: "signal"
//   qv.node.<node>       to one node: "watches" (who watches which of its peers), batched
//   qv.ctl               "hello" (a node arrived: everyone resends its state),
//                        "sync" (one node is asked to resend its state)
// Bodies are JSON objects {"v":1,"node":<sender node id>,"kind":...}; a
// presence stream's messages carry "seq", one more than the one before.
#pragma once

#include "result.hpp"
#include "types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::discovery::cluster {

inline constexpr std::size_t kNodeIdLength = 16;  // lower-case hex
// The largest body a node publishes or accepts (NATS allows 1 MiB by default).
inline constexpr std::size_t kMaxBody = 512 * 1024;
// A state snapshot is cut into chunks of about this many bytes.
inline constexpr std::size_t kStateChunkBytes = 64 * 1024;

std::string presence_subject(std::string_view node);
std::string peer_subject(std::string_view peer_hex);
std::string node_subject(std::string_view node);
inline constexpr std::string_view kControlSubject = "qv.ctl";
// What nodes subscribe to besides their peers' subjects.
inline constexpr std::string_view kPresenceWildcard = "qv.presence.*";

bool valid_node_id(std::string_view id);

// A device as nodes describe it to each other.
struct DeviceInfo {
  std::string peer_hex;  // lower case
  std::string device_id;
  std::string display_name;
  std::optional<GeoPoint> geo;
  std::int64_t at_ms = 0;  // when it authenticated (wall clock): the newer of two copies wins
};

// The node as a whole, in beats and state chunks.
struct NodeSummary {
  std::string url;
  std::optional<GeoPoint> geo;
  std::string version;
  std::size_t peers = 0;  // identities with a device on the node
};

struct Beat {
  NodeSummary summary;
};
struct PresenceEvent {
  enum class Op { join, leave, geo } op = Op::join;
  DeviceInfo device;  // leave: peer and device id only; geo: and the position
};
struct Delta {
  std::vector<PresenceEvent> events;
};
struct StateChunk {
  NodeSummary summary;
  bool reset = false;  // the first chunk of a snapshot
  bool done = false;   // the last one
  std::vector<DeviceInfo> devices;
};
struct SignalNote {
  std::string target_hex;  // from the subject
  std::string from_hex;
  std::string from_device;
  std::string to_device;
  nlohmann::ordered_json payload;
};
struct WatchNote {
  std::string target_hex;  // the watched peer, served by the receiving node
  std::string watcher_hex;
  std::string watcher_device;
  bool on = true;
};
struct WatchNotes {
  std::vector<WatchNote> notes;
};
struct Hello {};
struct SyncRequest {
  std::string node;  // the node asked to resend
};

using Body = std::variant<Beat, Delta, StateChunk, SignalNote, WatchNotes, Hello, SyncRequest>;

struct Incoming {
  std::string node;       // the sender
  std::uint64_t seq = 0;  // presence stream only
  Body body;
};

// Checks subject and body together; the error says what was wrong (for the log).
Result<Incoming> parse_incoming(std::string_view subject, std::string_view data);

// ---- building (the caller sets seq for presence messages) ----
std::string make_beat(std::string_view node, std::uint64_t seq, const NodeSummary& summary);
std::string make_delta(std::string_view node, std::uint64_t seq, const std::vector<PresenceEvent>& events);
// A snapshot cut into chunks (at least one, even with no devices); seq counts up from first_seq.
std::vector<std::string> make_state(std::string_view node, std::uint64_t first_seq, const NodeSummary& summary,
                                    const std::vector<DeviceInfo>& devices);
std::string make_signal_note(std::string_view node, const SignalNote& note);
std::string make_watch_notes(std::string_view node, const std::vector<WatchNote>& notes);
std::string make_hello(std::string_view node);
std::string make_sync_request(std::string_view node, std::string_view target_node);

}  // namespace quorvane::discovery::cluster
