/*
 * Moves contact seals, group keys and app settings between their tables and plain C++ values,
 * without sealing or unsealing anything. Each function runs one statement on the caller's
 * connection, and the readers copy what they find, so results outlive the statement. None opens a
 * transaction: a caller that reads the rows and rewrites them one by one needs its own to keep the
 * change whole.
 */
#include "db/sealed_records.hpp"

#include "db/query.hpp"
#include "db/sqlite.hpp"

namespace quorvane::db {

Result<std::vector<SealedContact>> read_sealed_contacts(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, "SELECT peer_id, encrypted_data FROM contacts WHERE is_encrypted != 0");
  if (!stmt) return stmt.failure();
  std::vector<SealedContact> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.failure();
    // The rows are handed out only once the statement has finished; a failure half-way drops those
    // gathered so far.
    if (!*row) return rows;
    const auto sealed = stmt->column_blob(1);
    rows.push_back({stmt->column_text(0), std::vector<std::uint8_t>(sealed.begin(), sealed.end())});
  }
}

Status replace_contact_seal(sqlite3* conn, const std::string& peer_id, const std::vector<std::uint8_t>& sealed) {
  // An UPDATE, so it adds no contact, and is_encrypted stays as it was.
  auto written = run_write(conn, "UPDATE contacts SET encrypted_data = ?2 WHERE peer_id = ?1", "", peer_id, Blob{sealed});
  if (!written) return written.failure();
  return Status::success();
}

Result<std::vector<GroupKeyRow>> read_group_keys(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, "SELECT group_id, symmetric_key FROM group_keys");
  if (!stmt) return stmt.failure();
  std::vector<GroupKeyRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.failure();
    if (!*row) return rows;
    rows.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
}

Status replace_group_key(sqlite3* conn, const std::string& group_id, const std::string& stored) {
  auto written = run_write(conn, "UPDATE group_keys SET symmetric_key = ?2 WHERE group_id = ?1", "", group_id, stored);
  if (!written) return written.failure();
  return Status::success();
}

Result<std::optional<std::string>> read_app_setting(sqlite3* conn, std::string_view key) {
  auto stmt = Statement::prepare(conn, "SELECT value FROM app_settings WHERE key = ?1");
  if (!stmt) return stmt.failure();
  if (Status bound = stmt->bind(1, key); !bound) return bound.failure();
  auto has_row = stmt->step();
  if (!has_row) return has_row.failure();
  // An absent key gives an empty optional, while a key stored with empty text gives an optional
  // holding "".
  if (!has_row.value()) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

Status write_app_setting(sqlite3* conn, std::string_view key, std::string_view value) {
  auto written = run_write(conn, "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", "", key, value);
  if (!written) return written.failure();
  return Status::success();
}

}  // namespace quorvane::db
