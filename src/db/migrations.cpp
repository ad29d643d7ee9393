/*
 * Brings a SQLite file's schema from the version stored in its user_version up to the newest table
 * entry, one committed step at a time. run_migrations reads that version, walks the table in order
 * and gives each newer entry to apply_batch, or to the entry's own procedure when it has one. Both
 * routes change the schema and write the new version in a single transaction, so a failure leaves
 * the file at the last completed step and the next run resumes there. Progress is therefore kept
 * in the file itself, not in a separate table.
 */
#include "db/migrations.hpp"

#include <string>

#include "base/log.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "db/transaction.hpp"

namespace quorvane::db {
namespace {

// Entries must stay in ascending order, because run_migrations applies them as they stand without
// sorting. Versions 2 and 6 have no entry; gaps are harmless since versions are only compared, not
// used as indexes. The last version has to match kCurrentSchemaVersion, which the up-to-date log
// line prints. Later batches build on the exact result of earlier ones: version 7 copies with
// SELECT *, which matches columns by position, so its new table lists the six columns of version 1
// followed by encrypted and message_type, in the order versions 3 and 5 added them.
constexpr Migration kMigrations[] = {
    {1, "create_messages_table",
     "CREATE TABLE IF NOT EXISTS messages ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', "
     "sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', "
     "timestamp INTEGER NOT NULL DEFAULT 0 );"
     "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);"},
    {3, "add_encrypted_column", "ALTER TABLE messages ADD COLUMN encrypted INTEGER NOT NULL DEFAULT 0;"},
    {4, "create_known_keys_table",
     "CREATE TABLE IF NOT EXISTS known_keys ( peer_id TEXT PRIMARY KEY, x25519_public TEXT NOT NULL, "
     "first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL );"},
    {5, "add_message_type_column", "ALTER TABLE messages ADD COLUMN message_type TEXT NOT NULL DEFAULT 'text';"},
    {7, "recreate_messages_for_crr",
     "CREATE TABLE IF NOT EXISTS messages_new ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', "
     "sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', "
     "timestamp INTEGER NOT NULL DEFAULT 0, encrypted INTEGER NOT NULL DEFAULT 0, "
     "message_type TEXT NOT NULL DEFAULT 'text' );"
     "INSERT OR IGNORE INTO messages_new SELECT * FROM messages;"
     "DROP TABLE messages;"
     "ALTER TABLE messages_new RENAME TO messages;"
     "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);"},
    {8, "add_reply_to_column", "ALTER TABLE messages ADD COLUMN reply_to TEXT NOT NULL DEFAULT '';"},
    {9, "create_deleted_messages_table", "CREATE TABLE IF NOT EXISTS deleted_messages ( id TEXT NOT NULL PRIMARY KEY );"},
    {10, "create_groups_tables",
     "CREATE TABLE IF NOT EXISTS groups ( id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL DEFAULT 0 );"
     "CREATE TABLE IF NOT EXISTS group_members ( group_id TEXT NOT NULL DEFAULT '', peer_id TEXT NOT NULL DEFAULT '', "
     "PRIMARY KEY (group_id, peer_id) );"},
    {11, "create_group_keys_table",
     "CREATE TABLE IF NOT EXISTS group_keys ( group_id TEXT NOT NULL PRIMARY KEY, symmetric_key TEXT NOT NULL DEFAULT '' );"},
    {12, "create_reactions_and_edited_columns",
     "CREATE TABLE IF NOT EXISTS message_reactions ( message_id TEXT NOT NULL DEFAULT '', peer_id TEXT NOT NULL DEFAULT '', "
     "emoji TEXT NOT NULL DEFAULT '', PRIMARY KEY (message_id, peer_id, emoji) );"
     "ALTER TABLE messages ADD COLUMN edited INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE messages ADD COLUMN edited_at INTEGER NOT NULL DEFAULT 0;"},
    {13, "create_contacts_table",
     "CREATE TABLE IF NOT EXISTS contacts ( peer_id TEXT NOT NULL PRIMARY KEY, display_name TEXT NOT NULL DEFAULT '', "
     "added_at INTEGER NOT NULL DEFAULT 0 );"},
    {14, "create_cr_sync_state_table",
     "CREATE TABLE IF NOT EXISTS cr_sync_state ( peer_id TEXT NOT NULL PRIMARY KEY, site_id TEXT NOT NULL DEFAULT '', "
     "last_seen_version INTEGER NOT NULL DEFAULT 0 );"},
    {15, "add_contact_status_direction",
     "ALTER TABLE contacts ADD COLUMN status TEXT NOT NULL DEFAULT 'accepted';"
     "ALTER TABLE contacts ADD COLUMN direction TEXT NOT NULL DEFAULT 'outgoing';"},
    {16, "add_deleted_at_column",
     "ALTER TABLE deleted_messages ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0;"
     "UPDATE deleted_messages SET deleted_at = strftime('%s', 'now') WHERE deleted_at = 0;"},
    {17, "add_delivered_column", "", migrate_v17_delivered},
    {18, "add_group_creator_column", "ALTER TABLE groups ADD COLUMN creator_peer_id TEXT NOT NULL DEFAULT '';"},
    {19, "add_known_keys_display_name", "ALTER TABLE known_keys ADD COLUMN display_name TEXT NOT NULL DEFAULT '';"},
    {20, "add_expires_at_column", "ALTER TABLE messages ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;"},
    {21, "create_fts5_table",
     "CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5( message_id UNINDEXED, plaintext_body, sender_name, "
     "timestamp UNINDEXED );"},
    {22, "create_crash_reports_and_settings",
     "CREATE TABLE IF NOT EXISTS crash_reports ( id TEXT NOT NULL PRIMARY KEY, timestamp INTEGER NOT NULL DEFAULT 0, "
     "error TEXT NOT NULL DEFAULT '', stack TEXT NOT NULL DEFAULT '', app_version TEXT NOT NULL DEFAULT '', "
     "os TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '' );"
     "CREATE TABLE IF NOT EXISTS app_settings ( key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL DEFAULT '' );"},
    {23, "add_encrypted_contact_storage",
     "ALTER TABLE contacts ADD COLUMN encrypted_data BLOB NOT NULL DEFAULT '';"
     "ALTER TABLE contacts ADD COLUMN is_encrypted INTEGER NOT NULL DEFAULT 0;"},
    // The searchable text moves into an ordinary table indexed by message id, and the
    // full-text index reads it by rowid: replacing or removing one message's entry is an
    // index lookup instead of a scan of the whole index. Every entry keeps its rowid, so
    // the rebuilt index holds exactly the entries it held before; triggers keep the two in
    // step from then on. Deleted message rows take their text and reactions with them.
    {24, "index_message_text_by_rowid",
     "CREATE TABLE message_search_text ( id INTEGER PRIMARY KEY, message_id TEXT, plaintext_body TEXT, "
     "sender_name TEXT, timestamp INTEGER );"
     "INSERT INTO message_search_text (id, message_id, plaintext_body, sender_name, timestamp) "
     "SELECT rowid, message_id, plaintext_body, sender_name, timestamp FROM message_fts;"
     "CREATE INDEX idx_message_search_text_message_id ON message_search_text (message_id);"
     "DROP TABLE message_fts;"
     "CREATE VIRTUAL TABLE message_fts USING fts5( message_id UNINDEXED, plaintext_body, sender_name, "
     "timestamp UNINDEXED, content='message_search_text', content_rowid='id' );"
     "INSERT INTO message_fts (message_fts) VALUES ('rebuild');"
     "CREATE TRIGGER message_search_text_ai AFTER INSERT ON message_search_text BEGIN "
     "INSERT INTO message_fts (rowid, message_id, plaintext_body, sender_name, timestamp) "
     "VALUES (new.id, new.message_id, new.plaintext_body, new.sender_name, new.timestamp); END;"
     "CREATE TRIGGER message_search_text_ad AFTER DELETE ON message_search_text BEGIN "
     "INSERT INTO message_fts (message_fts, rowid, message_id, plaintext_body, sender_name, timestamp) "
     "VALUES ('delete', old.id, old.message_id, old.plaintext_body, old.sender_name, old.timestamp); END;"
     "CREATE TRIGGER message_search_text_au AFTER UPDATE ON message_search_text BEGIN "
     "INSERT INTO message_fts (message_fts, rowid, message_id, plaintext_body, sender_name, timestamp) "
     "VALUES ('delete', old.id, old.message_id, old.plaintext_body, old.sender_name, old.timestamp); "
     "INSERT INTO message_fts (rowid, message_id, plaintext_body, sender_name, timestamp) "
     "VALUES (new.id, new.message_id, new.plaintext_body, new.sender_name, new.timestamp); END;"
     // However a message row goes (a local delete, a deletion merged from a peer, the
     // sweep of tombstoned ids after a merge), its searchable text and reactions go too.
     "CREATE TRIGGER messages_remove_leftovers AFTER DELETE ON messages BEGIN "
     "DELETE FROM message_search_text WHERE message_id = old.id; "
     "DELETE FROM message_reactions WHERE message_id = old.id; END;"},
    // File transfers that outlive a restart: the receive resumes from its partial file,
    // the send answers the resume from the path it kept.
    {25, "create_transfers_table",
     "CREATE TABLE IF NOT EXISTS transfers ( id TEXT NOT NULL PRIMARY KEY, peer_id TEXT NOT NULL DEFAULT '', "
     "direction TEXT NOT NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0, "
     "sha256 TEXT NOT NULL DEFAULT '', fingerprint TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '', "
     "slices_held INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL DEFAULT 0 );"},
};

// Ends in a space so that the step's text can follow directly: version 12 with "failed: " gives
// "migration v12 failed: " ahead of SQLite's own message.
std::string prefix(std::uint32_t version) { return "migration v" + std::to_string(version) + " "; }

// Runs one SQL batch and records its version as a unit. SQLite's schema changes are transactional,
// so when a later statement of the batch fails, the tables and columns made by the earlier ones
// disappear with the rollback on the early return. The batch must not contain its own BEGIN or
// COMMIT, which would clash with the transaction opened here.
Status apply_batch(sqlite3* conn, const Migration& m) {
  const std::string p = prefix(m.version);
  Transaction tx(conn);  // rolls back unless committed
  if (Status s = tx.begin(); !s) return s.failure(p + "failed to begin transaction: ");
  if (Status s = exec(conn, std::string(m.batch)); !s) return s.failure(p + "failed: ");
  if (Status s = exec(conn, "PRAGMA user_version = " + std::to_string(m.version) + ";"); !s) {
    return s.failure(p + "failed to set user_version: ");
  }
  if (Status s = tx.commit(); !s) return s.failure(p + "failed to commit: ");
  return Status::success();
}


}  // namespace

// The span points at the static table, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const Migration> migration_table() { return kMigrations; }

// A procedure rather than a batch because the statements depend on the file: the replication calls
// are made only if messages_replicated reports true. That answer is read before the transaction
// begins, and a failure to read it ends the migration with nothing changed.
Status migrate_v17_delivered(sqlite3* conn) {
  auto read = messages_replicated(conn);
  if (!read) return read.failure("migration v17 failed to read crr meta: ");
  const bool replicated = read.value();
  Transaction tx(conn);  // rolls back unless committed
  if (Status s = tx.begin(); !s) return s.failure("migration v17 failed to begin transaction: ");
  // The extension needs to know about a schema change to a table it replicates, so the alter is
  // opened before the column is added and closed after the update, all within the same
  // transaction. On a plain table these calls are skipped, as the functions may not exist on the
  // connection.
  if (replicated) {
    if (Status s = exec(conn, "SELECT crsql_begin_alter('messages');"); !s) {
      return s.failure("migration v17 crsql_begin_alter failed: ");
    }
  }
  // The default gives 0 to old and new rows alike; the UPDATE then sets the rows already present
  // to 1. Messages inserted afterwards without a value start at 0, so the two statements must stay
  // together and run once.
  if (Status s = exec(conn,
                      "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;"
                      "UPDATE messages SET delivered = 1;");
      !s) {
    return s.failure("migration v17 failed: ");
  }
  if (replicated) {
    if (Status s = exec(conn, "SELECT crsql_commit_alter('messages');"); !s) {
      return s.failure("migration v17 crsql_commit_alter failed: ");
    }
  }
  // run_migrations does not record a version for a procedure, so it has to happen here, with the
  // same number as the table entry. Without it, a failure in version 18 would leave the file at
  // 16, and the next run would try to add the delivered column a second time.
  if (Status s = exec(conn, "PRAGMA user_version = 17;"); !s) return s.failure("migration v17 failed to set user_version: ");
  if (Status s = tx.commit(); !s) return s.failure("migration v17 failed to commit: ");
  return Status::success();
}

// Stops at the first failure and returns it; migrations committed before that point stay in the
// file. A file whose version is above the table's last entry, say 30, has nothing applied, keeps
// its number and is logged as up to date.
Status run_migrations(sqlite3* conn) {
  auto start = get_version(conn);
  if (!start) return start.failure();
  const std::uint32_t v0 = start.value();
  for (const Migration& m : kMigrations) {
    // Compares with the version read at the start, so a file at 6, which has no entry of its own,
    // simply continues with 7.
    if (m.version <= v0) continue;
    log_out("[db] applying migration v" + std::to_string(m.version) + ": " + std::string(m.name));
    // A procedure takes precedence over the batch text, which is empty for such an entry.
    Status applied = m.procedure != nullptr ? m.procedure(conn) : apply_batch(conn, m);
    if (!applied) return applied;
  }
  // The version is read back from the file, so the summary reports what was really stored rather
  // than what the loop intended.
  auto end = get_version(conn);
  if (!end) return end.failure();
  const std::uint32_t v1 = end.value();
  if (v1 == v0) {
    log_out("[db] schema up to date at v" + std::to_string(kCurrentSchemaVersion));
  } else {
    int applied = 0;
    // Counts the table entries in the range above v0 up to v1 instead of subtracting, because of
    // the gaps: from 0 to 25 the difference is 25, but 23 entries ran.
    for (const Migration& m : kMigrations) applied += (m.version > v0 && m.version <= v1) ? 1 : 0;
    log_out("[db] migrations complete: v" + std::to_string(v0) + " -> v" + std::to_string(v1) + " (" +
            std::to_string(applied) + " applied)");
  }
  return Status::success();
}

}  // namespace quorvane::db
