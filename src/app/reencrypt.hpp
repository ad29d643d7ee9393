// Moving what is encrypted at rest in the database from one identity to another, so
// that rotating the identity keeps the contact list and the group keys readable.
#pragma once

#include <sqlite3.h>

#include "base/result.hpp"
#include "identity/identity.hpp"

namespace quorvane::identity {

struct ReencryptedCounts {
  int contacts = 0;
  int group_keys = 0;
};

// Re-seals every encrypted contact record (contact key of the seed) and every group key
// stored at rest (at-rest key of the X25519 secret) from `from` to `to`. Group keys still
// in the legacy plain 64-hex form are left as they are, and so are values `from` cannot
// open: they were unreadable before and stay so. The caller runs this inside a
// transaction; the first database error ends it with "{step} failed: {error}".
Result<ReencryptedCounts> reencrypt_stored_secrets(sqlite3* conn, const Identity& from, const Identity& to);

}  // namespace quorvane::identity
