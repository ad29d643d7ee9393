#include "crr_schema.h"

#include <algorithm>
#include <cctype>

namespace crsql {
namespace {

constexpr const char* kMetadataSql = R"sql(
CREATE TABLE IF NOT EXISTS crsql_site_id (
  ordinal INTEGER PRIMARY KEY,
  site_id BLOB NOT NULL UNIQUE);
INSERT OR IGNORE INTO crsql_site_id (ordinal, site_id) VALUES (0, randomblob(16));
CREATE TABLE IF NOT EXISTS crsql_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  db_version INTEGER NOT NULL DEFAULT 0,
  seq INTEGER NOT NULL DEFAULT 0,
  merging INTEGER NOT NULL DEFAULT 0,
  hint_version INTEGER,
  hint_seq INTEGER);
INSERT OR IGNORE INTO crsql_state (id) VALUES (1);
CREATE TABLE IF NOT EXISTS crsql_tables (name TEXT NOT NULL PRIMARY KEY);
CREATE TABLE IF NOT EXISTS crsql_tracked (
  name TEXT NOT NULL PRIMARY KEY,
  rowid_through INTEGER NOT NULL,
  record_rowid INTEGER,
  flush_requested INTEGER) WITHOUT ROWID;
)sql";

// The highest version any row entry of the replicated tables carries, as an SQL
// expression (0 when they have none). Local inserts made with the extension loaded leave
// crsql_state's db_version behind (see crr_schema.h), so the row entries are part of "the
// last version used". Each term is one step into a db_version index.
std::string newest_clock_sql(const std::vector<std::string>& tables) {
  std::string sql = "max(0";
  for (const std::string& name : tables)
    sql += ", COALESCE((SELECT max(db_version) FROM " + quote_identifier(name + "__crsql_rows") + "), 0)";
  return sql + ")";
}

// First statement of every recording trigger: take this row change's version and seq base.
std::string take_version_sql(const std::vector<std::string>& tables) {
  return "UPDATE crsql_state SET db_version = COALESCE(hint_version, max(db_version, " + newest_clock_sql(tables) +
         ") + 1), seq = COALESCE(hint_seq, 0), hint_version = NULL, hint_seq = NULL;\n";
}

constexpr const char* kNotMergingSql = "(SELECT merging FROM crsql_state) IS NOT 1";

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// SQLite's rules for the affinity of a declared column type.
std::string affinity_of(std::string_view declared) {
  std::string type = upper(declared);
  if (type.find("INT") != std::string::npos) return "INTEGER";
  if (type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
      type.find("TEXT") != std::string::npos)
    return "TEXT";
  if (type.empty() || type.find("BLOB") != std::string::npos) return "BLOB";
  if (type.find("REAL") != std::string::npos || type.find("FLOA") != std::string::npos ||
      type.find("DOUB") != std::string::npos)
    return "REAL";
  return "NUMERIC";
}

bool is_internal_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("crsql_") || lower.find("__crsql_") != std::string::npos ||
         lower.starts_with("sqlite_");
}

std::string trigger_name(const TableInfo& t, std::string_view suffix) {
  return quote_identifier(t.name + "__crsql_" + std::string(suffix));
}

// The row entry of a created (or revived, or replaced) row: `pk` at `version`/`seq`, and
// the end of the column entries of the row's earlier life. With a `guard`, only when it holds.
std::string record_created_row_sql(const TableInfo& t, const std::string& pk, const std::string& version,
                                   const std::string& seq, const std::string& guard = "") {
  // One row of VALUES where possible, not INSERT ... SELECT: a trigger program that has read
  // this table before would make SQLite copy the SELECT's rows into a temporary table first.
  std::string values = guard.empty() ? " VALUES (" + pk + ", 1, 1, " + version + ", " + seq + ", 0, 1)"
                                     : " SELECT " + pk + ", 1, 1, " + version + ", " + seq + ", 0, 1 WHERE " + guard;
  return "INSERT INTO " + t.rows_table() + " (pk, cl, base_version, db_version, seq, site, implicit)" + values +
         " ON CONFLICT (pk) DO UPDATE SET"
         // a deleted row comes back to life; a live row replaced in place keeps its life
         // and every column gets a version above any it had
         " base_version = CASE WHEN cl % 2 = 0 THEN 1 ELSE 1 + max(base_version, COALESCE("
         "(SELECT max(col_version) FROM " + t.cols_table() + " WHERE pk = " + pk + "), 0)) END,"
         " cl = cl + (cl % 2 = 0), db_version = excluded.db_version, seq = excluded.seq,"
         " site = 0, implicit = 1;\n"
         "DELETE FROM " + t.cols_table() + " WHERE pk = " + pk + ";\n";
}

// Records the creation (or revival, or replacement) of row `ref`.pk at the version taken
// into crsql_state; seq base + offset.
std::string record_insert_sql(const TableInfo& t, std::string_view ref, std::int64_t seq_offset) {
  return record_created_row_sql(t, std::string(ref) + "." + quote_identifier(t.pk),
                                "(SELECT db_version FROM crsql_state)",
                                "(SELECT seq FROM crsql_state) + " + std::to_string(seq_offset));
}

// The highest rowid of `t` up to which every live row has its row entry, as an SQL
// expression; past the largest integer (so every insert is recorded at once) for a table
// without one.
std::string tracked_through_sql(const TableInfo& t) {
  return "COALESCE((SELECT rowid_through FROM crsql_tracked WHERE name = " + quote_text_literal(t.name) +
         "), 9223372036854775807)";
}

// True when the row entry of `pk` says the row is alive.
std::string live_entry_sql(const TableInfo& t, const std::string& pk) {
  return "EXISTS (SELECT 1 FROM " + t.rows_table() + " WHERE pk = " + pk + " AND cl % 2 = 1)";
}

// Gives every row in `range` (a condition on the table's rows, "t") that has no live row
// entry its entry at `version`, the n-th such row at `seq`, and moves the tracked rowid up
// to the table's last. A row whose entry says deleted comes back to life (an entry that says
// deleted has no column entries: every way of ending a life removes them). `guard`, if
// given, must hold for anything to be done.
std::vector<std::string> record_deferred_statements(const TableInfo& t, const std::string& version,
                                                    const std::string& seq, const std::string& range,
                                                    const std::string& guard) {
  const std::string rid = t.rowid_name, pk = "t." + quote_identifier(t.pk), table = quote_identifier(t.name);
  const std::string when = guard.empty() ? "" : " AND " + guard;
  return {
      "INSERT INTO " + t.rows_table() + " (pk, cl, base_version, db_version, seq, site, implicit)"
          " SELECT " + pk + ", 1, 1, " + version + ", " + seq + ", 0, 1 FROM " + table + " t WHERE " + range + when +
          " ORDER BY t." + rid +
          // A live entry is left as it is. (Not "WHERE NOT EXISTS" above: a SELECT that reads
          // the table it inserts into is first copied into a temporary table.)
          " ON CONFLICT (pk) DO UPDATE SET cl = cl + 1, base_version = 1, db_version = excluded.db_version,"
          " seq = excluded.seq, site = 0, implicit = 1 WHERE cl % 2 = 0",
      "UPDATE crsql_tracked SET rowid_through = (SELECT max(" + rid + ") FROM " + table + ") WHERE name = " +
          quote_text_literal(t.name) + when + " AND rowid_through < (SELECT max(" + rid + ") FROM " + table + ")",
  };
}

// The rows whose inserts were left for later: above the tracked rowid.
std::string deferred_range_sql(const TableInfo& t) { return "t." + t.rowid_name + " > " + tracked_through_sql(t); }

std::string record_deferred_sql(const TableInfo& t, const std::string& version, const std::string& seq,
                                const std::string& range, const std::string& guard) {
  std::string sql;
  for (const std::string& statement : record_deferred_statements(t, version, seq, range, guard))
    sql += statement + ";\n";
  return sql;
}

// This connection's way of recording them: at the transaction's version, seq numbers taken
// from the transaction's.
std::string transaction_version_sql() { return "crsql_internal_tx_version((SELECT db_version FROM crsql_state))"; }
std::string transaction_seq_sql(const TableInfo& t) {
  return "crsql_internal_tx_seq(" + std::to_string(t.seq_stride()) + ")";
}

// How far past the tracked rowid inserts may run before the next insert records them all.
constexpr int kDeferredBound = 256;

std::string record_delete_sql(const TableInfo& t) {
  std::string pk = "OLD." + quote_identifier(t.pk);
  return "INSERT INTO " + t.rows_table() +
         " (pk, cl, base_version, db_version, seq, site, implicit)"
         " SELECT " + pk + ", 2, 0, db_version, seq, 0, 0 FROM crsql_state WHERE true"
         " ON CONFLICT (pk) DO UPDATE SET cl = cl + (cl % 2), base_version = 0,"
         " db_version = excluded.db_version, seq = excluded.seq, site = 0, implicit = 0;\n"
         "DELETE FROM " + t.cols_table() + " WHERE pk = " + pk + ";\n";
}

// Records each column whose value changed; the first write of a column in this life starts
// above the version it implicitly had since the row's creation.
std::string record_update_sql(const TableInfo& t) {
  std::string pk = "NEW." + quote_identifier(t.pk);
  std::string sql;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    std::string col = quote_identifier(t.columns[i]);
    sql += "INSERT INTO " + t.cols_table() + " (pk, cid, col_version, db_version, seq, site)"
           " SELECT " + pk + ", " + quote_text_literal(t.columns[i]) +
           ", 1 + COALESCE((SELECT CASE WHEN implicit THEN base_version ELSE 0 END FROM " +
           t.rows_table() + " WHERE pk = " + pk + "), 0), db_version, seq + " + std::to_string(i + 1) +
           ", 0 FROM crsql_state WHERE OLD." + col + " IS NOT NEW." + col +
           " ON CONFLICT (pk, cid) DO UPDATE SET col_version = col_version + 1,"
           " db_version = excluded.db_version, seq = excluded.seq, site = 0;\n";
  }
  return sql;
}

// The row entry of a row updated before its deferred entry was written: the row as it
// was created, at the update's version, so that the update's columns count above it.
std::string record_deferred_row_sql(const TableInfo& t) {
  std::string pk = "NEW." + quote_identifier(t.pk);
  return "DELETE FROM " + t.cols_table() + " WHERE pk = " + pk + " AND EXISTS (SELECT 1 FROM " + t.rows_table() +
         " WHERE pk = " + pk + " AND cl % 2 = 0);\n"
         "INSERT INTO " + t.rows_table() + " (pk, cl, base_version, db_version, seq, site, implicit)"
         " SELECT " + pk + ", 1, 1, db_version, seq, 0, 1 FROM crsql_state WHERE NOT " + live_entry_sql(t, pk) +
         " ON CONFLICT (pk) DO UPDATE SET cl = cl + 1, base_version = 1, db_version = excluded.db_version,"
         " seq = excluded.seq, site = 0, implicit = 1;\n";
}

// The file's recording triggers, one statement per trigger, as stored in the schema.
// `tables` are all replicated tables (their clocks bound the versions already used).
std::vector<std::pair<std::string, std::string>> persistent_triggers(const TableInfo& t,
                                                                     const std::vector<std::string>& tables) {
  std::string on = " ON " + quote_identifier(t.name) + " WHEN " + kNotMergingSql;
  std::string pk = quote_identifier(t.pk), table = quote_identifier(t.name), name = quote_text_literal(t.name);
  std::int64_t after_delete = static_cast<std::int64_t>(t.columns.size()) + 1;
  std::string take = take_version_sql(tables);
  std::vector<std::pair<std::string, std::string>> triggers;
  if (t.rowid_name.empty()) {
    triggers.emplace_back("ai", "CREATE TRIGGER " + trigger_name(t, "ai") + " AFTER INSERT" + on + " BEGIN\n" + take +
                                    record_insert_sql(t, "NEW", 0) + "END");
  } else {
    // An insert of a new row (or of a deleted one) above the tracked rowid is left for later
    // (see crr_schema.h). Any other insert, or the one that runs more than kDeferredBound
    // rows past the tracked rowid, has "record" run. SQLite prepares room for every register
    // of a trigger's program each time the trigger fires, whether its WHEN holds or not, so
    // the trigger every insert fires stays this small and the work is in "record".
    std::string rid = "NEW." + t.rowid_name;
    triggers.emplace_back(
        "ai", "CREATE TRIGGER " + trigger_name(t, "ai") + " AFTER INSERT ON " + table + " WHEN (" + rid + " - " +
                  tracked_through_sql(t) + " NOT BETWEEN 1 AND " + std::to_string(kDeferredBound) + " OR " +
                  live_entry_sql(t, "NEW." + pk) + ") AND " + kNotMergingSql +
                  " BEGIN\nUPDATE crsql_tracked SET record_rowid = " + rid + " WHERE name = " + name + ";\nEND");
    // The inserted row (record_rowid), at once unless it is left for later; past the bound,
    // every row left for later with it.
    std::string row_pk = "(SELECT t." + pk + " FROM " + table + " t WHERE t." + t.rowid_name + " = NEW.record_rowid)";
    triggers.emplace_back(
        "record",
        "CREATE TRIGGER " + trigger_name(t, "record") + " AFTER UPDATE OF record_rowid ON crsql_tracked WHEN NEW.name = " +
            name + " AND NEW.record_rowid IS NOT NULL BEGIN\n" + take +
            record_created_row_sql(t, row_pk, "(SELECT db_version FROM crsql_state)", "(SELECT seq FROM crsql_state)",
                                   "(NEW.record_rowid <= NEW.rowid_through OR " + live_entry_sql(t, row_pk) + ")") +
            record_deferred_sql(t, "(SELECT db_version FROM crsql_state)",
                                "(SELECT seq FROM crsql_state) + (row_number() OVER (ORDER BY t." + t.rowid_name +
                                    ")) * " + std::to_string(t.seq_stride()),
                                "t." + t.rowid_name + " > NEW.rowid_through",
                                "NEW.record_rowid - NEW.rowid_through > " + std::to_string(kDeferredBound)) +
            "END");
  }
  std::string update = t.rowid_name.empty() ? "" : record_deferred_row_sql(t);
  triggers.emplace_back("au", "CREATE TRIGGER " + trigger_name(t, "au") + " AFTER UPDATE" + on + " AND OLD." + pk +
                                  " IS NEW." + pk + " BEGIN\n" + take + update + record_update_sql(t) + "END");
  triggers.emplace_back("au_pk", "CREATE TRIGGER " + trigger_name(t, "au_pk") + " AFTER UPDATE" + on + " AND OLD." +
                                     pk + " IS NOT NEW." + pk + " BEGIN\n" + take + record_delete_sql(t) +
                                     record_insert_sql(t, "NEW", after_delete) + "END");
  triggers.emplace_back("ad", "CREATE TRIGGER " + trigger_name(t, "ad") + " AFTER DELETE" + on + " BEGIN\n" + take +
                                  record_delete_sql(t) + "END");
  return triggers;
}

std::string persistent_triggers_sql(const TableInfo& t, const std::vector<std::string>& tables) {
  std::string sql;
  for (const auto& [suffix, create] : persistent_triggers(t, tables)) sql += create + ";\n";
  return sql;
}

std::string drop_persistent_triggers_sql(const TableInfo& t) {
  std::string sql;
  for (const char* s : {"ai", "ai_tx", "record", "au", "au_pk", "ad"})
    sql += "DROP TRIGGER IF EXISTS main." + trigger_name(t, s) + ";\n";
  return sql;
}

// True when the file holds exactly the recording triggers this build writes for `t`.
Result<bool> persistent_triggers_current(Connection& conn, const TableInfo& t, const std::vector<std::string>& tables) {
  auto stmt = conn.statement("SELECT sql FROM main.sqlite_schema WHERE type = 'trigger' AND name = ?1");
  if (!stmt.is_ok()) return stmt.status();
  for (const auto& [suffix, create] : persistent_triggers(t, tables)) {
    StatementScope scope(stmt.value());
    std::string name = t.name + "__crsql_" + suffix;
    sqlite3_bind_text(scope.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(scope.get());
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return Status::error(conn.error_text());
    const unsigned char* stored = sqlite3_column_text(scope.get(), 0);
    if (!stored || create != reinterpret_cast<const char*>(stored)) return false;
  }
  return true;
}

// (Re)writes the recording triggers of `t` unless the file holds them as they are.
Status write_persistent_triggers(Connection& conn, const TableInfo& t, const std::vector<std::string>& tables) {
  auto current = persistent_triggers_current(conn, t, tables);
  if (!current.is_ok()) return current.status();
  if (current.value()) return Status::ok();
  // The insert trigger of a table with a rowid hands its work to "record" through the
  // table's row in crsql_tracked, which must exist; until the table's rows are known to be
  // recorded, every insert is recorded at once.
  std::string track = t.rowid_name.empty() ? ""
                                           : "INSERT OR IGNORE INTO crsql_tracked (name, rowid_through) VALUES (" +
                                                 quote_text_literal(t.name) + ", 9223372036854775807);\n";
  return conn.exec(track + drop_persistent_triggers_sql(t) + persistent_triggers_sql(t, tables));
}

// Updates and deletes leave the transaction's version and a seq base in crsql_state for
// the file's triggers to take. Before them, rows whose inserts were left for later are
// recorded at the transaction's version ("tx_flush", run through crsql_tracked so that
// the triggers every update fires stay small), so that a transaction's changes share one
// version.
std::string transaction_triggers_sql(const TableInfo& t) {
  std::string stride = std::to_string(t.seq_stride()), table = quote_identifier(t.name);
  std::string sql;
  for (const char* event : {"UPDATE", "DELETE"}) {
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS " + trigger_name(t, std::string("tx_") + event) + " AFTER " + event +
           " ON " + table + " WHEN crsql_internal_tracking() BEGIN\n";
    if (!t.rowid_name.empty()) {
      sql += "UPDATE crsql_tracked SET flush_requested = 1 WHERE name = " + quote_text_literal(t.name) +
             " AND EXISTS (SELECT 1 FROM " + table + " t WHERE t." + t.rowid_name + " > crsql_tracked.rowid_through);\n";
    }
    sql += "UPDATE crsql_state SET hint_version = crsql_internal_tx_version(db_version),"
           " hint_seq = crsql_internal_tx_seq(" + stride + ");\n";
    sql += "END;\n";
  }
  if (!t.rowid_name.empty()) {
    sql += "CREATE TEMP TRIGGER IF NOT EXISTS " + trigger_name(t, "tx_flush") +
           " AFTER UPDATE OF flush_requested ON crsql_tracked WHEN NEW.name = " + quote_text_literal(t.name) +
           " BEGIN\n" +
           record_deferred_sql(t, transaction_version_sql(), transaction_seq_sql(t),
                               "t." + t.rowid_name + " > NEW.rowid_through", "") +
           "END;\n";
  }
  return sql;
}

std::string drop_transaction_triggers_sql(const TableInfo& t) {
  std::string sql;
  for (const char* event : {"INSERT", "UPDATE", "DELETE", "flush"})
    sql += "DROP TRIGGER IF EXISTS temp." + trigger_name(t, std::string("tx_") + event) + ";\n";
  return sql;
}

std::string clock_tables_sql(const TableInfo& t) {
  std::string rows = t.name + "__crsql_rows", cols = t.name + "__crsql_cols";
  return "CREATE TABLE IF NOT EXISTS " + t.rows_table() + " (pk " + t.pk_affinity +
         " NOT NULL PRIMARY KEY, cl INTEGER NOT NULL, base_version INTEGER NOT NULL,"
         " db_version INTEGER NOT NULL, seq INTEGER NOT NULL, site INTEGER NOT NULL,"
         " implicit INTEGER NOT NULL) WITHOUT ROWID;\n"
         "CREATE INDEX IF NOT EXISTS " + quote_identifier(rows + "_db_version") + " ON " + t.rows_table() +
         " (db_version);\n"
         "CREATE TABLE IF NOT EXISTS " + t.cols_table() + " (pk " + t.pk_affinity +
         " NOT NULL, cid TEXT NOT NULL, col_version INTEGER NOT NULL, db_version INTEGER NOT NULL,"
         " seq INTEGER NOT NULL, site INTEGER NOT NULL, PRIMARY KEY (pk, cid)) WITHOUT ROWID;\n"
         "CREATE INDEX IF NOT EXISTS " + quote_identifier(cols + "_db_version") + " ON " + t.cols_table() +
         " (db_version);\n";
}

// Gives every live row that has no clock entry one, at one new version: rows that existed
// before the table was replicated, or were written while its triggers were dropped.
Status record_untracked_rows(Connection& conn, const TableInfo& t) {
  auto last = last_db_version(conn);
  if (!last.is_ok()) return last.status();
  std::int64_t version = conn.transaction_version(last.value());
  if (!t.rowid_name.empty()) {
    // Every row without a live entry, a row whose entry says deleted included (revived
    // while recording was off); the tracked rowid then covers the whole table.
    int recorded = 0;
    for (const std::string& statement :
         record_deferred_statements(t, transaction_version_sql(), transaction_seq_sql(t), "1", "")) {
      if (Status s = conn.exec(statement); !s.is_ok()) return s;
      if (statement.starts_with("INSERT")) recorded = sqlite3_changes(conn.db());
    }
    std::string rid = t.rowid_name, table = "main." + quote_identifier(t.name);
    auto track = conn.statement("INSERT INTO crsql_tracked (name, rowid_through) VALUES (?1, COALESCE((SELECT max(" +
                                rid + ") FROM " + table + "), 0)) ON CONFLICT (name) DO UPDATE SET"
                                " rowid_through = excluded.rowid_through");
    if (!track.is_ok()) return track.status();
    StatementScope scope(track.value());
    sqlite3_bind_text(scope.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(scope.get()) != SQLITE_DONE) return Status::error(conn.error_text());
    return recorded > 0 ? advance_db_version(conn, version) : Status::ok();
  }
  std::string pk = quote_identifier(t.pk);
  std::string sql = "INSERT INTO " + t.rows_table() +
                    " (pk, cl, base_version, db_version, seq, site, implicit)"
                    " SELECT " + pk + ", 1, 1, ?1, ?2 + (row_number() OVER (ORDER BY " + pk + ") - 1) * ?3, 0, 1"
                    " FROM main." + quote_identifier(t.name) + " WHERE " + pk + " NOT IN (SELECT pk FROM " +
                    t.rows_table() + ") ORDER BY " + pk + " ON CONFLICT (pk) DO NOTHING";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Status::error(conn.error_text());
  }
  std::int64_t rows = 0;
  {
    sqlite3_stmt* count = nullptr;
    std::string count_sql = "SELECT count(*) FROM main." + quote_identifier(t.name);
    if (sqlite3_prepare_v2(conn.db(), count_sql.c_str(), -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
  }
  std::int64_t seq = conn.reserve_seq(rows * t.seq_stride());
  sqlite3_bind_int64(stmt, 1, version);
  sqlite3_bind_int64(stmt, 2, seq);
  sqlite3_bind_int64(stmt, 3, t.seq_stride());
  int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return Status::error(conn.error_text());
  return advance_db_version(conn, version);
}

// Gives every live row a clock entry for each column added by an alteration, at one new
// version, so that the values the alteration left (a default, or what the migration wrote
// while recording was off) travel to peers. Rows merged from peers have no implicit
// columns, and implicit columns of local rows carry their old version, which peers that
// have already seen it would never ask for again. The entry counts as a local write of the
// column: one above the version the column implicitly had.
Status record_added_columns(Connection& conn, const TableInfo& t, const std::vector<std::string>& added) {
  if (added.empty()) return Status::ok();
  auto last = last_db_version(conn);
  if (!last.is_ok()) return last.status();
  std::int64_t version = conn.transaction_version(last.value());
  std::int64_t rows = 0;
  {
    sqlite3_stmt* count = nullptr;
    std::string count_sql = "SELECT count(*) FROM " + t.rows_table();
    if (sqlite3_prepare_v2(conn.db(), count_sql.c_str(), -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
  }
  const auto stride = static_cast<std::int64_t>(added.size());
  std::int64_t seq = conn.reserve_seq(rows * stride);
  std::string sql = "INSERT INTO " + t.cols_table() +
                    " (pk, cid, col_version, db_version, seq, site)"
                    " SELECT pk, ?1, 1 + CASE WHEN implicit THEN base_version ELSE 0 END, ?2,"
                    " ?3 + (row_number() OVER (ORDER BY pk) - 1) * ?4 + ?5, 0 FROM " + t.rows_table() +
                    " WHERE cl % 2 = 1 ORDER BY pk ON CONFLICT (pk, cid) DO UPDATE SET col_version = col_version + 1,"
                    " db_version = excluded.db_version, seq = excluded.seq, site = 0";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Status::error(conn.error_text());
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, added[i].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, version);
    sqlite3_bind_int64(stmt, 3, seq);
    sqlite3_bind_int64(stmt, 4, stride);
    sqlite3_bind_int64(stmt, 5, static_cast<std::int64_t>(i));
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      Status error = Status::error(conn.error_text());
      sqlite3_finalize(stmt);
      return error;
    }
  }
  sqlite3_finalize(stmt);
  return advance_db_version(conn, version);
}

}  // namespace

int TableInfo::column_index(std::string_view cid) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == cid) return static_cast<int>(i);
  return -1;
}

Result<TableInfo> read_table_info(Connection& conn, std::string_view table) {
  auto lookup = conn.statement("SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
  if (!lookup.is_ok()) return lookup.status();
  TableInfo info;
  {
    StatementScope scope(lookup.value());
    sqlite3_bind_text(scope.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(scope.get()) != SQLITE_ROW) return Status::error("no such table: " + std::string(table));
    info.name = reinterpret_cast<const char*>(sqlite3_column_text(scope.get(), 0));
  }
  if (is_internal_name(info.name)) return Status::error("table cannot be replicated: " + info.name);

  auto columns = conn.statement("SELECT name, type, pk FROM pragma_table_info(?1, 'main') ORDER BY cid");
  if (!columns.is_ok()) return columns.status();
  StatementScope scope(columns.value());
  sqlite3_bind_text(scope.get(), 1, info.name.c_str(), -1, SQLITE_TRANSIENT);
  int pk_count = 0;
  while (sqlite3_step(scope.get()) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(scope.get(), 0));
    const unsigned char* type = sqlite3_column_text(scope.get(), 1);
    if (name == kRowMarkerCid) return Status::error("column name is reserved: " + name);
    if (sqlite3_column_int(scope.get(), 2) > 0) {
      ++pk_count;
      info.pk = name;
      info.pk_affinity = affinity_of(type ? reinterpret_cast<const char*>(type) : "");
    } else {
      info.columns.push_back(name);
      info.column_affinities.push_back(affinity_of(type ? reinterpret_cast<const char*>(type) : ""));
    }
  }
  if (pk_count != 1) return Status::error("table needs exactly one primary key column: " + info.name);

  auto list = conn.statement("SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'");
  if (!list.is_ok()) return list.status();
  StatementScope list_scope(list.value());
  sqlite3_bind_text(list_scope.get(), 1, info.name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(list_scope.get()) != SQLITE_ROW) return Status::error("no such table: " + info.name);
  if (sqlite3_column_int(list_scope.get(), 0) == 0) {
    // The first name of the rowid that no column takes.
    for (const char* alias : {"rowid", "_rowid_", "oid"}) {
      bool taken = upper(info.pk) == upper(alias);
      for (const std::string& column : info.columns) taken = taken || upper(column) == upper(alias);
      if (!taken) {
        info.rowid_name = alias;
        break;
      }
    }
  }
  return info;
}

Result<std::vector<std::string>> replicated_table_names(Connection& conn) {
  std::vector<std::string> names;
  auto exists = conn.statement("SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND name = 'crsql_tables'");
  if (!exists.is_ok()) return exists.status();
  {
    StatementScope scope(exists.value());
    if (sqlite3_step(scope.get()) != SQLITE_ROW) return names;
  }
  auto list = conn.statement("SELECT name FROM main.crsql_tables ORDER BY name");
  if (!list.is_ok()) return list.status();
  StatementScope scope(list.value());
  while (sqlite3_step(scope.get()) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(scope.get(), 0)));
  return names;
}

// Every merged change names its table; reading the list and the columns each time would
// cost more than the merge itself. The schema version tells when to read them again.
namespace {

Status refresh_replicated_tables(Connection& conn) {
  auto version_stmt = conn.statement("PRAGMA main.schema_version");
  if (!version_stmt.is_ok()) return version_stmt.status();
  std::int64_t version = 0;
  {
    StatementScope scope(version_stmt.value());
    if (sqlite3_step(scope.get()) != SQLITE_ROW) return Status::error(conn.error_text());
    version = sqlite3_column_int64(scope.get(), 0);
  }
  if (version != conn.replicated_tables_version) {
    conn.forget_tables();
    auto names = replicated_table_names(conn);
    if (!names.is_ok()) return names.status();
    for (const std::string& name : names.value()) {
      auto info = read_table_info(conn, name);
      if (!info.is_ok()) return info.status();
      conn.replicated_tables.emplace(name, std::make_shared<const TableInfo>(std::move(info.value())));
    }
    conn.replicated_tables_version = version;
  }
  return Status::ok();
}

}  // namespace

Result<std::shared_ptr<const TableInfo>> replicated_table(Connection& conn, std::string_view table) {
  if (Status s = refresh_replicated_tables(conn); !s.is_ok()) return s;
  auto found = conn.replicated_tables.find(std::string(table));
  if (found == conn.replicated_tables.end()) return Status::error("not a replicated table: " + std::string(table));
  return found->second;
}

Status ensure_metadata_tables(Connection& conn) { return conn.exec(kMetadataSql); }

Status make_replicated(Connection& conn, std::string_view table) {
  auto info = read_table_info(conn, table);
  if (!info.is_ok()) return info.status();
  const TableInfo& t = info.value();
  for (const std::string& sql : {std::string(kMetadataSql), clock_tables_sql(t)}) {
    if (Status s = conn.exec(sql); !s.is_ok()) return s;
  }
  auto reg = conn.statement("INSERT OR IGNORE INTO crsql_tables (name) VALUES (?1)");
  if (!reg.is_ok()) return reg.status();
  {
    StatementScope scope(reg.value());
    sqlite3_bind_text(scope.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(scope.get()) != SQLITE_DONE) return Status::error(conn.error_text());
  }
  conn.forget_tables();
  // Every replicated table's triggers bound their versions by all tables' clocks, this
  // one's included from now on.
  auto names = replicated_table_names(conn);
  if (!names.is_ok()) return names.status();
  for (const std::string& name : names.value()) {
    if (name == t.name) continue;
    auto other = read_table_info(conn, name);
    if (!other.is_ok()) return other.status();
    if (Status s = write_persistent_triggers(conn, other.value(), names.value()); !s.is_ok()) return s;
  }
  if (Status s = write_persistent_triggers(conn, t, names.value()); !s.is_ok()) return s;
  if (Status s = record_untracked_rows(conn, t); !s.is_ok()) return s;
  conn.forget_tables();
  return conn.exec(drop_transaction_triggers_sql(t) + transaction_triggers_sql(t));
}

Status begin_alter(Connection& conn, std::string_view table) {
  auto info = replicated_table(conn, table);
  if (!info.is_ok()) return info.status();
  const std::shared_ptr<const TableInfo> t = info.value();
  conn.columns_before_alter[t->name] = t->columns;
  // Inserts left for later are recorded while the triggers that know about them are there.
  if (Status s = flush_deferred(conn); !s.is_ok()) return s;
  return conn.exec(drop_transaction_triggers_sql(*t) + drop_persistent_triggers_sql(*t));
}

Status commit_alter(Connection& conn, std::string_view table) {
  auto info = replicated_table(conn, table);
  if (!info.is_ok()) return info.status();
  // A copy: the statements below change the schema, and with it the cached layouts.
  const std::shared_ptr<const TableInfo> layout = info.value();
  const TableInfo& t = *layout;
  // Columns present now that were not when the alteration began; without a matching
  // begin, none are known to be new.
  std::vector<std::string> added;
  if (auto before = conn.columns_before_alter.find(t.name); before != conn.columns_before_alter.end()) {
    for (const std::string& column : t.columns)
      if (std::find(before->second.begin(), before->second.end(), column) == before->second.end())
        added.push_back(column);
    conn.columns_before_alter.erase(before);
  }
  auto names = replicated_table_names(conn);
  if (!names.is_ok()) return names.status();
  if (Status s = write_persistent_triggers(conn, t, names.value()); !s.is_ok()) return s;
  if (Status s = record_added_columns(conn, t, added); !s.is_ok()) return s;
  if (Status s = record_untracked_rows(conn, t); !s.is_ok()) return s;
  return conn.exec(drop_transaction_triggers_sql(t) + transaction_triggers_sql(t));
}

// Files written by earlier builds hold recording triggers of another form; they are
// rewritten (rows and clocks stay as they are) before this connection's transaction
// triggers, which rely on the current form, are installed.
Status install_transaction_triggers(Connection& conn) {
  auto names = replicated_table_names(conn);
  if (!names.is_ok()) return names.status();
  std::vector<TableInfo> tables;
  for (const std::string& name : names.value()) {
    auto info = read_table_info(conn, name);
    if (!info.is_ok()) return info.status();
    tables.push_back(std::move(info.value()));
  }
  if (tables.empty()) return Status::ok();
  auto has_tracked = conn.statement("SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND name = 'crsql_tracked'");
  if (!has_tracked.is_ok()) return has_tracked.status();
  bool tracked_table = false;
  {
    StatementScope scope(has_tracked.value());
    tracked_table = sqlite3_step(scope.get()) == SQLITE_ROW;
  }
  bool current = tracked_table;
  std::vector<const TableInfo*> untracked;  // tables with a rowid but no tracked rowid yet
  for (const TableInfo& t : tables) {
    auto same = persistent_triggers_current(conn, t, names.value());
    if (!same.is_ok()) return same.status();
    current = current && same.value();
    if (t.rowid_name.empty()) continue;
    if (!tracked_table) {
      untracked.push_back(&t);
      continue;
    }
    auto tracked = conn.statement("SELECT 1 FROM crsql_tracked WHERE name = ?1");
    if (!tracked.is_ok()) return tracked.status();
    StatementScope scope(tracked.value());
    sqlite3_bind_text(scope.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(scope.get());
    if (rc == SQLITE_DONE) untracked.push_back(&t);
    else if (rc != SQLITE_ROW) return Status::error(conn.error_text());
  }
  if (!current || !untracked.empty()) {
    if (Status s = conn.exec("SAVEPOINT crsql_rewrite_triggers"); !s.is_ok()) return s;
    Status s = ensure_metadata_tables(conn);
    for (const TableInfo& t : tables) {
      if (s.is_ok()) s = write_persistent_triggers(conn, t, names.value());
    }
    // Files of earlier builds recorded every insert at once: one pass makes sure of it
    // before the tracked rowid is set.
    for (const TableInfo* t : untracked) {
      if (s.is_ok()) s = record_untracked_rows(conn, *t);
    }
    if (!s.is_ok()) {
      (void)conn.exec("ROLLBACK TO crsql_rewrite_triggers; RELEASE crsql_rewrite_triggers");
      return s;
    }
    if (Status r = conn.exec("RELEASE crsql_rewrite_triggers"); !r.is_ok()) return r;
    conn.forget_tables();
  }
  for (const TableInfo& t : tables) {
    if (Status s = conn.exec(drop_transaction_triggers_sql(t) + transaction_triggers_sql(t)); !s.is_ok()) return s;
  }
  // Inserts left for later by a connection that ended without recording them (a crash, or
  // no crsql_finalize): recorded now. Should the file be busy or read-only, they stay left
  // for the next write or export, which records them just as well.
  (void)flush_deferred(conn);
  return Status::ok();
}

// Every way of recording a change advances crsql_state's db_version to the change's
// version, except a local insert through this extension's transaction trigger, which only
// writes the row entry: the highest version among the row entries covers those.
Result<std::int64_t> newest_row_entry_version(Connection& conn) {
  if (Status s = refresh_replicated_tables(conn); !s.is_ok()) return s;
  std::int64_t newest = 0;
  for (const auto& [name, table] : conn.replicated_tables) {
    auto stmt = conn.statement("SELECT max(db_version) FROM " + table->rows_table());
    if (!stmt.is_ok()) return stmt.status();
    StatementScope scope(stmt.value());
    if (sqlite3_step(scope.get()) != SQLITE_ROW) return Status::error(conn.error_text());
    newest = std::max(newest, static_cast<std::int64_t>(sqlite3_column_int64(scope.get(), 0)));
  }
  return newest;
}

Result<std::int64_t> last_used_version(Connection& conn, std::int64_t state_version) {
  // Within a transaction whose version is chosen, nothing newer can have been recorded.
  if (conn.has_transaction_version(state_version)) return state_version;
  auto newest = newest_row_entry_version(conn);
  if (!newest.is_ok()) return newest.status();
  return std::max(state_version, newest.value());
}

Result<std::int64_t> last_db_version(Connection& conn) {
  auto stmt = conn.statement("SELECT db_version FROM crsql_state WHERE id = 1");
  if (!stmt.is_ok()) return stmt.status();
  std::int64_t state_version = 0;
  {
    StatementScope scope(stmt.value());
    int rc = sqlite3_step(scope.get());
    if (rc == SQLITE_ROW) state_version = sqlite3_column_int64(scope.get(), 0);
    else if (rc != SQLITE_DONE) return Status::error(conn.error_text());
  }
  return last_used_version(conn, state_version);
}

Status set_merging(Connection& conn, bool merging) {
  auto stmt = conn.statement("UPDATE crsql_state SET merging = ?1 WHERE id = 1");
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  sqlite3_bind_int(scope.get(), 1, merging ? 1 : 0);
  conn.merging = merging;
  if (sqlite3_step(scope.get()) != SQLITE_DONE) {
    conn.merging = false;
    return Status::error(conn.error_text());
  }
  return Status::ok();
}

Result<std::int64_t> begin_merging(Connection& conn) {
  auto stmt = conn.statement("UPDATE crsql_state SET merging = 1 WHERE id = 1 RETURNING db_version");
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  conn.merging = true;
  int rc = sqlite3_step(scope.get());
  std::int64_t state_version = 0;
  if (rc == SQLITE_ROW) {
    state_version = sqlite3_column_int64(scope.get(), 0);
  } else if (rc != SQLITE_DONE) {
    conn.merging = false;
    return Status::error(conn.error_text());
  }
  sqlite3_reset(scope.get());  // RETURNING: the update is done once the row is read
  return last_used_version(conn, state_version);
}

Status end_merging(Connection& conn, std::int64_t version) {
  auto stmt = conn.statement("UPDATE crsql_state SET db_version = max(db_version, ?1), merging = 0 WHERE id = 1");
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  sqlite3_bind_int64(scope.get(), 1, version);
  conn.merging = false;
  if (sqlite3_step(scope.get()) != SQLITE_DONE) return Status::error(conn.error_text());
  return Status::ok();
}

Status advance_db_version(Connection& conn, std::int64_t version) {
  auto stmt = conn.statement("UPDATE crsql_state SET db_version = max(db_version, ?1) WHERE id = 1");
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  sqlite3_bind_int64(scope.get(), 1, version);
  if (sqlite3_step(scope.get()) != SQLITE_DONE) return Status::error(conn.error_text());
  return Status::ok();
}

Status catch_up_state_version(Connection& conn) {
  auto names = replicated_table_names(conn);
  if (!names.is_ok()) return names.status();
  if (names.value().empty()) return Status::ok();
  auto last = last_db_version(conn);
  if (!last.is_ok()) return last.status();
  return advance_db_version(conn, last.value());
}

Status flush_deferred(Connection& conn) {
  if (Status s = refresh_replicated_tables(conn); !s.is_ok()) return s;
  std::vector<std::shared_ptr<const TableInfo>> tables;
  for (const auto& [name, table] : conn.replicated_tables)
    if (!table->rowid_name.empty()) tables.push_back(table);
  for (const auto& t : tables) {
    const std::string range = deferred_range_sql(*t);
    auto pending = conn.statement("SELECT EXISTS (SELECT 1 FROM main." + quote_identifier(t->name) + " t WHERE " +
                                  range + ")");
    if (!pending.is_ok()) return pending.status();
    {
      StatementScope scope(pending.value());
      if (sqlite3_step(scope.get()) != SQLITE_ROW) return Status::error(conn.error_text());
      if (sqlite3_column_int(scope.get(), 0) == 0) continue;
    }
    // This connection's "tx_flush" does the work, all in this one statement: one commit when
    // the caller has no transaction (three statements would commit one by one). While an
    // alteration has the triggers dropped, nothing is done: its end records every row.
    auto flush = conn.statement("UPDATE crsql_tracked SET flush_requested = 1 WHERE name = ?1");
    if (!flush.is_ok()) return flush.status();
    StatementScope scope(flush.value());
    sqlite3_bind_text(scope.get(), 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(scope.get()) != SQLITE_DONE) return Status::error(conn.error_text());
  }
  return Status::ok();
}

}  // namespace crsql
