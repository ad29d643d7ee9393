#include "app/local_key_pairs.hpp"

#include "app/former_identities.hpp"
#include "base/hex.hpp"

namespace quorvane::crypto {
namespace {

// The database is taken only for former identities, so the commands still open what was
// sealed to the identity of today where no database is managed.
std::optional<Result<DbState::Lock>> lock_database(AppState& state, bool wanted) {
  if (!wanted) return std::nullopt;
  if (!state.db) return Result<DbState::Lock>(fail("no database"));
  return state.db->lock();
}

}  // namespace

LocalKeyPairs::LocalKeyPairs(AppState& state, bool former_ids_wanted)
    : database_(lock_database(state, former_ids_wanted)), identity_(state.identity->lock()) {
  if (!identity_) return;
  if (const auto& unlocked = **identity_) {
    self_ = &*unlocked;
    self_peer_id_ = self_->peer_id();
  }
}

LocalKeyPairs::~LocalKeyPairs() {
  for (auto& [id, secret] : former_) {
    if (secret) wipe(*secret);
  }
}

Result<LocalKeyPairs::Own> LocalKeyPairs::own(const std::optional<std::string>& local_peer_id) {
  if (!identity_) return identity_.failure();
  if (self_ == nullptr) return fail("No identity loaded");
  if (!local_peer_id) return Own{&self_->x25519_secret(), self_peer_id_};
  const std::string id = lower_case(*local_peer_id);
  if (id == self_peer_id_) return Own{&self_->x25519_secret(), self_peer_id_};
  if (!database_) return fail("database lock failed: not taken");  // constructed without former ids wanted
  if (!*database_) return database_->failure("database lock failed: ");

  auto [kept, inserted] = former_.try_emplace(id, fail(""));
  if (inserted) kept->second = identity::former_x25519_secret((*database_).value()->connection(), *self_, id);
  if (!kept->second) return kept->second.failure();
  return Own{&kept->second.value(), kept->first};
}

}  // namespace quorvane::crypto
