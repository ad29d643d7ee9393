/*
 * Keeps which connections are present under which peer id, and picks the device a signal goes to.
 * join and leave change the device map, the identities and their order by seq together, and
 * compare the shown names before and after to report who now sees another name. route reads and
 * writes the sticky routes and the pairs. Routes held by others towards a departed connection may
 * linger, so route checks a stored target against the identity's current devices before using it.
 * Nothing here locks, so calls must not overlap.
 */
#include "registry.hpp"

#include <algorithm>

namespace quorvane::discovery {

// When the identity already has a device with this device_id, the new connection takes over its
// slot, so the age order that route relies on stays. It still gets a new registration number and
// thereby names the identity. Otherwise it is appended as the youngest device.
Registry::JoinResult Registry::join(ConnId conn, const PeerKey& peer, std::string device_id, std::string display_name,
                                    std::optional<GeoPoint> geo, std::int64_t at_ms) {
  JoinResult result;
  if (devices_.count(conn)) return result;  // already a member: nothing changes
  auto [it, created] = identities_.try_emplace(peer);
  Identity& ident = it->second;
  if (created) {
    ident.hex = peer.hex();
    ident.seq = next_seq_++;
    order_.emplace(ident.seq, peer);
  }
  // Must be taken before the device list changes, because note_renames compares it with the state
  // afterwards.
  const ShownNames before = shown_names(ident);
  ident.cached_info.clear();
  ident.cached_joined.reset();
  ident.cached_topology.clear();
  Device added{peer, std::move(device_id), std::move(display_name), geo, next_registration_++, at_ms};
  // Same device reconnecting: replace it in place.
  for (ConnId& existing : ident.devices) {
    auto d = devices_.find(existing);
    if (d != devices_.end() && d->second.device_id == added.device_id) {
      result.replaced = existing;
      devices_.erase(d);
      routes_.erase(existing);
      existing = conn;
      devices_.emplace(conn, std::move(added));
      note_renames(before, ident, result);
      return result;
    }
  }
  const std::size_t count_before = ident.devices.size();
  if (count_before == 0) result.first_device = true;
  // With one device so far, that device saw nothing under its own peer id until now, so it is
  // reported here and not as renamed.
  if (count_before == 1) result.sole_other = ident.devices.front();
  ident.devices.push_back(conn);
  devices_.emplace(conn, std::move(added));
  if (!result.first_device) note_renames(before, ident, result);
  return result;
}

// Names and peer id are copied out before the device entry goes, since `d` is invalid afterwards.
// An unknown connection yields a result with was_member false.
Registry::LeaveResult Registry::leave(ConnId conn) {
  LeaveResult result;
  auto d = devices_.find(conn);
  if (d == devices_.end()) return result;
  result.was_member = true;
  result.peer = d->second.peer;
  auto it = identities_.find(result.peer);
  const std::optional<ShownNames> before =
      it == identities_.end() ? std::nullopt : std::optional<ShownNames>(shown_names(it->second));
  devices_.erase(d);
  routes_.erase(conn);
  // Pairs are stored in both directions, so each partner's list must lose this id too.
  if (auto p = pairs_.find(conn); p != pairs_.end()) {
    for (ConnId other : p->second) {
      if (auto q = pairs_.find(other); q != pairs_.end()) std::erase(q->second, conn);
    }
    pairs_.erase(p);
  }
  if (it == identities_.end()) return result;
  Identity& ident = it->second;
  result.peer_hex = ident.hex;
  std::erase(ident.devices, conn);
  ident.cached_info.clear();
  ident.cached_joined.reset();
  ident.cached_topology.clear();
  if (ident.devices.empty()) {
    result.last_device = true;
    // order_ and identities_ must lose the entry together, because next_identity looks the key up
    // with at(), which throws when it is absent. `ident` dangles after the second erase.
    order_.erase(ident.seq);
    identities_.erase(it);
    return result;
  }
  if (ident.devices.size() == 1) result.sole_remaining = ident.devices.front();
  note_renames(*before, ident, result);
  return result;
}

// Every device sees the newest registration but its own: the newest overall,
// or the second newest for the newest itself. Linear in the devices.
Registry::ShownNames Registry::shown_names(const Identity& ident) const {
  // One pass finds the two highest registration numbers. With registrations 3, 7 and 5, outsiders
  // and the devices 3 and 5 see the name of 7, while 7 sees the name of 5. A lone device sees
  // none.
  ShownNames names;
  const Device* newest = nullptr;
  const Device* second = nullptr;
  ConnId newest_conn = kOutside;
  for (ConnId c : ident.devices) {
    const Device* d = device(c);
    if (!d) continue;
    if (!newest || d->registered > newest->registered) {
      second = newest;
      newest = d;
      newest_conn = c;
    } else if (!second || d->registered > second->registered) {
      second = d;
    }
  }
  if (newest) names.outside = newest->display_name;
  names.devices.reserve(ident.devices.size());
  for (ConnId c : ident.devices) {
    const Device* seen = c == newest_conn ? second : newest;
    names.devices.emplace_back(c, seen ? std::optional<std::string>(seen->display_name) : std::nullopt);
  }
  return names;
}

// Only connections that saw the identity before and still see it are renamed:
// one that starts or stops seeing it gets peer-joined or peer-left anyway.
template <typename Result>
void Registry::note_renames(const ShownNames& before, const Identity& after, Result& result) const {
  const ShownNames now = shown_names(after);
  result.renamed_for_others = before.outside && now.outside && *now.outside != *before.outside;
  // The pointers lead into `before`, which outlives this call. A connection that replaced another
  // has a new id, so it is not found here and not reported.
  std::unordered_map<ConnId, const std::string*> seen_before;
  for (const auto& [c, name] : before.devices) {
    if (name) seen_before.emplace(c, &*name);
  }
  for (const auto& [c, name] : now.devices) {
    auto b = seen_before.find(c);
    if (name && b != seen_before.end() && *b->second != *name) result.renamed_for_devices.push_back(c);
  }
}

bool Registry::set_geo(ConnId conn, const GeoPoint& geo) {
  auto d = devices_.find(conn);
  if (d == devices_.end()) return false;
  if (d->second.geo && *d->second.geo == geo) return false;
  d->second.geo = geo;
  if (auto it = identities_.find(d->second.peer); it != identities_.end()) it->second.cached_topology.clear();
  return true;
}

const Registry::Device* Registry::device(ConnId conn) const {
  auto d = devices_.find(conn);
  return d == devices_.end() ? nullptr : &d->second;
}

const Registry::Identity* Registry::identity(const PeerKey& peer) const {
  auto it = identities_.find(peer);
  return it == identities_.end() ? nullptr : &it->second;
}

const Registry::Device* Registry::visible_device(const PeerKey& peer, ConnId viewer) const {
  const Identity* ident = identity(peer);
  if (!ident) return nullptr;
  const std::optional<ConnId> c = visible_conn(*ident, viewer);
  return c ? device(*c) : nullptr;
}

std::optional<ConnId> Registry::visible_conn(const Identity& ident, ConnId viewer) const {
  std::optional<ConnId> newest;
  std::uint64_t newest_registered = 0;
  for (ConnId c : ident.devices) {
    if (c == viewer) continue;
    const Device* d = device(c);
    if (d && d->registered >= newest_registered) {
      newest = c;
      newest_registered = d->registered;
    }
  }
  return newest;
}

std::optional<GeoPoint> Registry::identity_geo(const Identity& ident) const {
  for (ConnId c : ident.devices) {
    const Device* d = device(c);
    if (d && d->geo) return d->geo;
  }
  return std::nullopt;
}

// A walk that can pause while identities come and go. With seqs 1, 4 and 6, cursor 2 and end 6,
// the first call returns 4 and sets the cursor to 5; the next finds 6, not below the end, and
// returns null with the cursor at 6.
const Registry::Identity* Registry::next_identity(std::uint64_t& cursor, std::uint64_t end, PeerKey* key) const {
  auto it = order_.lower_bound(cursor);
  if (it == order_.end() || it->first >= end) {
    cursor = end;
    return nullptr;
  }
  cursor = it->first + 1;
  if (key) *key = it->second;
  return &identities_.at(it->second);
}

ConnId* Registry::find_route(Routes& routes, const PeerKey& peer) {
  for (auto& [key, to] : routes) {
    if (key == peer) return &to;
  }
  return nullptr;
}

void Registry::set_route(ConnId from, const PeerKey& target, ConnId to) {
  Routes& routes = routes_[from];
  if (ConnId* existing = find_route(routes, target)) {
    *existing = to;
    return;
  }
  // At the limit, routes to connections that are gone are removed first. If that frees nothing,
  // the front entry, the one added longest ago, makes room.
  if (routes.size() >= kMaxRoutesPerConnection) {
    std::erase_if(routes, [&](const auto& r) { return !devices_.count(r.second); });
    if (routes.size() >= kMaxRoutesPerConnection) routes.erase(routes.begin());
  }
  routes.emplace_back(target, to);
}

void Registry::pin_route(ConnId from, const PeerKey& target, ConnId to) {
  const Device* sender = device(from);
  if (!sender || !devices_.count(to)) return;
  const PeerKey from_peer = sender->peer;
  set_route(from, target, to);
  set_route(to, from_peer, from);
}

std::optional<ConnId> Registry::find_device(const PeerKey& peer, std::string_view device_id) const {
  const Identity* ident = identity(peer);
  if (!ident) return std::nullopt;
  for (ConnId c : ident->devices) {
    const Device* d = device(c);
    if (d && d->device_id == device_id) return c;
  }
  return std::nullopt;
}

bool Registry::paired(ConnId a, ConnId b) const {
  auto p = pairs_.find(a);
  return p != pairs_.end() && std::find(p->second.begin(), p->second.end(), b) != p->second.end();
}

void Registry::pair(ConnId a, ConnId b) {
  if (paired(a, b)) return;
  pairs_[a].push_back(b);
  pairs_[b].push_back(a);
}

// `peer` is the id both devices share, so it is the key of the route in each direction.
ConnId Registry::link_own(ConnId from, const PeerKey& peer, ConnId to) {
  set_route(from, peer, to);
  set_route(to, peer, from);
  pair(from, to);
  return to;
}

// Tries in turn the named own device, an unpaired own device for a tagged offer, the stored route,
// a device that already routes back to the sender, and the oldest device. Example: S of peer A
// signals X, whose devices are X1 and X2. X1 is picked and its route to A is set to S, so its
// answer finds S.
std::optional<ConnId> Registry::route(ConnId from, const PeerKey& target, const SignalTags& tags) {
  const Device* sender = device(from);
  if (!sender) return std::nullopt;
  const PeerKey from_peer = sender->peer;
  auto it = identities_.find(target);
  if (it == identities_.end()) return std::nullopt;
  const std::vector<ConnId>& devs = it->second.devices;
  auto candidate = [&](ConnId c) { return c != from && std::find(devs.begin(), devs.end(), c) != devs.end(); };

  if (target == from_peer && tags.to_device) {
    for (ConnId c : devs) {
      if (c != from && device(c)->device_id == *tags.to_device) return link_own(from, target, c);
    }
    // A named device that is absent ends the search; falling back would hand the signal to a
    // device it does not name.
    return std::nullopt;
  }
  if (target == from_peer && tags.from_device && tags.offer) {
    // Newest first: a registration a closed page left behind is older than
    // the devices that came after it.
    for (auto c = devs.rbegin(); c != devs.rend(); ++c) {
      // When every other own device is paired already, the search goes on with the stored route
      // below.
      if (*c != from && !paired(from, *c)) return link_own(from, target, *c);
    }
  }

  if (auto r = routes_.find(from); r != routes_.end()) {
    if (ConnId* to = find_route(r->second, target); to && candidate(*to)) return *to;
  }
  std::optional<ConnId> pick;
  for (ConnId c : devs) {
    if (c == from) continue;
    auto r = routes_.find(c);
    if (r == routes_.end()) continue;
    if (ConnId* back = find_route(r->second, from_peer); back && *back == from) {
      pick = c;
      break;
    }
  }
  if (!pick) {
    for (ConnId c : devs) {
      if (c != from) {
        pick = c;
        break;
      }
    }
  }
  if (!pick) return std::nullopt;
  set_route(from, target, *pick);
  set_route(*pick, from_peer, from);
  return pick;
}

}  // namespace quorvane::discovery
