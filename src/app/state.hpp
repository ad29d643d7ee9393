// The two pieces of managed state every native command works on.
#pragma once

#include <memory>
#include <optional>

#include "app/guarded.hpp"
#include "db/database.hpp"
#include "identity/identity.hpp"

namespace quorvane {

// The unlocked identity, or nothing while locked. Replacing or clearing it wipes the
// secrets of the old one.
using IdentityState = Guarded<std::optional<identity::Identity>>;
using db::DbState;

struct AppState {
  IdentityState identity;
  // Registered by the setup step, before the first command is handled.
  std::unique_ptr<DbState> db;
};

}  // namespace quorvane
