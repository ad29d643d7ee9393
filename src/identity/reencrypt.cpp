/*
 * Moves the secrets stored in the database from the keys of one identity to those of another.
 * Encrypted contacts and group keys are each read in full, opened with the old key, sealed with
 * the new one and written back row by row. A value that the old identity cannot open stays as it
 * is and is not counted, while a database or contact sealing error ends the run. The conversion
 * opens no transaction itself, so a caller that needs all or nothing must hold a WriteTransaction
 * around it.
 */
#include "identity/reencrypt.hpp"

#include <string>
#include <utility>
#include <vector>

#include "crypto/contact_data.hpp"
#include "crypto/hex.hpp"
#include "crypto/sealing.hpp"
#include "db/sqlite.hpp"

namespace quorvane::identity {

namespace {

using db::Statement;

struct StoredValue {
  std::string id;
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> blob_column(const Statement& stmt, int index) {
  // The pointer is fetched before the size, the order SQLite recommends. It is null for NULL and
  // for a zero-length blob, and both become an empty vector.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.raw(), index));
  const int size = sqlite3_column_bytes(stmt.raw(), index);
  return data == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(data, data + size);
}

// All rows are collected before the first update, so the table is not changed while this query is
// still stepping through it.
Result<std::vector<StoredValue>> read_encrypted_contacts(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, "SELECT peer_id, encrypted_data FROM contacts WHERE is_encrypted != 0");
  if (!stmt) return stmt.failure("read contacts failed: ");
  std::vector<StoredValue> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.failure("read contacts failed: ");
    if (!*row) break;
    rows.push_back({stmt->column_text(0), blob_column(*stmt, 1)});
  }
  return rows;
}

Result<std::vector<StoredValue>> read_group_keys(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, "SELECT group_id, symmetric_key FROM group_keys");
  if (!stmt) return stmt.failure("read group keys failed: ");
  std::vector<StoredValue> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.failure("read group keys failed: ");
    if (!*row) break;
    const std::string text = stmt->column_text(1);
    // The column holds hexadecimal text; its characters are kept as bytes here and decoded only in
    // reencrypt_group_keys.
    rows.push_back({stmt->column_text(0), std::vector<std::uint8_t>(text.begin(), text.end())});
  }
  return rows;
}

Status update_contact(sqlite3* conn, const std::string& peer_id, const std::vector<std::uint8_t>& sealed) {
  // The parameters are numbered, so the bind index follows the number and not the position in the
  // text: 1 is the peer id although ?2 comes first.
  auto stmt = Statement::prepare(conn, "UPDATE contacts SET encrypted_data = ?2 WHERE peer_id = ?1");
  if (!stmt) return stmt.failure("update contact failed: ");
  if (Status s = stmt->bind(1, peer_id); !s) return s.failure("update contact failed: ");
  if (Status s = stmt->bind_blob(2, sealed.data(), sealed.size()); !s) return s.failure("update contact failed: ");
  if (Status s = stmt->run(); !s) return s.failure("update contact failed: ");
  return Status::success();
}

Status update_group_key(sqlite3* conn, const std::string& group_id, const std::string& stored) {
  auto stmt = Statement::prepare(conn, "UPDATE group_keys SET symmetric_key = ?2 WHERE group_id = ?1");
  if (!stmt) return stmt.failure("update group key failed: ");
  if (Status s = stmt->bind(1, group_id); !s) return s.failure("update group key failed: ");
  if (Status s = stmt->bind(2, stored); !s) return s.failure("update group key failed: ");
  if (Status s = stmt->run(); !s) return s.failure("update group key failed: ");
  return Status::success();
}

Result<int> reencrypt_contacts(sqlite3* conn, const Identity& from, const Identity& to) {
  auto rows = read_encrypted_contacts(conn);
  if (!rows) return rows.failure();
  int moved = 0;
  for (const StoredValue& row : *rows) {
    auto record = crypto::decrypt_contact_data(from.seed(), row.bytes);
    if (!record) continue;  // not readable under the current identity either
    auto sealed = crypto::encrypt_contact_data(to.seed(), *record);
    // The plaintext is wiped before the sealing result is checked, so the error return below does
    // not leave it behind.
    crypto::wipe({reinterpret_cast<std::uint8_t*>(record->data()), record->size()});
    if (!sealed) return sealed.failure("seal contact failed: ");
    if (Status s = update_contact(conn, row.id, *sealed); !s) return s.failure();
    ++moved;
  }
  return moved;
}

Result<int> reencrypt_group_keys(sqlite3* conn, const Identity& from, const Identity& to) {
  auto rows = read_group_keys(conn);
  if (!rows) return rows.failure();
  // Group keys are sealed under a key derived from the X25519 secret, unlike contacts, which use
  // the seed.
  crypto::Key old_key = crypto::at_rest_key(from.x25519_secret());
  crypto::Key new_key = crypto::at_rest_key(to.x25519_secret());
  // The guards are declared after the keys and so are destroyed before them, on the early returns
  // in the loop as well.
  crypto::ScopedWipe wipe_old(old_key);
  crypto::ScopedWipe wipe_new(new_key);
  int moved = 0;
  for (const StoredValue& row : *rows) {
    const std::string_view stored(reinterpret_cast<const char*>(row.bytes.data()), row.bytes.size());
    auto sealed = crypto::from_hex(stored);
    if (!sealed) continue;  // not a value sealed at rest
    // A plain key of 64 hex digits also passes the hex check, as 32 bytes, so only the failed
    // decryption tells it apart.
    auto group_key = crypto::decrypt_with_key(old_key, *sealed);
    // A legacy plain key (64 hex digits) or a value sealed by some earlier identity.
    if (!group_key) continue;
    crypto::ScopedWipe wipe_group_key(*group_key);
    const std::string resealed = crypto::to_hex(crypto::encrypt_with_key(new_key, *group_key));
    if (Status s = update_group_key(conn, row.id, resealed); !s) return s.failure();
    ++moved;
  }
  return moved;
}

}  // namespace

// Contacts are already rewritten when the group keys start, so a failure there leaves both kinds
// of key in use unless the surrounding transaction is rolled back.
Result<ReencryptedCounts> reencrypt_stored_secrets(sqlite3* conn, const Identity& from, const Identity& to) {
  auto contacts = reencrypt_contacts(conn, from, to);
  if (!contacts) return contacts.failure();
  auto group_keys = reencrypt_group_keys(conn, from, to);
  if (!group_keys) return group_keys.failure();
  return ReencryptedCounts{*contacts, *group_keys};
}

// Leaving the scope without a successful commit undoes the work; after a commit, open_ is false
// and this does nothing.
WriteTransaction::~WriteTransaction() { rollback(); }

Status WriteTransaction::begin() {
  // IMMEDIATE takes the write lock now rather than failing half-way through.
  if (Status s = db::exec(conn_, "BEGIN IMMEDIATE"); !s) return s.failure("begin transaction failed: ");
  open_ = true;
  return Status::success();
}

Status WriteTransaction::commit() {
  // A failed COMMIT leaves open_ set, so the destructor still rolls back.
  if (Status s = db::exec(conn_, "COMMIT"); !s) return s.failure("commit failed: ");
  open_ = false;
  return Status::success();
}

void WriteTransaction::rollback() {
  if (!open_) return;
  (void)db::exec(conn_, "ROLLBACK");
  open_ = false;
}

}  // namespace quorvane::identity
