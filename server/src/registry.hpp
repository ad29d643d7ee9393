// The registry of authenticated peers and the multi-device routing table.
// Pure data, no I/O: the hub turns its results into messages.
//
// Identities are keyed by peer id; each has one or more devices (one
// authenticated connection each, told apart by deviceId). A connection sees
// a peer id as present when that identity has a device other than the
// connection itself, so:
//  - the first device of an identity appears to every other connection;
//  - a second device appears (under the shared peer id) to the first one only;
//  - a peer id disappears for everyone when its last device leaves, and for
//    the remaining device when the second-to-last leaves.
// A new connection with the (peerId, deviceId) of a present device replaces
// that device in place: nobody sees the identity leave or join.
//
// Names: a connection sees an identity under the display name of its newest
// registration among the devices it sees (a replacing registration counts as
// new). Whenever a join or a leave changes the name a connection already
// sees, the results say so, and the hub announces the new name again.
//
// Signal routing: a signal from connection S to peer id X goes to one device
// of X (never S itself). The choice is sticky per (S, X); a first choice
// prefers the device of X that last exchanged signals with S, otherwise X's
// oldest device. Each choice also records the reverse route, so the device's
// replies reach S: offer, answer and candidates of one link meet the same two
// devices.
//
// Own devices that tag their signals (fromDevice, toDevice) hold one link per
// pair of devices: a signal naming a device goes to it; a tagged offer that
// names none (a first offer) goes to the newest device the sender is not yet
// paired with. Two connections are paired once a tagged signal was routed
// between them; the pairing ends when either leaves. Untagged signals route
// as above.
#pragma once

#include "types.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::discovery {

// The own-device tag of a signal to the sender's own peer id (empty for
// other targets and for devices that send no tag).
struct OwnDeviceTags {
  std::optional<std::string> from_device;
  std::optional<std::string> to_device;
  bool offer = false;
};

class Registry {
 public:
  struct Device {
    PeerKey peer;
    std::string device_id;
    std::string display_name;
    std::optional<GeoPoint> geo;
    std::uint64_t registered = 0;  // order of registration: the newest names the identity
    std::int64_t at_ms = 0;        // wall clock of authentication: the newer of two copies of a device wins
  };
  struct Identity {
    std::string hex;              // lower-case peer id
    std::vector<ConnId> devices;  // oldest first
    std::uint64_t seq = 0;        // order of first appearance
    // Texts derived from the devices, kept by the hub and cleared here
    // whenever the devices or their positions change.
    mutable std::string cached_info;      // PeerInfo as connections outside the identity see it
    mutable std::string cached_topology;  // TopologyPeer
    // peer-joined of cached_info, one text for every watcher that hears of the identity
    mutable std::shared_ptr<const std::string> cached_joined;
  };
  struct JoinResult {
    std::optional<ConnId> replaced;    // an older connection of the same device, now removed
    bool first_device = false;         // the identity was absent: all other connections see it appear
    std::optional<ConnId> sole_other;  // the only other device, which now sees its peer id appear
    bool renamed_for_others = false;   // connections outside the identity now see another name
    std::vector<ConnId> renamed_for_devices;  // other devices of the identity that now see another name
  };
  struct LeaveResult {
    bool was_member = false;
    PeerKey peer;
    std::string peer_hex;
    bool last_device = false;              // all other connections see the peer id go
    std::optional<ConnId> sole_remaining;  // the only device left, which sees its peer id go
    bool renamed_for_others = false;       // as in JoinResult
    std::vector<ConnId> renamed_for_devices;
  };

  static constexpr std::size_t kMaxRoutesPerConnection = 256;
  // Stands for a viewer outside every identity (connection ids start at 1).
  static constexpr ConnId kOutside = 0;

  JoinResult join(ConnId conn, const PeerKey& peer, std::string device_id, std::string display_name,
                  std::optional<GeoPoint> geo, std::int64_t at_ms = 0);
  LeaveResult leave(ConnId conn);
  // Stores a new position; true when it differs from the stored one.
  bool set_geo(ConnId conn, const GeoPoint& geo);

  const Device* device(ConnId conn) const;
  const Identity* identity(const PeerKey& peer) const;
  // The device `viewer` sees under `peer` (the newest registration other than `viewer`), or null.
  const Device* visible_device(const PeerKey& peer, ConnId viewer) const;
  // The connection of that device, or nullopt.
  std::optional<ConnId> visible_conn(const Identity& identity, ConnId viewer) const;
  // The oldest device with a position, for the network map.
  std::optional<GeoPoint> identity_geo(const Identity& identity) const;

  using SignalTags = OwnDeviceTags;
  // The device of `target` that a signal from `from` goes to (never `from`).
  std::optional<ConnId> route(ConnId from, const PeerKey& target, const SignalTags& tags = {});
  // Whether two connections of one identity exchanged tagged signals.
  bool paired(ConnId a, ConnId b) const;
  // Records that they did (route() does it for signals it routes).
  void pair(ConnId a, ConnId b);
  // Pins the route from `from` to `target`'s device `to` (and back), as route() does.
  void pin_route(ConnId from, const PeerKey& target, ConnId to);
  // The connection of `peer`'s device `device_id`, or nullopt.
  std::optional<ConnId> find_device(const PeerKey& peer, std::string_view device_id) const;

  std::size_t identity_count() const { return identities_.size(); }
  std::size_t device_count() const { return devices_.size(); }

  // Identities in order of first appearance, by cursor: the first with
  // cursor <= seq < end (null when none); the cursor moves past it.
  std::uint64_t next_seq() const { return next_seq_; }
  const Identity* next_identity(std::uint64_t& cursor, std::uint64_t end, PeerKey* key = nullptr) const;

  // Visits identities with cursor <= seq < end in order of first appearance:
  // f(seq, key, identity) returns false to stop. Returns the seq to resume from.
  template <typename F>
  std::uint64_t visit_identities(std::uint64_t cursor, std::uint64_t end, F&& f) const {
    for (auto it = order_.lower_bound(cursor); it != order_.end() && it->first < end; ++it) {
      if (!f(it->first, it->second, identities_.at(it->second))) return it->first;
    }
    return end;
  }

  // Visits identities in order of first appearance: f(const PeerKey&, const Identity&).
  template <typename F>
  void for_each_identity(F&& f) const {
    for (const auto& [seq, key] : order_) {
      (void)seq;
      f(key, identities_.at(key));
    }
  }

 private:
  using Routes = std::vector<std::pair<PeerKey, ConnId>>;
  // The names an identity shows: to outside connections, and to each of its devices.
  struct ShownNames {
    std::optional<std::string> outside;
    std::vector<std::pair<ConnId, std::optional<std::string>>> devices;
  };
  ShownNames shown_names(const Identity& identity) const;
  // Fills the renamed_* fields from the names shown before and after a change.
  template <typename Result>
  void note_renames(const ShownNames& before, const Identity& after, Result& result) const;
  static ConnId* find_route(Routes& routes, const PeerKey& peer);
  void set_route(ConnId from, const PeerKey& target, ConnId to);
  // Routes both ways and pairs: the path of one link between two own devices.
  ConnId link_own(ConnId from, const PeerKey& peer, ConnId to);

  std::unordered_map<ConnId, Device> devices_;
  std::unordered_map<PeerKey, Identity, PeerKeyHash> identities_;
  std::map<std::uint64_t, PeerKey> order_;
  std::unordered_map<ConnId, Routes> routes_;
  std::unordered_map<ConnId, std::vector<ConnId>> pairs_;  // both directions; only within one identity
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_registration_ = 1;
};

}  // namespace quorvane::discovery
