/*
 * Runs one SQLite connection per Replica and moves crsql changes between two of them for the
 * tests. The constructor opens the file, loads the extension, creates the message tables and then
 * turns messages into a replicated table, and the export and import calls rely on that set-up.
 * Link::sync reads one replica's crsql_changes through changes_since, hands the rows to the
 * other's apply, and moves its watermark forward only once they are in. exec and the query helpers
 * throw on failure, while exec_error and apply hand back a failing statement's text for a test to
 * check.
 */
#include "replica.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

namespace crsql_test {
namespace {

// The messages table as the application's migrations leave it (version 23), and as it was
// before the delivered column was added (version 16).
constexpr const char* kMessagesV23 = R"sql(
CREATE TABLE IF NOT EXISTS messages ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0, encrypted INTEGER NOT NULL DEFAULT 0, message_type TEXT NOT NULL DEFAULT 'text', reply_to TEXT NOT NULL DEFAULT '', edited INTEGER NOT NULL DEFAULT 0, edited_at INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, expires_at INTEGER NOT NULL DEFAULT 0 );
CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);
CREATE TABLE IF NOT EXISTS deleted_messages ( id TEXT NOT NULL PRIMARY KEY, deleted_at INTEGER NOT NULL DEFAULT 0 );
)sql";

constexpr const char* kMessagesV16 = R"sql(
CREATE TABLE IF NOT EXISTS messages ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0, encrypted INTEGER NOT NULL DEFAULT 0, message_type TEXT NOT NULL DEFAULT 'text', reply_to TEXT NOT NULL DEFAULT '', edited INTEGER NOT NULL DEFAULT 0, edited_at INTEGER NOT NULL DEFAULT 0 );
CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);
CREATE TABLE IF NOT EXISTS deleted_messages ( id TEXT NOT NULL PRIMARY KEY, deleted_at INTEGER NOT NULL DEFAULT 0 );
)sql";

// quote() makes the key an SQL literal, so its type survives as plain text: a blob leaves as
// X'0102', text in single quotes. The site filter keeps rows that came from the peer from being
// echoed back to it.
constexpr const char* kExportSql =
    "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], [seq]\n"
    "             FROM crsql_changes\n"
    "             WHERE db_version > ?1 AND site_id != unhex(?2)\n"
    "             ORDER BY db_version, seq";

// The key is bound exactly as exported, still in its quote() form. unhex(?7) turns the hex site id
// back into a blob.
constexpr const char* kImportSql =
    "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], [site_id], [cl], [seq])\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)";

// Ties a prepared statement to a scope. If preparing fails the destructor does not run, but
// sqlite3_prepare_v2 leaves the handle null, so nothing leaks.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error("prepare failed: " + std::string(sqlite3_errmsg(db)) + " in " + sql);
  }
  ~Stmt() { sqlite3_finalize(s); }
};

// The byte count is asked for after the text, so it measures the UTF-8 form just produced and
// keeps embedded zero bytes. NULL becomes an empty string, so a caller that must tell the two
// apart checks the column type first.
std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(s, i)) : std::string();
}

}  // namespace

std::filesystem::path fresh_directory() {
  static std::atomic<int> counter{0};
  // The process id keeps parallel test processes apart and the counter keeps calls within one
  // process apart: crsqlite-4242-0, then crsqlite-4242-1. A reused process id could meet an old
  // directory, hence the removal below.
  auto dir = std::filesystem::path(testing::TempDir()) /
             ("crsqlite-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

Replica::Replica(std::filesystem::path file, bool with_extension, Schema schema)
    : file_(std::move(file)), with_extension_(with_extension) {
  if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("open failed");
  exec("PRAGMA journal_mode = WAL");
  if (with_extension_) {
    // SQLite refuses to load extensions through this call's connection until loading is switched
    // on.
    sqlite3_enable_load_extension(db_, 1);
    char* error = nullptr;
    if (sqlite3_load_extension(db_, CRSQLITE_PATH, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("load failed: " + message);
    }
  }
  // Both scripts use IF NOT EXISTS, so reopening a file keeps the table it already has, whichever
  // schema is asked for. The table must exist before crsql_as_crr can convert it.
  exec(schema == Schema::kCurrent ? kMessagesV23 : kMessagesV16);
  if (with_extension_) open_like_the_core();
}

// The application's last opening step when the extension is present.
void Replica::open_like_the_core() {
  exec("CREATE TABLE IF NOT EXISTS _crr_meta ( table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0 );");
  bool enabled = false;
  {
    // No row counts as not enabled. The inner scope finalizes this SELECT, which would otherwise
    // stay open on its row while the conversion below changes the schema.
    Stmt s(db_, "SELECT enabled FROM _crr_meta WHERE table_name = 'messages'");
    enabled = sqlite3_step(s.s) == SQLITE_ROW && sqlite3_column_int(s.s, 0) != 0;
  }
  if (enabled) return;
  exec("SELECT crsql_as_crr('messages');");
  // Recorded only after the conversion succeeded, since exec throws on failure. The flag lives in
  // the database file, so a later open skips the conversion.
  exec("INSERT OR REPLACE INTO _crr_meta (table_name, enabled) VALUES ('messages', 1)");
}

Replica::~Replica() {
  if (with_extension_) sqlite3_exec(db_, "SELECT crsql_finalize();", nullptr, nullptr, nullptr);
  // sqlite3_close refuses while a statement is unfinalized, so a leaked one shows up as a test
  // failure. It is reported without throwing because this is a destructor.
  if (sqlite3_close(db_) != SQLITE_OK) ADD_FAILURE() << "close failed: " << sqlite3_errmsg(db_);
}

void Replica::exec(const std::string& sql) {
  std::string error = exec_error(sql);
  if (!error.empty()) throw std::runtime_error(error + " in: " + sql);
}

std::string Replica::exec_error(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
  std::string message = error ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  // An empty string means success to callers, so a failure without a message still needs some
  // text.
  return message.empty() ? "error" : message;
}

std::int64_t Replica::query_int(const std::string& sql) {
  Stmt s(db_, sql);
  if (sqlite3_step(s.s) != SQLITE_ROW) throw std::runtime_error("no row: " + sql);
  return sqlite3_column_int64(s.s, 0);
}

std::string Replica::query_text(const std::string& sql) {
  Stmt s(db_, sql);
  if (sqlite3_step(s.s) != SQLITE_ROW) throw std::runtime_error("no row: " + sql);
  return column_text(s.s, 0);
}

std::string Replica::site_id() { return query_text("SELECT hex(crsql_site_id())"); }

std::vector<Change> Replica::changes_since(const std::string& peer_site_id, std::int64_t since) {
  Stmt s(db_, kExportSql);
  sqlite3_bind_int64(s.s, 1, since);
  sqlite3_bind_text(s.s, 2, peer_site_id.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<Change> out;
  int rc;
  while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
    // The core reads val only as text or NULL.
    int val_type = sqlite3_column_type(s.s, 3);
    // The type is taken before column_text touches val, because SQLite leaves a column's type
    // undefined after a conversion.
    if (val_type != SQLITE_TEXT && val_type != SQLITE_NULL)
      throw std::runtime_error("row read failed: val is not text");
    Change c;
    c.table = column_text(s.s, 0);
    c.pk = column_text(s.s, 1);
    c.cid = column_text(s.s, 2);
    if (val_type == SQLITE_TEXT) c.val = column_text(s.s, 3);
    c.col_version = sqlite3_column_int64(s.s, 4);
    c.db_version = sqlite3_column_int64(s.s, 5);
    c.site_id = column_text(s.s, 6);
    c.cl = sqlite3_column_int64(s.s, 7);
    c.seq = sqlite3_column_int64(s.s, 8);
    out.push_back(std::move(c));
  }
  // The loop ends on an error as well as at the last row; without this check a broken read would
  // pass for a short but complete export.
  if (rc != SQLITE_DONE) throw std::runtime_error("row read failed: " + std::string(sqlite3_errmsg(db_)));
  return out;
}

std::string Replica::apply(const std::vector<Change>& changes, std::int64_t* max_version) {
  {
    Stmt s(db_, kImportSql);
    for (const Change& c : changes) {
      // SQLite rejects binds on a statement that has been stepped but not reset, so this comes
      // before the new values.
      sqlite3_reset(s.s);
      sqlite3_clear_bindings(s.s);
      sqlite3_bind_text(s.s, 1, c.table.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s.s, 2, c.pk.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s.s, 3, c.cid.c_str(), -1, SQLITE_TRANSIENT);
      if (c.val) sqlite3_bind_text(s.s, 4, c.val->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(s.s, 4);
      sqlite3_bind_int64(s.s, 5, c.col_version);
      sqlite3_bind_int64(s.s, 6, c.db_version);
      sqlite3_bind_text(s.s, 7, c.site_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(s.s, 8, c.cl);
      sqlite3_bind_int64(s.s, 9, c.seq);
      if (sqlite3_step(s.s) != SQLITE_DONE) return "failed to apply change: " + std::string(sqlite3_errmsg(db_));
    }
  }
  // An imported change can bring back a message that this replica has listed in deleted_messages,
  // so the list is enforced after the inserts, not before.
  std::string error = exec_error("DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)");
  if (!error.empty()) return "blocklist cleanup failed: " + error;
  // Read after the clean-up, so versions produced by its deletes are counted too.
  std::int64_t max = this->max_version();
  if (max_version) *max_version = max;
  return "";
}

std::int64_t Replica::max_version() { return query_int("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes"); }

std::vector<std::string> Replica::messages() {
  // quote() writes NULL as text, so one null column cannot turn the whole joined row into NULL,
  // and the number 1 stays distinct from the text '1'. The delivered and expires_at columns must
  // exist: on a kBeforeDelivered table Stmt throws until they are added.
  Stmt s(db_,
         "SELECT quote(id) || '|' || quote(sender_peer_id) || '|' || quote(sender_name) || '|' || "
         "quote(recipient_peer_id) || '|' || quote(body) || '|' || quote(timestamp) || '|' || quote(encrypted) || '|' || "
         "quote(message_type) || '|' || quote(reply_to) || '|' || quote(edited) || '|' || quote(edited_at) || '|' || "
         "quote(delivered) || '|' || quote(expires_at) FROM messages ORDER BY id");
  std::vector<std::string> rows;
  while (sqlite3_step(s.s) == SQLITE_ROW) rows.push_back(column_text(s.s, 0));
  return rows;
}

void Link::sync() {
  auto changes = from_.changes_since(to_.site_id(), watermark_);
  std::int64_t ignored;
  std::string error = to_.apply(changes, &ignored);
  if (!error.empty()) throw std::runtime_error(error);
  // Versions here are the sender's, which is why the receiver's maximum from apply is ignored.
  // With a watermark of 3 and changes at 4, 4 and 6 it becomes 6, and the next export asks for
  // versions above 6. After a failed apply it stays put, so the same changes are sent again.
  for (const Change& c : changes) watermark_ = std::max(watermark_, c.db_version);
}

}  // namespace crsql_test
