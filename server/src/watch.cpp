/*
 * Keeps a two-way relation between watchers and peer ids: lists_ holds each watcher's sorted ids,
 * watchers_ the reverse. Each change to one map is mirrored in the other through link and unlink,
 * so lookups in either direction need no scan of the whole index. The sorted order under
 * peer_key_less underlies every binary search and set operation here. WatchRate stands apart and
 * shares no state with the index.
 */
#include "watch.hpp"

#include <algorithm>

namespace quorvane::discovery {
namespace {
// Shared empties let the const lookups return a reference for an unknown key without inserting an
// entry.
const std::vector<PeerKey> kNoIds;
const std::vector<ConnId> kNoWatchers;
}  // namespace

// Sliding window, oldest time in front. Refused calls are not recorded, so they don't prolong the
// wait: after ten updates at 0 s, one at 9 s is refused and one at 10 s passes.
bool WatchRate::allow(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kWatchWindow) recent_.pop_front();
  if (recent_.size() >= kWatchUpdatesPerWindow) return false;
  recent_.push_back(now);
  return true;
}

void WatchIndex::link(ConnId watcher, const PeerKey& id) { watchers_[id].push_back(watcher); }

void WatchIndex::unlink(ConnId watcher, const PeerKey& id) {
  auto it = watchers_.find(id);
  if (it == watchers_.end()) return;
  std::erase(it->second, watcher);
  // Dropping the emptied entry keeps ids nobody watches from piling up in the map.
  if (it->second.empty()) watchers_.erase(it);
}

WatchIndex::Change WatchIndex::set(ConnId watcher, std::vector<PeerKey> ids) {
  Change change;
  std::vector<PeerKey>& old = lists_[watcher];
  // With old {1,2} and ids {2,3}, added is {3} and removed is {1}; 2 keeps its link untouched.
  // Both differences must be taken before old is overwritten.
  std::set_difference(ids.begin(), ids.end(), old.begin(), old.end(), std::back_inserter(change.added), peer_key_less);
  std::set_difference(old.begin(), old.end(), ids.begin(), ids.end(), std::back_inserter(change.removed), peer_key_less);
  for (const PeerKey& id : change.added) link(watcher, id);
  for (const PeerKey& id : change.removed) unlink(watcher, id);
  old = std::move(ids);
  return change;
}

bool WatchIndex::add(ConnId watcher, const PeerKey& id) {
  std::vector<PeerKey>& list = lists_[watcher];
  auto pos = std::lower_bound(list.begin(), list.end(), id, peer_key_less);
  if (pos != list.end() && *pos == id) return false;
  list.insert(pos, id);
  link(watcher, id);
  return true;
}

bool WatchIndex::remove(ConnId watcher, const PeerKey& id) {
  auto it = lists_.find(watcher);
  if (it == lists_.end()) return false;
  auto pos = std::lower_bound(it->second.begin(), it->second.end(), id, peer_key_less);
  if (pos == it->second.end() || !(*pos == id)) return false;
  it->second.erase(pos);
  unlink(watcher, id);
  if (it->second.empty()) lists_.erase(it);
  return true;
}

std::vector<PeerKey> WatchIndex::clear(ConnId watcher) {
  auto it = lists_.find(watcher);
  if (it == lists_.end()) return {};
  // Moved out first, since the erase destroys the entry.
  std::vector<PeerKey> ids = std::move(it->second);
  lists_.erase(it);
  for (const PeerKey& id : ids) unlink(watcher, id);
  return ids;
}

bool WatchIndex::watches(ConnId watcher, const PeerKey& id) const {
  auto it = lists_.find(watcher);
  return it != lists_.end() && std::binary_search(it->second.begin(), it->second.end(), id, peer_key_less);
}

const std::vector<PeerKey>& WatchIndex::list(ConnId watcher) const {
  auto it = lists_.find(watcher);
  return it == lists_.end() ? kNoIds : it->second;
}

// The reference dangles once the id's last watcher is unlinked.
const std::vector<ConnId>& WatchIndex::watchers_of(const PeerKey& id) const {
  auto it = watchers_.find(id);
  return it == watchers_.end() ? kNoWatchers : it->second;
}

// An id in both lists comes out once: {1,3} and {3,5} give {1,3,5}.
std::vector<PeerKey> merge_ids(const std::vector<PeerKey>& a, const std::vector<PeerKey>& b) {
  std::vector<PeerKey> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), peer_key_less);
  return out;
}

}  // namespace quorvane::discovery
