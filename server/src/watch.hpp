// Interest-based presence: which peer ids each watcher cares about, and who
// watches a given id. A watcher is a local connection (its whole list, from
// its `watch` message) or a device of another node (the ids of this node's
// peers it watches, from watch notices). Pure data, no I/O.
#pragma once

#include "protocol.hpp"
#include "rate_limiter.hpp"
#include "types.hpp"

#include <deque>
#include <unordered_map>
#include <vector>

namespace quorvane::discovery {

inline constexpr std::size_t kWatchUpdatesPerWindow = 10;
inline constexpr auto kWatchWindow = std::chrono::seconds(10);

// At most kWatchUpdatesPerWindow updates in any kWatchWindow.
class WatchRate {
 public:
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

class WatchIndex {
 public:
  struct Change {
    std::vector<PeerKey> added;
    std::vector<PeerKey> removed;
  };
  // Replaces the watcher's list (ids sorted and without repeats).
  Change set(ConnId watcher, std::vector<PeerKey> ids);
  bool add(ConnId watcher, const PeerKey& id);
  bool remove(ConnId watcher, const PeerKey& id);
  // Forgets the watcher; returns the ids it watched.
  std::vector<PeerKey> clear(ConnId watcher);

  bool watches(ConnId watcher, const PeerKey& id) const;
  const std::vector<PeerKey>& list(ConnId watcher) const;
  const std::vector<ConnId>& watchers_of(const PeerKey& id) const;
  std::size_t watcher_count() const { return lists_.size(); }

 private:
  void link(ConnId watcher, const PeerKey& id);
  void unlink(ConnId watcher, const PeerKey& id);

  std::unordered_map<ConnId, std::vector<PeerKey>> lists_;  // sorted
  std::unordered_map<PeerKey, std::vector<ConnId>, PeerKeyHash> watchers_;
};

// Merges two sorted lists of ids without repeats.
std::vector<PeerKey> merge_ids(const std::vector<PeerKey>& a, const std::vector<PeerKey>& b);

}  // namespace quorvane::discovery
