// The own X25519 key pair a sealed text between two peers is opened with: the unlocked
// identity's, or that of a former identity of this installation named by its peer id
// (kept since a rotation, see former_identities.hpp). Former secrets never leave the core.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "command/state.hpp"
#include "crypto/primitives.hpp"
#include "db/database.hpp"
#include "identity/identity.hpp"

namespace quorvane::crypto {

class LocalKeyPairs {
 public:
  // Takes the database lock (only when `former_ids_wanted`) and then the identity lock,
  // in the order of every command that needs both, and holds them for its lifetime.
  LocalKeyPairs(AppState& state, bool former_ids_wanted);
  ~LocalKeyPairs();
  LocalKeyPairs(const LocalKeyPairs&) = delete;
  LocalKeyPairs& operator=(const LocalKeyPairs&) = delete;

  struct Own {
    const Key* secret;
    std::string_view peer_id;
  };
  // The key pair of `local_peer_id` (either case), or of the unlocked identity when it is
  // absent or names that identity. Fails with the identity lock's text, "No identity
  // loaded", "database lock failed: {error}", or the errors of former_x25519_secret.
  // A former secret is read once and kept (wiped with this object).
  Result<Own> own(const std::optional<std::string>& local_peer_id);

 private:
  std::optional<Result<DbState::Lock>> database_;
  Result<IdentityState::Lock> identity_;
  const identity::Identity* self_ = nullptr;
  std::string self_peer_id_;
  std::map<std::string, Result<Key>> former_;
};

}  // namespace quorvane::crypto
