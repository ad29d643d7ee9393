// The two pieces of managed state every native command works on. The registry only
// hands them to handlers: it needs neither the database nor the identity type in full,
// so the subsystems that define them can register commands without a cycle.
#pragma once

#include <memory>
#include <optional>

#include "base/guarded.hpp"

namespace quorvane {

namespace db {
class Database;
}
namespace identity {
class Identity;
}

// The unlocked identity, or nothing while locked. Replacing or clearing it wipes the
// secrets of the old one.
using IdentityState = Guarded<std::optional<identity::Identity>>;
// The single database connection behind a lock that poisons on faults.
using DbState = Guarded<db::Database>;

// Each piece is managed once registered; a command that uses a piece that is not is
// refused by the registry. Owners of an AppState include both full types.
struct AppState {
  std::unique_ptr<IdentityState> identity;  // registered at start
  std::unique_ptr<DbState> db;              // registered by the setup step
};

}  // namespace quorvane
