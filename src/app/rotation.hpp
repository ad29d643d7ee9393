// Rotating the identity to new credentials, with a notice signed by the old key.
#pragma once

#include "command/registry.hpp"

namespace quorvane::identity {

// rotate_identity: proves the current password, derives the new identity, signs its
// verifying key with the old signing key, moves the data encrypted at rest to the new
// identity, keeps the old X25519 key pair sealed for it (so that messages sealed to the
// old id still open) and writes its username and verifier, all or nothing; then
// installs it.
CommandResult rotate_identity(const CommandArgs& args, AppState& state);

}  // namespace quorvane::identity
