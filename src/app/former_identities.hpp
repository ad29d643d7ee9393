// The X25519 key pairs of the identities this installation rotated away from, kept so
// that what was sealed between a former identity and its peers stays readable under
// the identity of today. Only the core ever opens the secrets.
//
// The list is the app setting "former_identities_v1": a JSON array, oldest first, of
// {"peerId", "x25519Public", "sealedSecret"}; the peer id and public key in clear (the
// front end reads them to know which ids were its own), the secret as a hexadecimal
// box under a key derived from the current identity's at-rest key with a label of its
// own, so that decrypt_at_rest cannot open it and hand it out.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "base/result.hpp"
#include "crypto/primitives.hpp"
#include "identity/identity.hpp"

namespace quorvane::identity {

inline constexpr std::string_view kFormerIdentitiesSetting = "former_identities_v1";

// Part of rotating from `from` to `to`, inside the rotation's transaction: every kept
// secret is re-sealed for `to` and `from` itself is added at the end. Entries `from`
// cannot open are kept as they are (they were unreadable before); an entry of `to`'s
// own id is dropped. The first database error ends it with "{step} failed: {error}".
Status keep_former_identity(sqlite3* conn, const Identity& from, const Identity& to);

// The X25519 secret of the former identity with this peer id (either case), opened
// under `current`. The caller wipes it. Fails with "unknown local peer id: {id}" when
// no such identity is kept, or with the opening error prefixed by
// "former identity unreadable: ".
Result<crypto::Key> former_x25519_secret(sqlite3* conn, const Identity& current, std::string_view peer_id);

}  // namespace quorvane::identity
