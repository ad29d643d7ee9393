// Keys shared with peers, kept in memory once derived: sealing for a peer otherwise pays
// for an X25519 agreement and an HKDF derivation on every text. The keys are those of the
// unlocked identity; forget_peer_keys() wipes them all and is called whenever that
// identity is replaced, locked away, reset or rotated.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "crypto/primitives.hpp"

namespace quorvane::crypto {

// At most this many peer keys are kept; the least recently used one goes first.
inline constexpr std::size_t kPeerKeyCapacity = 1024;

// The key shared with the peer (see derive_key), from the cache or derived and kept. A
// kept key is used only for the same own secret, remote key and pair of peer ids. A
// low-order peer key fails with "key agreement failed: public key has low order".
Result<Key> peer_key(const Key& own_secret, const Key& remote_public, std::string_view own_peer_id,
                     std::string_view remote_peer_id);

// Wipes every kept key (and the copies of the own secret they were checked against).
void forget_peer_keys();

// How many keys are kept now.
std::size_t kept_peer_keys();

}  // namespace quorvane::crypto
