// A node's part in a cluster: it tells the other nodes about its own peers
// (a presence stream of deltas, beats and, when asked, whole snapshots), keeps
// what they tell about theirs, and carries signals and watch notices to the
// nodes that serve their targets. The devices of other nodes enter the hub's
// registry under connection ids of their own (kRemoteBit set), so presence,
// names and routing treat them like local ones. Runs on the io thread.
#pragma once

#include "cluster/cluster_protocol.hpp"
#include "cluster/nats_link.hpp"
#include "config.hpp"
#include "rate_limiter.hpp"
#include "types.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvane::discovery {
class Hub;
}

namespace quorvane::discovery::cluster {

// Connection ids of devices served by other nodes.
inline constexpr ConnId kRemoteBit = ConnId(1) << 63;
inline bool is_remote(ConnId c) { return (c & kRemoteBit) != 0; }

class Cluster {
 public:
  struct Node {
    std::string id;
    NodeSummary summary;
    Clock::time_point heard{};
    std::uint64_t seq = 0;
    bool synced = false;       // holds the node's whole state and follows its deltas
    bool in_snapshot = false;  // a snapshot is arriving
    Clock::time_point sync_asked{};
    std::unordered_map<std::string, ConnId> devices;  // "peer/device" -> id
    std::unordered_set<ConnId> stale;                 // not (yet) in the arriving snapshot
  };
  struct Remote {
    std::string node;
    DeviceInfo device;
  };

  Cluster(boost::asio::io_context& ioc, Hub& hub, const Config& config, std::string public_url);
  ~Cluster();

  void start();
  void stop();
  const std::string& node_id() const { return node_id_; }
  bool connected() const { return link_ && link_->connected(); }

  // ---- the hub's own devices ----
  void local_joined(const DeviceInfo& device);
  void local_left(const std::string& peer_hex, const std::string& device_id);
  void local_geo(const std::string& peer_hex, const std::string& device_id, const GeoPoint& geo);
  // Signals and watch notices for a peer reach this node while it serves one of its devices.
  void serve_peer(const std::string& peer_hex);
  void unserve_peer(const std::string& peer_hex);
  void send_signal(SignalNote note);
  // To the node serving the watched peer's device `target_device` (batched with presence).
  void send_watch(ConnId target_device, const WatchNote& note);

  // ---- devices of other nodes ----
  const Remote* remote(ConnId id) const;
  // The registry dropped this remote device (a newer copy of it connected here).
  void forget(ConnId id);
  // Live nodes other than this one, in the order of their ids.
  std::vector<const Node*> nodes() const;
  std::optional<std::string> node_url(ConnId id) const;

 private:
  void on_up();
  void on_down();
  void on_message(const std::string& subject, const std::string& data);
  void on_presence(Node& node, std::uint64_t seq, Body& body);
  void apply_join(Node& node, const DeviceInfo& d);
  void apply_leave(Node& node, const std::string& key);
  void apply_geo(Node& node, const std::string& key, const GeoPoint& geo);
  void drop_node(const std::string& id, const char* why);
  void ask_sync(Node& node);
  void schedule_snapshot();
  void publish_snapshot();
  void queue_event(PresenceEvent e);
  void flush_presence();
  void arm_flush();
  void on_beat_timer();
  NodeSummary summary() const;
  void publish(const std::string& subject, const std::string& body);

  boost::asio::io_context& ioc_;
  Hub& hub_;
  const Config& config_;
  std::string public_url_;
  std::string node_id_;
  std::unique_ptr<NatsLink> link_;
  std::map<std::string, Node> nodes_;
  std::unordered_map<ConnId, Remote> remotes_;
  ConnId next_remote_ = kRemoteBit | 1;
  std::uint64_t seq_ = 0;
  std::vector<PresenceEvent> pending_;
  std::size_t pending_bytes_ = 0;
  std::map<std::string, std::vector<WatchNote>> pending_watches_;  // by node
  boost::asio::steady_timer flush_timer_;
  bool flush_armed_ = false;
  boost::asio::steady_timer beat_timer_;
  boost::asio::steady_timer snapshot_timer_;
  bool snapshot_armed_ = false;
  Clock::duration beat_interval_;
  bool stopped_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace quorvane::discovery::cluster
