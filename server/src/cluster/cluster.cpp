/*
 * Keeps this node's view of the devices on other nodes in step over NATS, and tells those nodes
 * about its own. Local joins, leaves and moves are queued and sent as numbered deltas; beats and
 * snapshots share that numbering, so a receiver sees a lost message as a gap and asks for a
 * snapshot. Incoming presence updates a device map per node and one table of remote ids, which
 * must change together, and the hub is told. Losing the link drops the remote nodes, and its
 * return sends a snapshot and a hello. Nothing can be sent before start.
 */
#include "cluster/cluster.hpp"

#include "hub.hpp"
#include "log.hpp"

#include <sodium.h>

#include <algorithm>

namespace quorvane::discovery::cluster {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto kFlushDelay = 5ms;        // presence deltas wait this long to share a message
constexpr std::size_t kFlushBytes = 60 * 1024;
constexpr auto kSnapshotDelay = 50ms;    // requests for a snapshot within this time share one
constexpr auto kSyncRetry = 1s;          // a node missing deltas asks again at most this often

// Peer ids taken from messages are 64 hex digits, so the first slash ends the peer part and two
// different devices cannot share a key.
std::string device_key(std::string_view peer_hex, std::string_view device_id) {
  std::string k(peer_hex);
  k += '/';
  k += device_id;
  return k;
}

// Two lower-case hex digits per byte, the only spelling valid_node_id accepts: byte 0xa7 gives
// "a7". The id is drawn anew for each Cluster, so a restarted node appears to the others as a new
// one.
std::string random_node_id() {
  std::uint8_t bytes[kNodeIdLength / 2];
  randombytes_buf(bytes, sizeof bytes);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
}  // namespace

// Beats go out four times per ping interval but no closer than 50 ms: 20 s gives a beat every 5 s,
// while 100 ms would give 25 ms and is raised to 50 ms.
Cluster::Cluster(net::io_context& ioc, Hub& hub, const Config& config, std::string public_url)
    : ioc_(ioc),
      hub_(hub),
      config_(config),
      public_url_(std::move(public_url)),
      node_id_(random_node_id()),
      flush_timer_(ioc),
      beat_timer_(ioc),
      snapshot_timer_(ioc),
      beat_interval_(std::max<Clock::duration>(config.ping_interval / 4, 50ms)) {}

Cluster::~Cluster() = default;

// config_.nats_url must be set, as it is dereferenced unchecked. Subscriptions are registered
// before the link starts: presence of all nodes, the shared control subject, and the subject on
// which watch notices for this node arrive.
void Cluster::start() {
  NatsSettings settings;
  settings.url = *config_.nats_url;
  settings.token = config_.nats_token;
  settings.user = config_.nats_user;
  settings.password = config_.nats_password;
  settings.name = "quorvane-discovery " + node_id_;
  settings.ping_interval = std::chrono::duration_cast<std::chrono::milliseconds>(beat_interval_);
  NatsLink::Handlers handlers;
  handlers.up = [this] { on_up(); };
  handlers.down = [this](const std::string&) { on_down(); };
  handlers.message = [this](std::string subject, std::string data) { on_message(subject, data); };
  link_ = std::make_unique<NatsLink>(ioc_, std::move(settings), std::move(handlers));
  link_->subscribe(std::string(kPresenceWildcard));
  link_->subscribe(std::string(kControlSubject));
  link_->subscribe(node_subject(node_id_));
  log_event(LogLevel::info, "cluster.node", {{"node", node_id_}, {"url", *config_.nats_url}});
  link_->start();
  beat_timer_.expires_after(beat_interval_);
  beat_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) on_beat_timer();
  });
}

// A node that stops says so: an empty snapshot drops its peers everywhere at
// once, rather than when its beats are missed.
void Cluster::stop() {
  // With no devices make_state yields one chunk that both opens and closes a snapshot, so
  // receivers find all they knew of this node stale. It must be flushed before link_ is reset
  // below.
  if (!stopped_ && connected()) {
    log_event(LogLevel::info, "cluster.leaving", {{"node", node_id_}});
    NodeSummary gone = summary();
    gone.peers = 0;
    for (const std::string& c : make_state(node_id_, seq_ + 1, gone, {})) publish(presence_subject(node_id_), c);
    link_->flush();
  }
  stopped_ = true;
  flush_timer_.cancel();
  beat_timer_.cancel();
  snapshot_timer_.cancel();
  link_.reset();
}

// ---------------------------------------------------------------- our side

void Cluster::publish(const std::string& subject, const std::string& body) {
  // Callers are not told of a failure; it is only counted. A lost presence message has already
  // used up its number, so receivers notice the gap at the next one.
  if (!link_ || !link_->publish(subject, body)) ++dropped_;
}

NodeSummary Cluster::summary() const {
  return NodeSummary{public_url_, config_.geo, QUORVANE_DISCOVERY_VERSION, hub_.local_peer_count()};
}

// Collects events until the timer fires or their estimated size reaches the limit. An 8-byte name
// and a 36-byte id count as 154 bytes, so the 399th such event (61446 of 61440) flushes at once.
// The size is read before the event is moved away.
void Cluster::queue_event(PresenceEvent e) {
  if (!connected()) return;  // the snapshot sent on return says it all
  pending_bytes_ += e.device.display_name.size() + e.device.device_id.size() + 110;
  pending_.push_back(std::move(e));
  if (pending_bytes_ >= kFlushBytes) {
    flush_presence();
  } else {
    arm_flush();
  }
}

// The first event starts the delay and later ones do not extend it, so a steady stream cannot hold
// back a flush. A flush forced by size leaves the timer running; it then sends whatever has been
// queued since, or nothing.
void Cluster::arm_flush() {
  if (flush_armed_) return;
  flush_armed_ = true;
  flush_timer_.expires_after(kFlushDelay);
  flush_timer_.async_wait([this](boost::system::error_code ec) {
    flush_armed_ = false;
    if (!ec) flush_presence();
  });
}

// Presence first: the nodes that get the watch notices know the watchers by then.
void Cluster::flush_presence() {
  // An empty queue must not use a number, since receivers would take the skipped one for a lost
  // message.
  if (!pending_.empty()) {
    publish(presence_subject(node_id_), make_delta(node_id_, ++seq_, pending_));
    pending_.clear();
    pending_bytes_ = 0;
  }
  for (auto& [node, notes] : pending_watches_) publish(node_subject(node), make_watch_notes(node_id_, notes));
  pending_watches_.clear();
}

void Cluster::local_joined(const DeviceInfo& device) {
  queue_event(PresenceEvent{PresenceEvent::Op::join, device});
}

// A leave needs only the two ids that form the device key; the other fields stay empty and
// make_delta does not write them.
void Cluster::local_left(const std::string& peer_hex, const std::string& device_id) {
  PresenceEvent e{PresenceEvent::Op::leave, {}};
  e.device.peer_hex = peer_hex;
  e.device.device_id = device_id;
  queue_event(std::move(e));
}

void Cluster::local_geo(const std::string& peer_hex, const std::string& device_id, const GeoPoint& geo) {
  PresenceEvent e{PresenceEvent::Op::geo, {}};
  e.device.peer_hex = peer_hex;
  e.device.device_id = device_id;
  e.device.geo = geo;
  queue_event(std::move(e));
}

// Signals are addressed to a peer, not a node, so this subscription is what brings them here.
// Without a link the call does nothing.
void Cluster::serve_peer(const std::string& peer_hex) {
  if (link_) link_->subscribe(peer_subject(peer_hex));
}

void Cluster::unserve_peer(const std::string& peer_hex) {
  if (link_) link_->unsubscribe(peer_subject(peer_hex));
}

// Presence goes first, so the receiving node knows the sender's device.
void Cluster::send_signal(SignalNote note) {
  flush_presence();
  publish(peer_subject(note.target_hex), make_signal_note(node_id_, note));
}

// Notices are grouped by the node serving the target and leave with the next flush. An unknown id
// or a lost connection drops the notice. The reference into pending_watches_ is dead after
// flush_presence, which clears the map.
void Cluster::send_watch(ConnId target_device, const WatchNote& note) {
  const Remote* r = remote(target_device);
  if (!r || !connected()) return;
  std::vector<WatchNote>& notes = pending_watches_[r->node];
  notes.push_back(note);
  if (notes.size() >= 1000) {
    flush_presence();
  } else {
    arm_flush();
  }
}

// Ten hellos within 50 ms lead to one snapshot. The link may go down during the wait, so
// publish_snapshot checks the connection again.
void Cluster::schedule_snapshot() {
  if (snapshot_armed_ || !connected()) return;
  snapshot_armed_ = true;
  snapshot_timer_.expires_after(kSnapshotDelay);
  snapshot_timer_.async_wait([this](boost::system::error_code ec) {
    snapshot_armed_ = false;
    if (!ec) publish_snapshot();
  });
}

void Cluster::publish_snapshot() {
  if (!connected()) return;
  pending_.clear();  // the snapshot holds them
  pending_bytes_ = 0;
  const std::vector<DeviceInfo> devices = hub_.local_devices();
  const std::vector<std::string> chunks = make_state(node_id_, seq_ + 1, summary(), devices);
  // Each chunk uses one number: with seq_ at 7, three chunks go out as 8, 9 and 10, and the next
  // delta must be 11 for receivers to follow it.
  seq_ += chunks.size();
  for (const std::string& c : chunks) publish(presence_subject(node_id_), c);
  log_event(LogLevel::info, "cluster.snapshot_sent", {{"devices", devices.size()}, {"chunks", chunks.size()}});
}

void Cluster::on_up() {
  if (stopped_) return;
  // Our state first, then the hello that makes every other node send theirs.
  publish_snapshot();
  publish(std::string(kControlSubject), make_hello(node_id_));
  hub_.cluster_changed();
}

// Without the link neither deltas nor beats arrive, so remote devices go at once instead of after
// missed beats. The ids are copied first because drop_node erases from nodes_ while the loop runs.
void Cluster::on_down() {
  pending_.clear();
  pending_bytes_ = 0;
  pending_watches_.clear();
  std::vector<std::string> ids;
  for (const auto& [id, node] : nodes_) ids.push_back(id);
  for (const std::string& id : ids) drop_node(id, "NATS unavailable");
  hub_.cluster_changed();
}

void Cluster::on_beat_timer() {
  if (stopped_) return;
  const auto now = Clock::now();
  if (connected()) {
    // Queued events go before the beat so that they take the lower number and are not held for the
    // timer.
    flush_presence();
    publish(presence_subject(node_id_), make_beat(node_id_, ++seq_, summary()));
  }
  std::vector<std::string> lost;
  for (const auto& [id, node] : nodes_) {
    // Only presence messages refresh heard; signals, hellos and sync requests do not. With beats 5
    // s apart, a node is dropped at the first check after more than 15 s of silence.
    if (now - node.heard > 3 * beat_interval_) lost.push_back(id);
  }
  for (const std::string& id : lost) drop_node(id, "no beat");
  if (!lost.empty()) hub_.cluster_changed();
  beat_timer_.expires_after(beat_interval_);
  beat_timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) on_beat_timer();
  });
}

// ---------------------------------------------------------------- their side

void Cluster::on_message(const std::string& subject, const std::string& data) {
  auto parsed = parse_incoming(subject, data);
  if (!parsed.ok()) {
    log_event(LogLevel::warn, "cluster.dropped",
              {{"subject", subject.substr(0, 80)}, {"bytes", data.size()}, {"reason", parsed.error()}});
    return;
  }
  Incoming& in = parsed.value();
  // This node subscribes to the subjects it publishes presence and control messages on, so its own
  // messages can come back and must not create a remote node for itself.
  if (in.node == node_id_) return;  // our own
  if (auto* sync = std::get_if<SyncRequest>(&in.body)) {
    // Sync requests reach all nodes on the control subject; just the one named in the request
    // answers.
    if (sync->node == node_id_) schedule_snapshot();
    return;
  }
  if (std::holds_alternative<Hello>(in.body)) {
    schedule_snapshot();
    return;
  }
  auto it = nodes_.find(in.node);
  if (auto* sig = std::get_if<SignalNote>(&in.body)) {
    // The signal is passed on even if the sender's device is not known here; from is then empty
    // and the hub decides.
    std::optional<ConnId> from;
    if (it != nodes_.end()) {
      auto d = it->second.devices.find(device_key(sig->from_hex, sig->from_device));
      if (d != it->second.devices.end()) from = d->second;
    }
    hub_.remote_signal(*sig, from);
    return;
  }
  if (auto* watches = std::get_if<WatchNotes>(&in.body)) {
    // A watcher needs a connection id here, and that exists only once its node's presence has been
    // applied, so notices from unknown watchers are skipped.
    if (it == nodes_.end()) return;
    for (const WatchNote& note : watches->notes) {
      auto d = it->second.devices.find(device_key(note.watcher_hex, note.watcher_device));
      if (d == it->second.devices.end()) {
        log_event(LogLevel::debug, "cluster.watch_unknown", {{"node", in.node}});
        continue;
      }
      hub_.remote_watch(note, d->second);
    }
    return;
  }
  // Only presence messages get this far, so a hello or a signal alone never creates a node entry.
  if (it == nodes_.end()) {
    it = nodes_.emplace(in.node, Node{}).first;
    it->second.id = in.node;
    log_event(LogLevel::info, "cluster.node_seen", {{"node", in.node}});
  }
  Node& node = it->second;
  node.heard = Clock::now();
  on_presence(node, in.seq, in.body);
}

void Cluster::on_presence(Node& node, std::uint64_t seq, Body& body) {
  // Worked out before node.seq moves. With node.seq at 41, message 42 is in order, while 44 shows
  // that 42 and 43 were missed.
  const bool in_order = seq == node.seq + 1;
  // Beats repeat the same summary most of the time, so the hub is told only when the URL, peer
  // count or position differs. A change of version alone is stored silently.
  auto take_summary = [&](const NodeSummary& s) {
    const bool changed = s.url != node.summary.url || s.peers != node.summary.peers || s.geo != node.summary.geo;
    node.summary = s;
    if (changed) hub_.cluster_changed();
  };
  if (auto* chunk = std::get_if<StateChunk>(&body)) {
    // An opening chunk is accepted at any number, which is how a node recovers from a gap. All
    // known devices start as stale and apply_join clears those listed: knowing A, B, C and
    // receiving A, C, D leaves B to be removed and adds D.
    if (chunk->reset) {
      node.in_snapshot = true;
      node.stale.clear();
      for (const auto& [key, id] : node.devices) node.stale.insert(id);
    } else if (!node.in_snapshot || !in_order) {
      node.in_snapshot = false;
      node.seq = seq;
      ask_sync(node);
      return;
    }
    node.seq = seq;
    take_summary(chunk->summary);
    for (const DeviceInfo& d : chunk->devices) apply_join(node, d);
    if (chunk->done) {
      // Copied because apply_leave erases from node.stale while the loop runs.
      const std::vector<ConnId> gone(node.stale.begin(), node.stale.end());
      node.stale.clear();
      for (ConnId id : gone) {
        auto r = remotes_.find(id);
        if (r != remotes_.end()) apply_leave(node, device_key(r->second.device.peer_hex, r->second.device.device_id));
      }
      node.in_snapshot = false;
      if (!node.synced) log_event(LogLevel::info, "cluster.node_synced", {{"node", node.id}, {"devices", node.devices.size()}});
      node.synced = true;
    }
    return;
  }
  const bool follow = node.synced && in_order;
  node.seq = seq;
  // Since beats are numbered with the deltas, a lost delta shows up at the next beat even if no
  // other delta follows.
  if (auto* beat = std::get_if<Beat>(&body)) {
    take_summary(beat->summary);
    if (!follow) ask_sync(node);
    return;
  }
  // A delta after a gap is not applied. Later deltas are refused too, even in order, until a
  // snapshot has arrived from its opening chunk to its last.
  if (!follow) {
    node.synced = false;
    node.in_snapshot = false;
    ask_sync(node);
    return;
  }
  for (PresenceEvent& e : std::get<Delta>(body).events) {
    const std::string key = device_key(e.device.peer_hex, e.device.device_id);
    switch (e.op) {
      case PresenceEvent::Op::join:
        apply_join(node, e.device);
        break;
      case PresenceEvent::Op::leave:
        apply_leave(node, key);
        break;
      case PresenceEvent::Op::geo:
        // The position is always there: read_event refuses a geo event without one.
        apply_geo(node, key, *e.device.geo);
        break;
    }
  }
}

void Cluster::ask_sync(Node& node) {
  const auto now = Clock::now();
  // A zero time means never asked, so the first request is not held back. Later ones wait, as
  // messages arriving before the snapshot would otherwise each ask again.
  if (node.sync_asked != Clock::time_point{} && now - node.sync_asked < kSyncRetry) return;
  node.sync_asked = now;
  publish(std::string(kControlSubject), make_sync_request(node_id_, node.id));
}

// Adds a device or refreshes one already known. The same name and time mean the same registration,
// which keeps its id and may only move; anything else gets a new id. Each id in node.devices must
// have an entry in remotes_, which the at() calls rely on.
void Cluster::apply_join(Node& node, const DeviceInfo& d) {
  const std::string key = device_key(d.peer_hex, d.device_id);
  std::optional<ConnId> previous;
  if (auto it = node.devices.find(key); it != node.devices.end()) {
    node.stale.erase(it->second);
    const Remote& known = remotes_.at(it->second);
    if (known.device.display_name == d.display_name && known.device.at_ms == d.at_ms) {
      if (d.geo && known.device.geo != d.geo) apply_geo(node, key, *d.geo);
      return;
    }
    previous = it->second;  // the device registered again: the registry replaces it in place
  }
  const ConnId id = next_remote_++;
  // Both maps hold the new id before the hub is called, and the previous id stays in remotes_
  // until the call returns, so remote() can answer for either meanwhile.
  remotes_.emplace(id, Remote{node.id, d});
  node.devices[key] = id;
  const bool taken = hub_.remote_join(id, d);
  if (previous) remotes_.erase(*previous);
  if (!taken) {
    // A newer copy of the device is connected here: its old node closes its own.
    remotes_.erase(id);
    node.devices.erase(key);
    if (previous) hub_.remote_leave(*previous);
  }
}

// A repeated or unknown leave does nothing. The id is copied before the map entry goes, and
// remotes_ keeps its entry until the hub has handled the leave.
void Cluster::apply_leave(Node& node, const std::string& key) {
  auto it = node.devices.find(key);
  if (it == node.devices.end()) return;
  const ConnId id = it->second;
  node.devices.erase(it);
  node.stale.erase(id);
  hub_.remote_leave(id);
  remotes_.erase(id);
}

void Cluster::apply_geo(Node& node, const std::string& key, const GeoPoint& geo) {
  auto it = node.devices.find(key);
  if (it == node.devices.end()) return;
  remotes_.at(it->second).device.geo = geo;
  hub_.remote_geo(it->second, geo);
}

void Cluster::drop_node(const std::string& id, const char* why) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  Node& node = it->second;
  log_event(LogLevel::info, "cluster.node_lost", {{"node", id}, {"reason", why}, {"devices", node.devices.size()}});
  // The keys are copied because apply_leave erases from the map and still takes the key by
  // reference.
  std::vector<std::string> keys;
  keys.reserve(node.devices.size());
  for (const auto& [key, conn] : node.devices) keys.push_back(key);
  for (const std::string& key : keys) apply_leave(node, key);
  nodes_.erase(it);
}

const Cluster::Remote* Cluster::remote(ConnId id) const {
  auto it = remotes_.find(id);
  return it == remotes_.end() ? nullptr : &it->second;
}

// The hub is not called back, since its registry has already let go of the device.
void Cluster::forget(ConnId id) {
  auto it = remotes_.find(id);
  if (it == remotes_.end()) return;
  if (auto n = nodes_.find(it->second.node); n != nodes_.end()) {
    auto d = n->second.devices.find(device_key(it->second.device.peer_hex, it->second.device.device_id));
    // The key may already belong to a newer id, because apply_join stores that before calling the
    // hub; the newer entry must stay.
    if (d != n->second.devices.end() && d->second == id) n->second.devices.erase(d);
    n->second.stale.erase(id);
  }
  remotes_.erase(it);
}

// A node first heard through a delta has no URL until a beat or state chunk brings its summary, so
// it is left out. The pointers hold until that node is dropped.
std::vector<const Cluster::Node*> Cluster::nodes() const {
  std::vector<const Node*> out;
  for (const auto& [id, node] : nodes_) {
    if (!node.summary.url.empty()) out.push_back(&node);
  }
  return out;
}

// Empty for a local or forgotten id. A node with devices has a URL, as its first devices come in a
// state chunk whose summary is stored before them.
std::optional<std::string> Cluster::node_url(ConnId id) const {
  const Remote* r = remote(id);
  if (!r) return std::nullopt;
  auto n = nodes_.find(r->node);
  if (n == nodes_.end()) return std::nullopt;
  return n->second.summary.url;
}

}  // namespace quorvane::discovery::cluster
