/*
 * Opens each stored contact record and group key with the old identity's key, seals it again for
 * the new identity and writes it back row by row. Contacts go first, then group keys, over the
 * same connection. Values that do not open are skipped, while a failed read, contact seal or write
 * stops the run with earlier rows already rewritten, which is why the caller's transaction
 * matters.
 */
#include "app/reencrypt.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "crypto/contact_data.hpp"
#include "crypto/sealing.hpp"
#include "db/sealed_records.hpp"

namespace quorvane::identity {

namespace {

Result<int> reencrypt_contacts(sqlite3* conn, const Identity& from, const Identity& to) {
  auto rows = db::read_sealed_contacts(conn);
  if (!rows) return rows.failure("read contacts failed: ");
  int moved = 0;
  for (const db::SealedContact& row : *rows) {
    auto record = crypto::decrypt_contact_data(from.seed(), row.sealed);
    if (!record) continue;  // not readable under the current identity either
    auto sealed = crypto::encrypt_contact_data(to.seed(), *record);
    // Wiped before the seal result is checked, so the plaintext is cleared on the failure return
    // as well.
    crypto::wipe({reinterpret_cast<std::uint8_t*>(record->data()), record->size()});
    if (!sealed) return sealed.failure("seal contact failed: ");
    if (Status s = db::replace_contact_seal(conn, row.peer_id, *sealed); !s) return s.failure("update contact failed: ");
    // Counts rewritten rows only: five rows with two unreadable give 3.
    ++moved;
  }
  return moved;
}

Result<int> reencrypt_group_keys(sqlite3* conn, const Identity& from, const Identity& to) {
  auto rows = db::read_group_keys(conn);
  if (!rows) return rows.failure("read group keys failed: ");
  crypto::Key old_key = crypto::at_rest_key(from.x25519_secret());
  crypto::Key new_key = crypto::at_rest_key(to.x25519_secret());
  // Tied to the scope, so the early return on a failed update wipes both keys too.
  crypto::ScopedWipe wipe_old(old_key);
  crypto::ScopedWipe wipe_new(new_key);
  int moved = 0;
  for (const db::GroupKeyRow& row : *rows) {
    // A plain key of 64 hex digits passes this step as 32 bytes; the decryption below is what
    // turns it away.
    auto sealed = from_hex(row.symmetric_key);
    if (!sealed) continue;  // not a value sealed at rest
    auto group_key = crypto::decrypt_with_key(old_key, *sealed);
    // A legacy plain key (64 hex digits) or a value sealed by some earlier identity.
    if (!group_key) continue;
    crypto::ScopedWipe wipe_group_key(*group_key);
    const std::string resealed = to_hex(crypto::encrypt_with_key(new_key, *group_key));
    if (Status s = db::replace_group_key(conn, row.group_id, resealed); !s) return s.failure("update group key failed: ");
    ++moved;
  }
  return moved;
}

}  // namespace

Result<ReencryptedCounts> reencrypt_stored_secrets(sqlite3* conn, const Identity& from, const Identity& to) {
  auto contacts = reencrypt_contacts(conn, from, to);
  if (!contacts) return contacts.failure();
  auto group_keys = reencrypt_group_keys(conn, from, to);
  if (!group_keys) return group_keys.failure();
  return ReencryptedCounts{*contacts, *group_keys};
}

}  // namespace quorvane::identity
