// Watch lists: a watching session hears of the peers it watches and of those
// whose devices watch it, and of nobody else.
#include "hub.hpp"

#include "cluster/cluster.hpp"
#include "log.hpp"
#include "session.hpp"

#include <algorithm>

namespace quorvane::discovery {

// Visibility in the registry comes first, so neither a watch nor its absence can show a peer that
// visible_conn hides. A session that is not watching then sees everyone left. For a watching one,
// a single watch in either direction is enough, and any one device of the peer counts for the
// whole peer.
bool Hub::sees(const Session& viewer, const PeerKey& peer, const Registry::Identity& ident) const {
  if (!registry_.visible_conn(ident, viewer.id())) return false;
  if (!viewer.watching) return true;
  if (watch_.watches(viewer.id(), peer)) return true;
  for (ConnId d : ident.devices) {
    if (d != viewer.id() && watch_.watches(d, viewer.peer())) return true;
  }
  return false;
}

// Binary search, so every writer of listed_ must leave it in peer_key_less order: refresh inserts
// at the lower bound, start_watching walks sorted candidates and watch_set sorts at the end.
bool Hub::is_listed(const Session& s, const PeerKey& peer) const {
  auto it = listed_.find(s.id());
  return it != listed_.end() && std::binary_search(it->second.begin(), it->second.end(), peer, peer_key_less);
}

// Candidates only: the result is not filtered through sees. Once the registry has no identity for
// the peer, just its direct watchers are found, because the reverse direction goes through the
// peer's devices.
std::vector<Session*> Hub::interested(const PeerKey& peer) const {
  std::vector<Session*> out;
  auto add = [&](ConnId c) {
    if (cluster::is_remote(c)) return;
    Session* s = find(c);
    if (s && s->watching && s->auth_index != kUnlisted) out.push_back(s);
  };
  for (ConnId w : watch_.watchers_of(peer)) add(w);
  if (const Registry::Identity* ident = registry_.identity(peer)) {
    for (ConnId d : ident->devices) {
      for (const PeerKey& id : watch_.list(d)) {
        if (const Registry::Identity* watched = registry_.identity(id)) {
          for (ConnId c : watched->devices) add(c);
        }
      }
    }
  }
  // If A and B watch each other, B's session is added for A both as a watcher and as a watched
  // peer's device. Sorting brings the two equal pointers together for unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Compares what the session should see now with what it was last told, and sends only the
// difference, so repeated calls are harmless.
void Hub::refresh(Session& s, const PeerKey& peer) {
  if (!s.watching || s.auth_index == kUnlisted) return;
  const Registry::Identity* ident = registry_.identity(peer);
  const bool now = ident && sees(s, peer, *ident);
  std::vector<PeerKey>& listed = listed_[s.id()];
  auto pos = std::lower_bound(listed.begin(), listed.end(), peer, peer_key_less);
  const bool was = pos != listed.end() && *pos == peer;
  if (now == was) return;
  if (now) {
    Message joined = joined_text(peer, *ident, s.id());
    // Leaving before the insert keeps the peer unlisted, so a later refresh tries again.
    if (!joined) return;
    s.send_bulk(std::move(joined));
    listed.insert(pos, peer);
  } else {
    s.send_bulk(make_peer_left(peer.hex()));
    listed.erase(pos);
  }
  if (watch_.watches(s.id(), peer)) s.own_map_stale = true;
}

void Hub::watched_moved(const PeerKey& peer) {
  for (ConnId w : watch_.watchers_of(peer)) {
    Session* s = cluster::is_remote(w) ? nullptr : find(w);
    if (s) s->own_map_stale = true;
  }
}

// The first peer-list of a watching session: what it watches and who watches it.
void Hub::start_watching(Session& s) {
  // Both directions are gathered here, then filtered by sees. Sorting them also puts the listed_
  // entries pushed below in order.
  std::vector<PeerKey> candidates = watch_.list(s.id());
  for (ConnId w : watch_.watchers_of(s.peer())) {
    const Registry::Device* d = w == s.id() ? nullptr : registry_.device(w);
    if (d) candidates.push_back(d->peer);
  }
  std::sort(candidates.begin(), candidates.end(), peer_key_less);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  ListBuilder list = peer_list_builder();
  std::vector<Message> rest;
  std::vector<PeerKey>& listed = listed_[s.id()];
  listed.clear();
  for (const PeerKey& c : candidates) {
    const Registry::Identity* ident = registry_.identity(c);
    if (!ident || !sees(s, c, *ident)) continue;
    const std::string_view info = visible_info(c, *ident, s.id());
    if (info.empty()) continue;
    // What does not fit the list follows as peer-joined, which is why the list is sent first. Both
    // kinds count as listed.
    if (!list.try_add(info)) rest.push_back(make_peer_joined_info(info));
    listed.push_back(c);
  }
  s.send(list.finish());
  for (Message& m : rest) s.send_bulk(std::move(m));
}

void Hub::watch_set(Session& s, std::vector<PeerKey> ids) {
  const bool was_watching = s.watching;
  const bool listed = s.auth_index != kUnlisted;
  // Leaving the unwatched state happens while watching is still false; enlist runs once it is
  // true.
  if (listed && !was_watching) unlist(s);
  // An empty set still turns watching on: the session then sees just those who watch it. The index
  // must change before any refresh, since sees reads it.
  const WatchIndex::Change change = watch_.set(s.id(), std::move(ids));
  s.watching = true;
  log_event(LogLevel::debug, "watch.set",
            {{"conn", s.id()}, {"added", change.added.size()}, {"removed", change.removed.size()}});
  if (!listed) return;  // the peer list at authentication follows it
  if (!was_watching) {
    // It heard of everyone: it keeps those it now sees and hears the others leave.
    enlist(s);
    s.set_backlog(0, 0);
    std::vector<PeerKey>& seen = listed_[s.id()];
    seen.clear();
    registry_.for_each_identity([&](const PeerKey& key, const Registry::Identity& ident) {
      if (!registry_.visible_conn(ident, s.id())) return;
      if (sees(s, key, ident)) {
        seen.push_back(key);
        s.send_bulk(make_peer_joined_info(visible_info(key, ident, s.id())));
      } else {
        s.send_bulk(make_peer_left(ident.hex));
      }
    });
    // Identities were visited in registry order, but later lookups need key order.
    std::sort(seen.begin(), seen.end(), peer_key_less);
  } else {
    for (const PeerKey& id : change.added) refresh(s, id);
    // A removed id is not simply reported as gone: if its devices watch this session, it stays
    // visible.
    for (const PeerKey& id : change.removed) refresh(s, id);
  }
  // The devices of the peers it now watches hear of it; those it stopped watching may see it go.
  for (const auto* ids : {&change.added, &change.removed}) {
    for (const PeerKey& id : *ids) {
      const Registry::Identity* ident = registry_.identity(id);
      if (!ident) continue;
      for (ConnId c : ident->devices) {
        Session* o = cluster::is_remote(c) ? nullptr : find(c);
        // The other session's own view is recomputed, as this watch may be its sole reason to see
        // s. Devices on other nodes are reached by send_watch_notices.
        if (o && o != &s) refresh(*o, s.peer());
      }
    }
  }
  send_watch_notices(s, change.added, true);
  send_watch_notices(s, change.removed, false);
  send_own_map(s);
}

// Nodes serving a watched peer tell its devices about the watcher; an id
// that is not online anywhere is told nothing.
void Hub::send_watch_notices(const Session& watcher, const std::vector<PeerKey>& ids, bool on) {
  if (!cluster_ || watcher.auth_index == kUnlisted) return;
  for (const PeerKey& id : ids) {
    const Registry::Identity* ident = registry_.identity(id);
    if (!ident) continue;
    for (ConnId d : ident->devices) {
      if (cluster::is_remote(d)) cluster_->send_watch(d, {ident->hex, watcher.peer_hex(), watcher.device_id(), on});
    }
  }
}

}  // namespace quorvane::discovery
