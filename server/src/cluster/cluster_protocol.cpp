/*
 * Translates cluster messages between their structs and JSON text, and builds the NATS subjects
 * they travel on. parse_incoming lets the subject choose the family of message, checks the size,
 * nesting and common fields, and then hands the body to the reader for that family. The first
 * failed check rejects the whole message, so the caller never gets part of one. The make functions
 * write the fields and array positions that the readers expect, so the two sides must change
 * together. No state is kept here; sequence numbers come from the caller.
 */
#include "cluster/cluster_protocol.hpp"

#include "base/json_depth.hpp"
#include "protocol.hpp"

namespace quorvane::discovery::cluster {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPresencePrefix = "qv.presence.";
constexpr std::string_view kPeerPrefix = "qv.peer.";
constexpr std::string_view kNodePrefix = "qv.node.";
constexpr std::size_t kMaxUrl = 256;

// An empty string passes, so callers check the length as well. Upper case is refused because ids
// are compared and used as map keys as plain text, and each must have one spelling.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_peer_hex(std::string_view s) { return s.size() == 64 && is_lower_hex(s); }

// The pointer leads into obj and is good only while obj lives and that member stays in place.
const ojson* field(const ojson& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A missing field and one of the wrong type both give null, so callers need a single check.
const std::string* string_field(const ojson& obj, const char* name) {
  const ojson* f = field(obj, name);
  return f && f->is_string() ? &f->get_ref<const std::string&>() : nullptr;
}

ojson geo_value(const std::optional<GeoPoint>& geo) {
  // nullptr becomes a JSON null, which read_geo turns back into an empty position.
  if (!geo) return nullptr;
  return ojson{{"lat", geo->lat}, {"lng", geo->lng}};
}

// null, or a position in range.
bool read_geo(const ojson& value, std::optional<GeoPoint>& out) {
  // The result tells whether the value was acceptable, not whether there is a position: null gives
  // true with out empty, a bad position gives false.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  out = parse_geo(value);
  return out.has_value();
}

// The common part of a beat and a state chunk, read back by read_summary. make_state adds its own
// fields to the object.
ojson summary_fields(std::string_view node, std::uint64_t seq, const char* kind, const NodeSummary& s) {
  return ojson{{"v", 1},        {"node", node}, {"kind", kind},       {"seq", seq},
               {"url", s.url}, {"geo", geo_value(s.geo)}, {"version", s.version}, {"peers", s.peers}};
}

Result<NodeSummary> read_summary(const ojson& m) {
  NodeSummary s;
  const std::string* url = string_field(m, "url");
  const std::string* version = string_field(m, "version");
  const ojson* geo = field(m, "geo");
  const ojson* peers = field(m, "peers");
  // rfind with position 0 matches only at the start, so this tests the scheme and the length; the
  // rest of the URL is not examined.
  if (!url || url->empty() || url->size() > kMaxUrl || (url->rfind("ws://", 0) != 0 && url->rfind("wss://", 0) != 0)) {
    return Error{"url must be a ws:// or wss:// URL"};
  }
  if (!version || version->size() > 64) return Error{"version must be a short string"};
  if (!geo || !read_geo(*geo, s.geo)) return Error{"geo must be null or a position"};
  // The JSON library keeps -1 as signed and 2.0 as floating point, so both are refused here.
  if (!peers || !peers->is_number_unsigned()) return Error{"peers must be a count"};
  s.url = *url;
  s.version = *version;
  s.peers = peers->get<std::size_t>();
  return s;
}

// The position in the array is the only label these values have; read_device reads them in the
// same order.
ojson device_value(const DeviceInfo& d) {
  return ojson::array({d.peer_hex, d.device_id, d.display_name, geo_value(d.geo), d.at_ms});
}

// The type tests come first in each condition because get_ref throws on a value of another type.
// The time may be any integer, negative ones included.
Result<DeviceInfo> read_device(const ojson& v) {
  if (!v.is_array() || v.size() != 5) return Error{"a device must be [peer, device, name, geo, at]"};
  DeviceInfo d;
  if (!v[0].is_string() || !valid_peer_hex(v[0].get_ref<const std::string&>())) return Error{"bad device peer id"};
  if (!v[1].is_string() || !valid_device_id(v[1].get_ref<const std::string&>())) return Error{"bad device id"};
  if (!v[2].is_string() || v[2].get_ref<const std::string&>().size() > kMaxDisplayNameBytes) {
    return Error{"bad device name"};
  }
  if (!read_geo(v[3], d.geo)) return Error{"bad device position"};
  if (!v[4].is_number_integer()) return Error{"bad device time"};
  d.peer_hex = v[0].get<std::string>();
  d.device_id = v[1].get<std::string>();
  d.display_name = v[2].get<std::string>();
  d.at_ms = v[4].get<std::int64_t>();
  return d;
}

Result<PresenceEvent> read_event(const ojson& v) {
  if (!v.is_array() || v.empty() || !v[0].is_string()) return Error{"an event must be [op, ...]"};
  const std::string& op = v[0].get_ref<const std::string&>();
  PresenceEvent e;
  if (op == "+") {
    e.op = PresenceEvent::Op::join;
    // The elements after the op form a device array of their own, so ["+", peer, device, name,
    // geo, at] leaves the five that read_device wants. A bare ["+"] leaves none and fails its
    // length check.
    auto d = read_device(ojson(v.begin() + 1, v.end()));
    if (!d.ok()) return Error{d.error()};
    e.device = std::move(d.value());
    return e;
  }
  const bool geo = op == "g";
  if (op != "-" && !geo) return Error{"unknown event op"};
  // A leave is [op, peer, device], and a move adds the position as a fourth element.
  if (v.size() != (geo ? 4u : 3u)) return Error{"bad event length"};
  e.op = geo ? PresenceEvent::Op::geo : PresenceEvent::Op::leave;
  if (!v[1].is_string() || !valid_peer_hex(v[1].get_ref<const std::string&>())) return Error{"bad event peer id"};
  if (!v[2].is_string() || !valid_device_id(v[2].get_ref<const std::string&>())) return Error{"bad event device id"};
  e.device.peer_hex = v[1].get<std::string>();
  e.device.device_id = v[2].get<std::string>();
  // Null is refused here although read_geo accepts it, because Cluster::on_presence dereferences
  // the position of a geo event without a check.
  if (geo && (v[3].is_null() || !read_geo(v[3], e.device.geo))) return Error{"bad event position"};
  return e;
}

Result<Body> read_presence(const std::string& kind, const ojson& m) {
  if (kind == "beat") {
    auto s = read_summary(m);
    if (!s.ok()) return Error{s.error()};
    return Body{Beat{std::move(s.value())}};
  }
  if (kind == "delta") {
    const ojson* events = field(m, "events");
    if (!events || !events->is_array()) return Error{"events must be an array"};
    Delta d;
    d.events.reserve(events->size());
    for (const ojson& e : *events) {
      // One bad event rejects the whole delta. The receiver's number then stays behind, so the
      // next message looks like a gap and a snapshot is requested: after 41, a rejected 42 makes
      // 43 out of order.
      auto ev = read_event(e);
      if (!ev.ok()) return Error{ev.error()};
      d.events.push_back(std::move(ev.value()));
    }
    return Body{std::move(d)};
  }
  if (kind == "state") {
    auto s = read_summary(m);
    if (!s.ok()) return Error{s.error()};
    // reset marks the first chunk of a snapshot and done the last. Both are needed, as a snapshot
    // that fits one chunk has them both true.
    const ojson* reset = field(m, "reset");
    const ojson* done = field(m, "done");
    const ojson* devices = field(m, "devices");
    if (!reset || !reset->is_boolean() || !done || !done->is_boolean() || !devices || !devices->is_array()) {
      return Error{"state needs reset, done and devices"};
    }
    StateChunk c{std::move(s.value()), reset->get<bool>(), done->get<bool>(), {}};
    c.devices.reserve(devices->size());
    for (const ojson& d : *devices) {
      auto dev = read_device(d);
      if (!dev.ok()) return Error{dev.error()};
      c.devices.push_back(std::move(dev.value()));
    }
    return Body{std::move(c)};
  }
  return Error{"unknown presence kind"};
}

// The target peer comes from the subject, not the body. m is not const because the payload is
// moved out of it; the strings that from and the device pointers lead to are untouched by that
// move.
Result<Body> read_peer(const std::string& kind, std::string target, ojson& m) {
  if (kind == "signal") {
    const std::string* from = string_field(m, "from");
    const std::string* from_device = string_field(m, "fromDevice");
    const std::string* to_device = string_field(m, "toDevice");
    auto payload = m.find("payload");
    if (!from || !valid_peer_hex(*from)) return Error{"from must be a peer id"};
    if (!from_device || !valid_device_id(*from_device) || !to_device || !valid_device_id(*to_device)) {
      return Error{"fromDevice and toDevice must be device ids"};
    }
    if (payload == m.end() || !is_valid_signal_payload(*payload)) return Error{"payload must be a signalling object"};
    SignalNote s{std::move(target), *from, *from_device, *to_device, std::move(*payload)};
    return Body{std::move(s)};
  }
  return Error{"unknown peer message kind"};
}

// A note is [target, watcher, device, on], where the device is the watcher's. As with deltas, a
// single bad note rejects the message.
Result<Body> read_watches(const std::string& kind, const ojson& m) {
  if (kind != "watches") return Error{"unknown node message kind"};
  const ojson* notes = field(m, "notes");
  if (!notes || !notes->is_array()) return Error{"notes must be an array"};
  WatchNotes out;
  out.notes.reserve(notes->size());
  for (const ojson& n : *notes) {
    if (!n.is_array() || n.size() != 4 || !n[0].is_string() || !n[1].is_string() || !n[2].is_string() ||
        !n[3].is_boolean()) {
      return Error{"a note must be [target, watcher, device, on]"};
    }
    const std::string& target = n[0].get_ref<const std::string&>();
    const std::string& watcher = n[1].get_ref<const std::string&>();
    const std::string& device = n[2].get_ref<const std::string&>();
    if (!valid_peer_hex(target) || !valid_peer_hex(watcher)) return Error{"bad note peer id"};
    if (!valid_device_id(device)) return Error{"bad note device id"};
    out.notes.push_back({target, watcher, device, n[3].get<bool>()});
  }
  return Body{std::move(out)};
}

}  // namespace

// These are the counterparts of the prefix tests in parse_incoming. They do not check the id, so a
// malformed one gives a subject that the receiver refuses.
std::string presence_subject(std::string_view node) { return std::string(kPresencePrefix) + std::string(node); }
std::string peer_subject(std::string_view peer_hex) { return std::string(kPeerPrefix) + std::string(peer_hex); }
std::string node_subject(std::string_view node) { return std::string(kNodePrefix) + std::string(node); }

bool valid_node_id(std::string_view id) { return id.size() == kNodeIdLength && is_lower_hex(id); }

Result<Incoming> parse_incoming(std::string_view subject, std::string_view data) {
  enum class Kind { presence, peer, node, control } where;
  std::string_view token;
  // substr cuts a shorter subject down to what is there, so the comparison simply fails. Once the
  // prefix matches, the offset for token cannot lie past the end.
  if (subject.substr(0, kPresencePrefix.size()) == kPresencePrefix) {
    where = Kind::presence;
    token = subject.substr(kPresencePrefix.size());
    if (!valid_node_id(token)) return Error{"bad subject: not a node id"};
  } else if (subject.substr(0, kPeerPrefix.size()) == kPeerPrefix) {
    where = Kind::peer;
    token = subject.substr(kPeerPrefix.size());
    if (!valid_peer_hex(token)) return Error{"bad subject: not a peer id"};
  } else if (subject.substr(0, kNodePrefix.size()) == kNodePrefix) {
    where = Kind::node;
    token = subject.substr(kNodePrefix.size());
    if (!valid_node_id(token)) return Error{"bad subject: not a node id"};
  } else if (subject == kControlSubject) {
    where = Kind::control;
  } else {
    return Error{"bad subject"};
  }
  // Size and nesting are checked on the raw text, before the parser spends memory or stack on it.
  if (data.size() > kMaxBody) return Error{"body too large"};
  if (quorvane::json_nesting_exceeds(data)) return Error{"body nested too deeply"};
  // With exceptions off, bad JSON comes back as a discarded value, which the next line turns into
  // an error.
  ojson m = ojson::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded() || !m.is_object()) return Error{"body is not a JSON object"};
  const ojson* v = field(m, "v");
  const std::string* node = string_field(m, "node");
  const std::string* kind = string_field(m, "kind");
  if (!v || !v->is_number_integer() || v->get<int>() != 1) return Error{"unknown version"};
  if (!node || !valid_node_id(*node)) return Error{"node must be a node id"};
  if (!kind) return Error{"kind must be a string"};
  Incoming in;
  in.node = *node;
  if (where == Kind::presence) {
    // The receiver keeps one sequence per node, and a message filed under the wrong node would
    // disturb it. On the other subjects the token names the recipient, or there is none, so only
    // presence is compared.
    if (token != *node) return Error{"a presence stream of another node"};
    const ojson* seq = field(m, "seq");
    // Only presence is numbered; signals, watch notices and control messages carry no seq.
    if (!seq || !seq->is_number_unsigned()) return Error{"seq must be a count"};
    in.seq = seq->get<std::uint64_t>();
    auto body = read_presence(*kind, m);
    if (!body.ok()) return Error{body.error()};
    in.body = std::move(body.value());
    return in;
  }
  if (where == Kind::node) {
    auto body = read_watches(*kind, m);
    if (!body.ok()) return Error{body.error()};
    in.body = std::move(body.value());
    return in;
  }
  if (where == Kind::peer) {
    auto body = read_peer(*kind, std::string(token), m);
    if (!body.ok()) return Error{body.error()};
    in.body = std::move(body.value());
    return in;
  }
  if (*kind == "hello") {
    in.body = Hello{};
    return in;
  }
  if (*kind == "sync") {
    // The node field names the asker, while target names the node that should send its snapshot.
    const std::string* target = string_field(m, "target");
    if (!target || !valid_node_id(*target)) return Error{"target must be a node id"};
    in.body = SyncRequest{*target};
    return in;
  }
  return Error{"unknown control kind"};
}

std::string make_beat(std::string_view node, std::uint64_t seq, const NodeSummary& summary) {
  return summary_fields(node, seq, "beat", summary).dump();
}

// The events keep their order and share one number, so a leave followed by a join of the same
// device is applied in that order at the other end.
std::string make_delta(std::string_view node, std::uint64_t seq, const std::vector<PresenceEvent>& events) {
  ojson list = ojson::array();
  for (const PresenceEvent& e : events) {
    const DeviceInfo& d = e.device;
    switch (e.op) {
      case PresenceEvent::Op::join:
        list.push_back(ojson::array({"+", d.peer_hex, d.device_id, d.display_name, geo_value(d.geo), d.at_ms}));
        break;
      case PresenceEvent::Op::leave:
        list.push_back(ojson::array({"-", d.peer_hex, d.device_id}));
        break;
      case PresenceEvent::Op::geo:
        // The position must be set here: a null would make the receiver reject the whole delta.
        // Cluster::local_geo always fills it.
        list.push_back(ojson::array({"g", d.peer_hex, d.device_id, geo_value(d.geo)}));
        break;
    }
  }
  ojson m{{"v", 1}, {"node", node}, {"kind", "delta"}, {"seq", seq}, {"events", std::move(list)}};
  // Bytes in a display name that are not valid UTF-8 become a replacement character; the default
  // handler would throw instead.
  return m.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Splits the devices into chunks numbered from first_seq. With first_seq 8 and five devices, two
// to a chunk, the numbers are 8, 9 and 10, with reset on 8 and done on 10. The caller must then
// advance its own number by the count of chunks.
std::vector<std::string> make_state(std::string_view node, std::uint64_t first_seq, const NodeSummary& summary,
                                    const std::vector<DeviceInfo>& devices) {
  std::vector<std::string> chunks;
  std::size_t i = 0;
  // The body runs once even without devices, giving a single chunk with reset and done both true,
  // which tells receivers that the node has none.
  do {
    ojson m = summary_fields(node, first_seq + chunks.size(), "state", summary);
    m["reset"] = chunks.empty();
    ojson list = ojson::array();
    std::size_t bytes = 0;
    // The limit is tested before a device is added, so a chunk can pass it by one device. The
    // sizes are estimates, not the length of the final JSON.
    for (; i < devices.size() && bytes < kStateChunkBytes; ++i) {
      const DeviceInfo& d = devices[i];
      bytes += d.display_name.size() + d.device_id.size() + 120;
      list.push_back(device_value(d));
    }
    m["done"] = i >= devices.size();
    m["devices"] = std::move(list);
    chunks.push_back(m.dump(-1, ' ', false, ojson::error_handler_t::replace));
  } while (i < devices.size());
  return chunks;
}

// The target peer is left out of the body because the subject carries it; toDevice picks the
// device among those of that peer.
std::string make_signal_note(std::string_view node, const SignalNote& note) {
  ojson m{{"v", 1},
          {"node", node},
          {"kind", "signal"},
          {"from", note.from_hex},
          {"fromDevice", note.from_device},
          {"toDevice", note.to_device},
          {"payload", note.payload}};
  return m.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The notes are not numbered, so a lost message of this kind leaves no gap that the receiver could
// notice.
std::string make_watch_notes(std::string_view node, const std::vector<WatchNote>& notes) {
  ojson list = ojson::array();
  for (const WatchNote& n : notes) list.push_back(ojson::array({n.target_hex, n.watcher_hex, n.watcher_device, n.on}));
  return ojson{{"v", 1}, {"node", node}, {"kind", "watches"}, {"notes", std::move(list)}}.dump();
}

// The common fields are enough: each other node that receives it schedules a full snapshot.
std::string make_hello(std::string_view node) { return ojson{{"v", 1}, {"node", node}, {"kind", "hello"}}.dump(); }

// Control messages reach all nodes, so the body has to name the one that is meant to answer.
std::string make_sync_request(std::string_view node, std::string_view target_node) {
  return ojson{{"v", 1}, {"node", node}, {"kind", "sync"}, {"target", target_node}}.dump();
}

}  // namespace quorvane::discovery::cluster
