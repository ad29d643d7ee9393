// The hub: all connections of one server, the registry of peers, and the
// messages that follow from their comings and goings. Everything runs on the
// single io_context thread; no locks.
#pragma once

#include "config.hpp"
#include "map_scheduler.hpp"
#include "protocol.hpp"
#include "registry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvane::discovery {

class Session;
class HttpSession;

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
  void relay_signal(Session& from, const PeerKey& target, const nlohmann::ordered_json& payload);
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

  // ---- observers ----
  std::string health_json() const;
  std::size_t peer_count() const { return registry_.identity_count(); }
  std::size_t authenticated_count() const { return authenticated_.size(); }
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
  Message build_map();
  void announce_renames(const PeerKey& peer, bool for_others, const std::vector<ConnId>& for_devices);
  std::string_view visible_info(const PeerKey& key, const Registry::Identity& ident, ConnId viewer);

  boost::asio::io_context& ioc_;
  const Config config_;
  std::string public_url_;
  Registry registry_;
  std::unordered_map<ConnId, Session*> sessions_;  // every live session
  std::vector<Session*> authenticated_;             // broadcast list; Session keeps its index
  std::unordered_set<HttpSession*> http_;
  ConnId next_conn_id_ = 1;
  bool shutting_down_ = false;

  Message ping_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer cork_timer_;
  bool cork_armed_ = false;
  std::vector<std::shared_ptr<Session>> corked_;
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
