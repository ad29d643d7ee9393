// The hub: all connections of one server, the registry of peers, and the
// messages that follow from their comings and goings. Everything runs on the
// single io_context thread; no locks.
//
// Who hears of whom: a connection that never sent a watch list hears of every
// peer present (the base protocol). A watching connection hears only of the
// peers it watches and of those whose devices watch it, so that whichever side
// of a pair has the greater id can offer. In a cluster, the devices of other
// nodes are in the registry too (see cluster/cluster.hpp), and the hub's
// remote_* entry points are called for them. hub.cpp holds the connections'
// comings and goings, hub_watch.cpp the watch lists, hub_cluster.cpp the rest
// of the cluster's side and hub_map.cpp the network map.
#pragma once

#include "cluster/cluster_protocol.hpp"
#include "config.hpp"
#include "map_scheduler.hpp"
#include "protocol.hpp"
#include "registry.hpp"
#include "watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvane::discovery {

namespace cluster {
class Cluster;
}

class Session;
class HttpSession;

// Session::auth_index of a session in no broadcast list.
inline constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);

class Hub {
 public:
  Hub(boost::asio::io_context& ioc, const Config& config, std::string public_url);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const Config& config() const { return config_; }
  const std::string& public_url() const { return public_url_; }
  boost::asio::io_context& ioc() { return ioc_; }

  void start();     // timers
  void shutdown();  // closes every connection with "going away"; no peer-left storm
  bool shutting_down() const { return shutting_down_; }
  // True once every connection (WebSocket and HTTP) is gone.
  bool drained() const { return sessions_.empty() && http_.empty(); }

  ConnId next_conn_id() { return next_conn_id_++; }
  bool at_capacity() const { return sessions_.size() >= config_.max_connections; }

  // ---- called by sessions ----
  void session_created(Session* s);
  void session_destroyed(Session* s);
  void attach(Session* s);  // after the WebSocket handshake
  void detach(Session* s);  // idempotent; the peer leaves the registry
  void authenticated(Session& s);
  void geo_changed(Session& s, const GeoPoint& geo);
  void relay_signal(Session& from, const SignalMsg& signal);
  // A complete watch list (parts joined, checked and rate-limited by the session).
  void watch_set(Session& s, std::vector<PeerKey> ids);
  // The device id of a registration without one: unique in the cluster.
  std::string anonymous_device_id(ConnId id) const;
  // The next peer-joined of a session's backlog (peers beyond its first
  // peer-list), or null when the backlog is done. Advances `cursor`.
  Message next_backlog(Session& s, std::uint64_t& cursor, std::uint64_t end);
  const Message& ping_message() const { return ping_; }
  // Queues a session for the next cork round: texts that are not urgent leave
  // together, one write per connection per round (rounds 5 to 200 ms apart).
  void cork(Session& s);
  // Counts one gathered write of `texts` texts (for the periodic stats line).
  void note_write(std::size_t texts) {
    ++writes_;
    texts_written_ += texts;
  }
  void http_opened(HttpSession* h) { http_.insert(h); }
  void http_closed(HttpSession* h) { http_.erase(h); }
  std::size_t connection_count() const { return sessions_.size(); }

  // ---- called by the cluster, for the devices of other nodes ----
  // False when a newer copy of the same device is connected here.
  bool remote_join(ConnId id, const cluster::DeviceInfo& d);
  void remote_leave(ConnId id);
  void remote_geo(ConnId id, const GeoPoint& geo);
  void remote_signal(const cluster::SignalNote& note, std::optional<ConnId> from);
  void remote_watch(const cluster::WatchNote& note, ConnId watcher);
  void cluster_changed() { map_changed(); }
  std::vector<cluster::DeviceInfo> local_devices() const;
  std::size_t local_peer_count() const { return local_devices_.size(); }

  // ---- observers ----
  std::string health_json() const;
  std::size_t peer_count() const { return registry_.identity_count(); }
  std::size_t authenticated_count() const { return authenticated_.size() + watching_.size(); }
  // The current network-map text (rebuilt if stale).
  Message network_map();

 private:
  Session* find(ConnId id) const;
  void send_ice(Session& s);
  void map_changed();
  void arm_map_timer();
  void on_map_timer();
  void on_ping_timer();
  void on_cork_timer();
  void cork_slice();
  void map_slice();
  // Runs f after what is already queued on the loop (unless the hub is gone by then).
  void later(std::function<void()> f);
  void note_slow(const char* what, Clock::time_point start);
  // Sessions handled in one turn of a round (corked writes, watching maps).
  static constexpr std::size_t kSliceSessions = 128;
  Message build_map();
  void announce_renames(const PeerKey& peer, bool for_others, const std::vector<ConnId>& for_devices);
  std::string_view visible_info(const PeerKey& key, const Registry::Identity& ident, ConnId viewer);
  // peer-joined of visible_info (null when it is empty); shared by every viewer outside the identity.
  Message joined_text(const PeerKey& key, const Registry::Identity& ident, ConnId viewer);

  // Broadcast lists: every authenticated session is in one of them (auth_index).
  void enlist(Session& s);
  void unlist(Session& s);
  void close_replaced(ConnId old);
  void count_local(const PeerKey& peer, int delta);
  void send_peer_list(Session& s);
  void announce_join(const PeerKey& peer, const Registry::JoinResult& joined, const Session* self);
  void announce_leave(const Registry::LeaveResult& left, const std::vector<Session*>& interested);
  

  // Watching (hub_watch.cpp).
  bool sees(const Session& viewer, const PeerKey& peer, const Registry::Identity& ident) const;
  // Watching sessions whose view of `peer` may change when it comes, goes or watches.
  std::vector<Session*> interested(const PeerKey& peer) const;
  // Tells a watching session of `peer` coming or going, if its view changed.
  void refresh(Session& s, const PeerKey& peer);
  bool is_listed(const Session& s, const PeerKey& peer) const;
  // A peer's position changed: the maps of those watching it are stale.
  void watched_moved(const PeerKey& peer);
  void start_watching(Session& s);
  void send_watch_notices(const Session& watcher, const std::vector<PeerKey>& ids, bool on);
  Message build_watch_map(const Session& s, const std::string& prefix);
  void send_own_map(Session& s);
  // Map pieces (hub_map.cpp).
  std::string map_prefix() const;
  const std::string& topology_of(const Registry::Identity& ident) const;

  boost::asio::io_context& ioc_;
  const Config config_;
  std::string public_url_;
  Registry registry_;
  std::unordered_map<ConnId, Session*> sessions_;  // every live session
  std::vector<Session*> authenticated_;             // sessions without a watch list; Session keeps its index
  std::vector<Session*> watching_;                  // sessions with one
  WatchIndex watch_;
  std::unordered_map<ConnId, std::vector<PeerKey>> listed_;  // what each watching session was told of (sorted)
  std::unordered_map<PeerKey, std::uint32_t, PeerKeyHash> local_devices_;  // identities with devices here
  std::unique_ptr<cluster::Cluster> cluster_;
  std::uint64_t own_map_version_ = std::uint64_t(1) << 62;  // versions of per-session maps
  std::unordered_set<HttpSession*> http_;
  ConnId next_conn_id_ = 1;
  bool shutting_down_ = false;

  Message ping_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer cork_timer_;
  bool cork_armed_ = false;
  std::vector<std::shared_ptr<Session>> corked_;
  std::vector<std::shared_ptr<Session>> cork_due_;  // the round being written, in slices
  std::size_t cork_next_ = 0;
  std::size_t last_cork_round_ = 0;  // sessions the last round wrote to: it spaces the next
  std::size_t map_next_ = 0;          // the next watching session of the map round in slices
  bool map_slicing_ = false;
  std::string map_slice_prefix_;
  Clock::time_point map_slice_now_{};
  std::size_t map_slice_refreshes_ = 0;
  std::size_t own_map_bytes_ = 0;  // the own maps of the last round, for the broadcast budget
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  boost::asio::steady_timer map_timer_;
  bool map_timer_armed_ = false;
  MapScheduler map_scheduler_;
  bool map_dirty_ = true;
  std::string scratch_;
  std::uint64_t writes_ = 0;
  std::uint64_t texts_written_ = 0;
  Message map_;                       // latest built map
  std::uint64_t map_version_ = 0;     // its version (sessions remember versions, not texts)
  std::uint64_t map_broadcast_version_ = 0;  // latest version sent to everyone
};

}  // namespace quorvane::discovery
