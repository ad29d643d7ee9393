// The network map and /health: this node and every node of its cluster, each
// with its own peers. A watching session's map lists, among the peers, only
// those it watches.
#include "hub.hpp"

#include "cluster/cluster.hpp"
#include "log.hpp"
#include "session.hpp"

namespace quorvane::discovery {

namespace {
// Network maps may cost at most this many bytes per second of broadcast; a
// large server spaces its maps out accordingly.
constexpr double kMapBudgetBytesPerSecond = 64.0 * 1024 * 1024;
// A watching session's map follows its watched peers at once (with the
// broadcast's debounce), but the other nodes' counts only this often: every
// join anywhere changes a count, and each of these maps is a text of its own.
constexpr auto kOwnMapCountsEvery = std::chrono::seconds(30);
// At most this many maps are refreshed for the counts alone in one round, so
// that no round holds the loop (and the signals waiting behind it) for long.
constexpr std::size_t kOwnMapCountRefreshesPerRound = 500;
}  // namespace

std::string Hub::health_json() const {
  std::string out = R"({"nodes":)" + std::to_string(1 + (cluster_ ? cluster_->nodes().size() : 0)) +
                    R"(,"peers":)" + std::to_string(registry_.identity_count());
  if (cluster_) out += std::string(R"(,"cluster":")") + (cluster_->connected() ? "connected" : "alone") + "\"";
  return out + "}";
}

std::string Hub::map_prefix() const {
  std::string out = R"({"type":"network-map","topology":{"servers":[)";
  out += server_node_json(public_url_, local_peer_count(), config_.geo, QUORVANE_DISCOVERY_VERSION);
  if (cluster_) {
    for (const cluster::Cluster::Node* n : cluster_->nodes()) {
      out += ',';
      out += server_node_json(n->summary.url, n->summary.peers, n->summary.geo, n->summary.version);
    }
  }
  return out + R"(],"peers":[)";
}

// TopologyPeer of an identity, on the server of its oldest device.
const std::string& Hub::topology_of(const Registry::Identity& ident) const {
  if (ident.cached_topology.empty()) {
    const ConnId named = registry_.visible_conn(ident, Registry::kOutside).value_or(ident.devices.front());
    const ConnId home = ident.devices.front();
    std::string url = public_url_;
    if (cluster::is_remote(home) && cluster_) url = cluster_->node_url(home).value_or(public_url_);
    ident.cached_topology =
        topology_peer_json(ident.hex, registry_.device(named)->display_name, url, registry_.identity_geo(ident));
  }
  return ident.cached_topology;
}

Message Hub::build_map() {
  ListBuilder list(map_prefix(), "]}}");
  registry_.visit_identities(0, registry_.next_seq(), [&](std::uint64_t, const PeerKey&,
                                                          const Registry::Identity& ident) {
    return list.try_add(topology_of(ident));
  });
  return list.finish();
}

Message Hub::build_watch_map(const Session& s, const std::string& prefix) {
  ListBuilder list(prefix, "]}}");
  for (const PeerKey& id : watch_.list(s.id())) {
    const Registry::Identity* ident = registry_.identity(id);
    if (ident && !list.try_add(topology_of(*ident))) break;
  }
  return list.finish();
}

void Hub::send_own_map(Session& s) {
  s.own_map_stale = false;
  s.own_map_at = Clock::now();
  s.send_map(build_watch_map(s, map_prefix()), ++own_map_version_);
}

Message Hub::network_map() {
  if (map_dirty_ || !map_) {
    map_ = build_map();
    ++map_version_;
    map_dirty_ = false;
  }
  return map_;
}

void Hub::map_changed() {
  map_dirty_ = true;
  if (shutting_down_) return;
  map_scheduler_.changed(Clock::now());
  arm_map_timer();
}

void Hub::arm_map_timer() {
  if (map_timer_armed_ || !map_scheduler_.pending()) return;
  map_timer_armed_ = true;
  map_timer_.expires_at(map_scheduler_.due());
  map_timer_.async_wait([this](boost::system::error_code ec) {
    map_timer_armed_ = false;
    if (!ec) on_map_timer();
  });
}

void Hub::on_map_timer() {
  if (shutting_down_ || !map_scheduler_.pending()) return;
  const auto now = Clock::now();
  if (now < map_scheduler_.due()) {  // further changes moved it on
    arm_map_timer();
    return;
  }
  std::size_t sent = 0;
  std::size_t bytes = 0;
  // The shared map (every peer) is made only for sessions that take it.
  const Message map = authenticated_.empty() ? Message() : network_map();
  if (map && map_version_ != map_broadcast_version_) {
    for (Session* s : authenticated_) s->send_map(map, map_version_);
    map_broadcast_version_ = map_version_;
    sent = authenticated_.size();
    bytes = sent * map->size();
  }
  // Watching sessions (in slices): those whose watched peers changed, and the others now and then for the counts.
  if (!watching_.empty()) {
    map_slice_prefix_ = map_prefix();
    map_slice_now_ = now;
    map_slice_refreshes_ = 0;
    map_next_ = 0;
    const bool running = map_slicing_;
    map_slicing_ = true;
    if (!running) map_slice();
    // Their share of the budget is counted as it was last time: one round of own maps.
    bytes += own_map_bytes_;
  }
  const double seconds = static_cast<double>(bytes) / kMapBudgetBytesPerSecond;
  map_scheduler_.sent(now, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  log_event(LogLevel::debug, "map.broadcast", {{"sessions", sent}, {"bytes", bytes}});
  note_slow("map_round", now);
}

void Hub::map_slice() {
  const auto start = Clock::now();
  if (map_next_ == 0) own_map_bytes_ = 0;
  const std::size_t end = std::min(watching_.size(), map_next_ + kSliceSessions);
  for (; map_next_ < end; ++map_next_) {
    Session* s = watching_[map_next_];
    if (!s->own_map_stale) {
      if (map_slice_now_ - s->own_map_at < kOwnMapCountsEvery || map_slice_refreshes_ >= kOwnMapCountRefreshesPerRound) {
        continue;
      }
      ++map_slice_refreshes_;
    }
    s->own_map_stale = false;
    s->own_map_at = map_slice_now_;
    Message own = build_watch_map(*s, map_slice_prefix_);
    own_map_bytes_ += own->size();
    s->send_map(own, ++own_map_version_);
  }
  note_slow("map_slice", start);
  if (map_next_ < watching_.size() && !shutting_down_) {
    later([this] { map_slice(); });
  } else {
    map_slicing_ = false;
  }
}

}  // namespace quorvane::discovery
