// The hub's side of a cluster: the devices of other nodes come and go in the
// registry like local ones, and signals and watch notices for local devices
// arrive from them.
#include "hub.hpp"

#include "cluster/cluster.hpp"
#include "log.hpp"
#include "session.hpp"

namespace quorvane::discovery {

bool Hub::remote_join(ConnId id, const cluster::DeviceInfo& d) {
  if (shutting_down_) return false;
  const std::optional<PeerKey> key = parse_peer_id(d.peer_hex);
  if (!key) return false;
  // Two copies of one device (it moved to another node): the newer stays.
  if (const std::optional<ConnId> copy = registry_.find_device(*key, d.device_id)) {
    const Registry::Device* existing = registry_.device(*copy);
    if (!cluster::is_remote(*copy) && existing && existing->at_ms > d.at_ms) return false;
  }
  const Registry::JoinResult joined = registry_.join(id, *key, d.device_id, d.display_name, d.geo, d.at_ms);
  if (joined.replaced) {
    if (!cluster::is_remote(*joined.replaced)) count_local(*key, -1);
    close_replaced(*joined.replaced);
  }
  announce_join(*key, joined, nullptr);
  // The node of the newcomer learns who here watches it.
  for (ConnId w : watch_.watchers_of(*key)) {
    Session* s = cluster::is_remote(w) ? nullptr : find(w);
    if (s && s->auth_index != kUnlisted) cluster_->send_watch(id, {d.peer_hex, s->peer_hex(), s->device_id(), true});
  }
  map_changed();
  return true;
}

void Hub::remote_leave(ConnId id) {
  const Registry::Device* d = registry_.device(id);
  if (!d) {
    watch_.clear(id);
    return;
  }
  const std::vector<Session*> before = interested(d->peer);
  const Registry::LeaveResult left = registry_.leave(id);
  watch_.clear(id);
  if (!left.was_member || shutting_down_) return;
  announce_leave(left, before);
  map_changed();
}

void Hub::remote_geo(ConnId id, const GeoPoint& geo) {
  if (!registry_.set_geo(id, geo)) return;
  if (const Registry::Device* d = registry_.device(id)) watched_moved(d->peer);
  map_changed();
}

void Hub::remote_signal(const cluster::SignalNote& note, std::optional<ConnId> from) {
  const std::optional<PeerKey> target = parse_peer_id(note.target_hex);
  const std::optional<PeerKey> sender = parse_peer_id(note.from_hex);
  if (!target || !sender) return;
  const std::optional<ConnId> to = registry_.find_device(*target, note.to_device);
  Session* t = to && !cluster::is_remote(*to) ? find(*to) : nullptr;
  if (!t) {
    log_event(LogLevel::debug, "signal.remote_gone", {{"peer", short_peer(note.target_hex)}});
    return;
  }
  // Replies go back to the device that signalled.
  if (from) registry_.pin_route(*to, *sender, *from);
  // A tagged signal between two of one identity's devices pairs them here too.
  if (from && *sender == *target && note.payload.contains("fromDevice")) registry_.pair(*to, *from);
  Message m = make_signal(note.from_hex, note.payload);
  if (m->size() > kMaxText || !t->send_relay(std::move(m))) {
    log_event(LogLevel::debug, "signal.refused", {{"to", t->id()}});
    return;
  }
  log_event(LogLevel::debug, "signal.relayed", {{"to", t->id()}, {"remote", true}});
}

void Hub::remote_watch(const cluster::WatchNote& note, ConnId watcher) {
  const std::optional<PeerKey> target = parse_peer_id(note.target_hex);
  const Registry::Device* w = registry_.device(watcher);
  if (!target || !w) return;
  const bool changed = note.on ? watch_.add(watcher, *target) : watch_.remove(watcher, *target);
  if (!changed) return;
  const Registry::Identity* ident = registry_.identity(*target);
  if (!ident) return;
  const PeerKey watcher_peer = w->peer;
  for (ConnId c : ident->devices) {
    Session* o = cluster::is_remote(c) ? nullptr : find(c);
    if (o) refresh(*o, watcher_peer);
  }
}

std::vector<cluster::DeviceInfo> Hub::local_devices() const {
  std::vector<cluster::DeviceInfo> out;
  registry_.for_each_identity([&](const PeerKey&, const Registry::Identity& ident) {
    for (ConnId c : ident.devices) {
      if (cluster::is_remote(c)) continue;
      const Registry::Device* d = registry_.device(c);
      if (d) out.push_back({ident.hex, d->device_id, d->display_name, d->geo, d->at_ms});
    }
  });
  return out;
}

}  // namespace quorvane::discovery
