/*
 * Serves peer keys from one process-wide cache, deriving a key only on a miss. A list keeps the
 * entries in order of use and a map finds them by their public values; the two must change
 * together, under the mutex. A match on public values is not enough: the own secret is compared
 * too before a key is handed out.
 */
#include "crypto/peer_keys.hpp"

#include <sodium.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto/sealing.hpp"

namespace quorvane::crypto {
namespace {

struct Entry {
  std::string lookup;  // remote public key, own peer id, remote peer id: public values only
  Key own_secret{};    // the secret the key was derived from, compared on every use
  Key key{};
};

class PeerKeyCache {
 public:
  ~PeerKeyCache() { clear(); }

  Result<Key> get(const Key& own_secret, const Key& remote_public, std::string_view own_peer_id,
                  std::string_view remote_peer_id) {
    std::string lookup(reinterpret_cast<const char*>(remote_public.data()), remote_public.size());
    // The zero byte separates the ids: without it "a" with "bc" and "ab" with "c" would give one
    // lookup. The key in front has a fixed length and needs no separator.
    lookup.append(own_peer_id).push_back('\0');
    lookup.append(remote_peer_id);

    std::lock_guard lock(mutex_);
    if (auto found = index_.find(lookup); found != index_.end()) {
      Entry& entry = *found->second;
      if (sodium_memcmp(entry.own_secret.data(), own_secret.data(), own_secret.size()) == 0) {
        // Splicing relinks the node without copying it, so the iterator and the view held by the
        // index stay valid.
        entries_.splice(entries_.begin(), entries_, found->second);
        return entry.key;
      }
      erase(found->second);  // kept for another identity's secret
    }

    auto shared = x25519(own_secret, remote_public);
    if (!shared) return shared.failure("key agreement failed: ");
    ScopedWipe wipe_shared(*shared);
    const Key key = derive_key(*shared, own_peer_id, remote_peer_id);

    if (entries_.size() >= kPeerKeyCapacity) erase(std::prev(entries_.end()));
    entries_.push_front(Entry{std::move(lookup), own_secret, key});
    // The view must be taken from the string in its list node, as `lookup` has been moved from.
    index_.emplace(entries_.front().lookup, entries_.begin());
    return key;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    while (!entries_.empty()) erase(entries_.begin());
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  // Callers hold the mutex. The index entry goes before the list node because its view points into
  // that node's string.
  void erase(std::list<Entry>::iterator it) {
    wipe(it->own_secret);
    wipe(it->key);
    index_.erase(it->lookup);
    entries_.erase(it);
  }

  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into entries_
};

PeerKeyCache& cache() {
  static PeerKeyCache instance;
  return instance;
}

}  // namespace

Result<Key> peer_key(const Key& own_secret, const Key& remote_public, std::string_view own_peer_id,
                     std::string_view remote_peer_id) {
  return cache().get(own_secret, remote_public, own_peer_id, remote_peer_id);
}

void forget_peer_keys() { cache().clear(); }

std::size_t kept_peer_keys() { return cache().size(); }

}  // namespace quorvane::crypto
