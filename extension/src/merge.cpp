#include "merge.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crr_schema.h"
#include "merge_rules.h"
#include "sql_literal.h"

namespace crsql {

// The statements a merge runs on one table, written once per table layout rather than
// for every change (each merged change runs several of them).
struct MergeSql {
  // Each statement takes the key as ?1. The numbers of the other parameters must match the bind
  // calls in the functions that run them.
  std::string local_row, local_column, row_exists, insert_marker, delete_row, new_life, clear_columns, column_clock;
  std::vector<std::string> local_value, write_value;  // by column index
};

namespace {

MergeSql merge_sql_for(const TableInfo& t) {
  // Identifiers cannot be bound as parameters, so they are quoted into the text. The main. prefix
  // keeps a temp table of the same name from being picked instead.
  const std::string table = "main." + quote_identifier(t.name), pk = quote_identifier(t.pk);
  MergeSql sql;
  sql.local_row = "SELECT cl, implicit, base_version, site FROM " + t.rows_table() + " WHERE pk = ?1";
  sql.local_column = "SELECT col_version, site FROM " + t.cols_table() + " WHERE pk = ?1 AND cid = ?2";
  sql.row_exists = "SELECT 1 FROM " + table + " WHERE " + pk + " = ?1";
  // A row that is already there stays untouched. A new one gets its key alone, and its other
  // columns take their defaults.
  sql.insert_marker = "INSERT INTO " + table + " (" + pk + ") VALUES (?1) ON CONFLICT (" + pk + ") DO NOTHING";
  sql.delete_row = "DELETE FROM " + table + " WHERE " + pk + " = ?1";
  // An upsert, as the row may still have an entry from an earlier life. Setting base_version and
  // implicit to 0 makes a column without a clock of its own count as unwritten in the new life,
  // which read_local_column relies on.
  sql.new_life = "INSERT INTO " + t.rows_table() +
                 " (pk, cl, base_version, db_version, seq, site, implicit)"
                 " VALUES (?1, ?2, 0, ?3, ?4, ?5, 0) ON CONFLICT (pk) DO UPDATE SET cl = excluded.cl,"
                 " base_version = 0, db_version = excluded.db_version, seq = excluded.seq,"
                 " site = excluded.site, implicit = 0";
  sql.clear_columns = "DELETE FROM " + t.cols_table() + " WHERE pk = ?1";
  sql.column_clock = "INSERT INTO " + t.cols_table() +
                     " (pk, cid, col_version, db_version, seq, site) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                     " ON CONFLICT (pk, cid) DO UPDATE SET col_version = excluded.col_version,"
                     " db_version = excluded.db_version, seq = excluded.seq, site = excluded.site";
  for (const std::string& column : t.columns) {
    const std::string col = quote_identifier(column);
    // Both vectors are filled in the order of t.columns, because CheckedChange::column indexes all
    // three.
    sql.local_value.push_back("SELECT " + col + " FROM " + table + " WHERE " + pk + " = ?1");
    // A missing row is created with this one value; an existing row keeps its other columns.
    sql.write_value.push_back("INSERT INTO " + table + " (" + pk + ", " + col + ") VALUES (?1, ?2) ON CONFLICT (" +
                              pk + ") DO UPDATE SET " + col + " = excluded." + col);
  }
  return sql;
}

// The merge statements of a table, kept with the connection's layouts of the tables (and
// held by each change, since a rollback may forget the layouts while it is merged).
std::shared_ptr<const MergeSql> merge_sql(Connection& conn, const std::shared_ptr<const TableInfo>& t) {
  auto& known = conn.merge_sql[t->name];
  // Layouts are compared by address, so a TableInfo read anew leads to new statements. The entry
  // holds the layout as well, which keeps its address from being reused for another one.
  if (!known.sql || known.layout != t) known = {t, std::make_shared<const MergeSql>(merge_sql_for(*t))};
  return known.sql;
}

// A change that passed check_change, with its key parsed and its column name turned into an index.
// `val` still points at the caller's SQLite value and is not owned, so it is usable only while
// that value lives.
struct CheckedChange {
  std::shared_ptr<const TableInfo> table;
  std::shared_ptr<const MergeSql> sql;
  SqlLiteral pk;
  int column = -1;  // -1: row marker
  std::int64_t col_version = 0;
  std::int64_t cl = 0;
  SiteId site{};
  sqlite3_value* val = nullptr;
};

// The row's entry in rows_table. Without an entry cl stays 0, which is below every incoming cl,
// since check_change demands at least 1. `site` is an ordinal of crsql_site_id, not a site id.
struct LocalRow {
  bool exists = false;
  std::int64_t cl = 0;
  // When set, columns without a clock entry count as written at base_version by `site`.
  bool implicit = false;
  std::int64_t base_version = 0;
  std::int64_t site = 0;
};

std::string text_of(sqlite3_value* v) {
  // The text is fetched before the byte count, since the conversion to text can change the length.
  // Copying by count keeps embedded zero bytes.
  const unsigned char* text = sqlite3_value_text(v);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_value_bytes(v)) : std::string();
}

// NULL has to be caught before the conversion: text_of would make it an empty string, which ranks
// above NULL in compare_values. The integer 12 becomes the bytes "12" and so compares equal to
// that text.
CellValue cell_of(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return CellValue::null();
  return CellValue::of(text_of(v));
}

// The integer a REAL column value becomes in a column of INTEGER or NUMERIC affinity, as
// SQLite decides it: only a whole number strictly inside the 64-bit range.
std::optional<std::int64_t> whole_number(double r) {
  if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(r);
  if (static_cast<double>(i) != r || i == INT64_MIN || i == INT64_MAX) return std::nullopt;
  return i;
}

// An incoming value as the column stores it, in the form replicas compare: the local
// value is read back from the table, where the column's affinity has already turned text
// such as "00", "1.0" or "3.0e+5" into the number 0, 1 or 300000. Compared as it came,
// "00" would beat the stored "0" every time the same change arrived again, and replicas
// that met two writes of one version in different orders would keep different values.
// Text that reads as a number is turned into that number in place (SQLite's numeric
// affinity, the first step of what the column does with it when it is written), which
// changes nothing in what the column then stores.
Result<CellValue> stored_form(Connection& conn, sqlite3_value* v, const std::string& affinity) {
  if (affinity != "INTEGER" && affinity != "NUMERIC" && affinity != "REAL") return cell_of(v);
  const int numeric = sqlite3_value_numeric_type(v);
  if (numeric != SQLITE_INTEGER && numeric != SQLITE_FLOAT) return cell_of(v);  // other text stays text
  if (affinity != "REAL") {
    if (numeric == SQLITE_INTEGER) return CellValue::of(std::to_string(sqlite3_value_int64(v)));
    if (auto whole = whole_number(sqlite3_value_double(v))) return CellValue::of(std::to_string(*whole));
    return cell_of(v);  // a REAL, in SQLite's own text form of it
  }
  if (numeric == SQLITE_FLOAT) return cell_of(v);
  // A whole number in a REAL column is stored as a REAL: SQLite writes its text.
  auto as_real = conn.statement("SELECT CAST(?1 AS REAL)");
  if (!as_real.is_ok()) return as_real.status();
  StatementScope scope(as_real.value());
  sqlite3_bind_value(scope.get(), 1, v);
  if (sqlite3_step(scope.get()) != SQLITE_ROW) return Status::error(conn.error_text());
  return cell_of(sqlite3_column_value(scope.get(), 0));
}

// Versions and causal lengths stay within 2^53: the front end carries them as JavaScript
// numbers, and a clock near the top of 64 bits could never be passed by a later local write.
constexpr std::int64_t kMaxClock = std::int64_t{1} << 53;

// The type is tested first because sqlite3_value_int64 would quietly turn text or NULL into some
// number. Both bounds are inclusive.
Result<std::int64_t> integer_field(sqlite3_value* v, const char* name, std::int64_t minimum,
                                   std::int64_t maximum = INT64_MAX) {
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return Status::error(std::string(name) + " must be an integer");
  std::int64_t value = sqlite3_value_int64(v);
  if (value < minimum) return Status::error(std::string(name) + " out of range");
  if (value > maximum) {
    return Status::error(std::string(name) + " out of range: above " + std::to_string(maximum));
  }
  return value;
}

// The literal must be of the kind the key column holds: a text key never matches a BLOB
// or a number of the same bytes, so such a key would make a second, unrelated row.
Status check_key_kind(const TableInfo& table, const SqlLiteral& pk) {
  using Kind = SqlLiteral::Kind;
  if (table.pk_affinity == "TEXT" && pk.kind != Kind::Text)
    return Status::error("pk of " + table.name + " must be a quoted text literal");
  if (table.pk_affinity == "INTEGER" && pk.kind != Kind::Integer)
    return Status::error("pk of " + table.name + " must be an integer literal");
  // A key column of another affinity takes a literal of any kind.
  return Status::ok();
}

// Returns the first error found. The table is resolved before the rest because the kind of the key
// and the index of the column are judged against its layout.
Result<CheckedChange> check_change(Connection& conn, const IncomingRow& row) {
  CheckedChange c;
  if (sqlite3_value_type(row.table) != SQLITE_TEXT) return Status::error("table must be text");
  auto table = replicated_table(conn, text_of(row.table));
  if (!table.is_ok()) return table.status();
  c.table = std::move(table.value());
  c.sql = merge_sql(conn, c.table);

  if (sqlite3_value_type(row.pk) != SQLITE_TEXT) return Status::error("pk must be the quoted text of the key");
  auto pk = parse_sql_literal(text_of(row.pk));
  if (!pk) return Status::error("malformed pk: not a quoted SQL value");
  c.pk = std::move(*pk);
  if (Status s = check_key_kind(*c.table, c.pk); !s.is_ok()) return s;

  if (sqlite3_value_type(row.cid) != SQLITE_TEXT) return Status::error("cid must be text");
  std::string cid = text_of(row.cid);
  // A row marker keeps column at -1. Any other name must be a column of the table, or the whole
  // change is refused.
  if (cid != kRowMarkerCid) {
    c.column = c.table->column_index(cid);
    if (c.column < 0) return Status::error("no such column: " + c.table->name + "." + cid);
  }

  if (sqlite3_value_type(row.site_id) != SQLITE_BLOB || sqlite3_value_bytes(row.site_id) != 16)
    return Status::error("site_id must be 16 bytes");
  // Copies 16 bytes whatever the blob holds, so the length test has to come first.
  std::memcpy(c.site.data(), sqlite3_value_blob(row.site_id), 16);

  // 0 stands for a row never seen here, so a change has to carry at least 1 to be able to win
  // against it.
  auto cl = integer_field(row.cl, "cl", 1, kMaxClock);
  if (!cl.is_ok()) return cl.status();
  c.cl = cl.value();
  auto col_version = integer_field(row.col_version, "col_version", 1, kMaxClock);
  if (!col_version.is_ok()) return col_version.status();
  c.col_version = col_version.value();
  // These two are checked but not kept: a winning change is stored under a version and seq of this
  // replica.
  if (auto v = integer_field(row.db_version, "db_version", 0, kMaxClock); !v.is_ok()) return v.status();
  if (auto v = integer_field(row.seq, "seq", 0); !v.is_ok()) return v.status();
  c.val = row.val;
  return c;
}

// Binding by kind keeps the key's storage class, so a blob key does not match a text key of the
// same bytes. The data pointer of an empty std::string is not null, so an empty text or blob is
// bound as an empty value and not as NULL.
void bind_pk(sqlite3_stmt* stmt, int index, const SqlLiteral& pk) {
  switch (pk.kind) {
    case SqlLiteral::Kind::Integer: sqlite3_bind_int64(stmt, index, pk.integer); break;
    case SqlLiteral::Kind::Real: sqlite3_bind_double(stmt, index, pk.real); break;
    case SqlLiteral::Kind::Text:
      sqlite3_bind_text(stmt, index, pk.bytes.data(), static_cast<int>(pk.bytes.size()), SQLITE_TRANSIENT);
      break;
    case SqlLiteral::Kind::Blob:
      sqlite3_bind_blob(stmt, index, pk.bytes.data(), static_cast<int>(pk.bytes.size()), SQLITE_TRANSIENT);
      break;
  }
}

// The changed column's name, bound without a copy: the layout outlives the statement's use.
void bind_column_name(sqlite3_stmt* stmt, int index, const CheckedChange& c) {
  // For column changes only: the -1 of a row marker would index outside the list.
  const std::string& name = c.table->columns[c.column];
  sqlite3_bind_text(stmt, index, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
}

// A key without an entry gives a default LocalRow rather than an error; merge_change tells the two
// apart by `exists`.
Result<LocalRow> read_local_row(Connection& conn, const CheckedChange& c) {
  auto stmt = conn.statement(c.sql->local_row);
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  bind_pk(scope.get(), 1, c.pk);
  LocalRow row;
  int rc = sqlite3_step(scope.get());
  if (rc == SQLITE_ROW) {
    row.exists = true;
    row.cl = sqlite3_column_int64(scope.get(), 0);
    row.implicit = sqlite3_column_int(scope.get(), 1) != 0;
    row.base_version = sqlite3_column_int64(scope.get(), 2);
    row.site = sqlite3_column_int64(scope.get(), 3);
  } else if (rc != SQLITE_DONE) {
    return Status::error(conn.error_text());
  }
  return row;
}

// Asks the table itself, not the clock tables. merge_change uses the difference between them to
// spot an insert that has not been recorded yet.
Result<bool> row_exists(Connection& conn, const CheckedChange& c) {
  auto stmt = conn.statement(c.sql->row_exists);
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  bind_pk(scope.get(), 1, c.pk);
  int rc = sqlite3_step(scope.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Status::error(conn.error_text());
}

// The clock tables store sites as ordinals, which each replica hands out in its own order.
// Breaking a tie the same way everywhere needs the 16 bytes of the id.
Result<SiteId> site_of_ordinal(Connection& conn, std::int64_t ordinal) {
  auto stmt = conn.statement("SELECT site_id FROM crsql_site_id WHERE ordinal = ?1");
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  sqlite3_bind_int64(scope.get(), 1, ordinal);
  if (sqlite3_step(scope.get()) != SQLITE_ROW || sqlite3_column_bytes(scope.get(), 0) != 16)
    return Status::error("unknown site ordinal");
  SiteId site;
  std::memcpy(site.data(), sqlite3_column_blob(scope.get(), 0), 16);
  return site;
}

// The site's ordinal, numbering the site on first sight (a write only then).
Result<std::int64_t> ordinal_of_site(Connection& conn, const SiteId& site) {
  auto insert = conn.statement("INSERT OR IGNORE INTO crsql_site_id (site_id) VALUES (?1)");
  auto select = conn.statement("SELECT ordinal FROM crsql_site_id WHERE site_id = ?1");
  if (!insert.is_ok()) return insert.status();
  if (!select.is_ok()) return select.status();
  // The first round looks the site up and inserts it if it is missing; the second finds the
  // ordinal just given. If the site cannot be found even then, the loop runs out and the error
  // below is returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      StatementScope scope(select.value());
      sqlite3_bind_blob(scope.get(), 1, site.data(), 16, SQLITE_TRANSIENT);
      int rc = sqlite3_step(scope.get());
      if (rc == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(scope.get(), 0));
      if (rc != SQLITE_DONE) return Status::error(conn.error_text());
    }
    StatementScope scope(insert.value());
    sqlite3_bind_blob(scope.get(), 1, site.data(), 16, SQLITE_TRANSIENT);
    if (sqlite3_step(scope.get()) != SQLITE_DONE) return Status::error(conn.error_text());
  }
  return Status::error("site id could not be numbered");
}

Result<CellValue> read_local_value(Connection& conn, const CheckedChange& c) {
  auto stmt = conn.statement(c.sql->local_value[c.column]);
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  bind_pk(scope.get(), 1, c.pk);
  int rc = sqlite3_step(scope.get());
  if (rc == SQLITE_ROW) return cell_of(sqlite3_column_value(scope.get(), 0));
  // No such row in the table: the value counts as NULL, which ranks lowest in compare_values.
  if (rc == SQLITE_DONE) return CellValue::null();
  return Status::error(conn.error_text());
}

// The local clock of the changed column within the row's current life.
Result<std::optional<ColumnClock>> read_local_column(Connection& conn, const CheckedChange& c, const LocalRow& row) {
  std::optional<ColumnClock> clock;
  auto stmt = conn.statement(c.sql->local_column);
  if (!stmt.is_ok()) return stmt.status();
  std::optional<std::int64_t> site_ordinal;
  {
    StatementScope scope(stmt.value());
    bind_pk(scope.get(), 1, c.pk);
    bind_column_name(scope.get(), 2, c);
    int rc = sqlite3_step(scope.get());
    if (rc == SQLITE_ROW) {
      clock = ColumnClock{sqlite3_column_int64(scope.get(), 0), {}, {}};
      site_ordinal = sqlite3_column_int64(scope.get(), 1);
    } else if (rc != SQLITE_DONE) {
      return Status::error(conn.error_text());
    }
  }
  // The column's own entry goes first; only without one does a live implicit row lend its
  // base_version and site. With cl 1, implicit set and base_version 1, an incoming col_version 2
  // wins, while a 1 is a tie that goes on to the values. If neither source applies, the result is
  // empty and the incoming write wins.
  if (!clock && row.implicit && is_live(row.cl)) {
    clock = ColumnClock{row.base_version, {}, {}};
    site_ordinal = row.site;
  }
  if (!clock) return clock;
  auto site = site_of_ordinal(conn, *site_ordinal);
  if (!site.is_ok()) return site.status();
  clock->site = site.value();
  // The clock entry holds no value, so it comes from the table. It is needed when the col_versions
  // are equal.
  auto value = read_local_value(conn, c);
  if (!value.is_ok()) return value.status();
  clock->value = std::move(value.value());
  return clock;
}

// For statements that return no rows; a SQLITE_ROW would count as an error here.
Status step_done(Connection& conn, sqlite3_stmt* stmt) {
  return sqlite3_step(stmt) == SQLITE_DONE ? Status::ok() : Status::error(conn.error_text());
}

// Writes the changed column's value, or with `marker_only` makes sure the row exists.
Status write_row_value(Connection& conn, const CheckedChange& c, bool marker_only) {
  // A row marker has no column to write, so it gets the insert of the bare key even without
  // `marker_only`.
  const bool column = !marker_only && c.column >= 0;
  auto stmt = conn.statement(column ? c.sql->write_value[c.column] : c.sql->insert_marker);
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  bind_pk(scope.get(), 1, c.pk);
  // The SQLite value itself is bound, not the text form made for comparing.
  if (column) sqlite3_bind_value(scope.get(), 2, c.val);
  return step_done(conn, scope.get());
}

Status delete_row(Connection& conn, const CheckedChange& c) {
  auto stmt = conn.statement(c.sql->delete_row);
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  bind_pk(scope.get(), 1, c.pk);
  return step_done(conn, scope.get());
}

// The row enters life c.cl: its marker takes the origin's site; earlier column clocks lapse.
Status start_new_life(Connection& conn, const CheckedChange& c, std::int64_t version, std::int64_t seq,
                      std::int64_t site) {
  // An odd cl makes sure the row is there, an even one removes it. With a local cl of 1, an
  // incoming 2 deletes the row; a 3 after that puts the key back.
  Status s = is_live(c.cl) ? write_row_value(conn, c, true) : delete_row(conn, c);
  if (!s.is_ok()) return s;
  auto upsert = conn.statement(c.sql->new_life);
  auto clear = conn.statement(c.sql->clear_columns);
  if (!upsert.is_ok()) return upsert.status();
  if (!clear.is_ok()) return clear.status();
  {
    StatementScope scope(upsert.value());
    bind_pk(scope.get(), 1, c.pk);
    sqlite3_bind_int64(scope.get(), 2, c.cl);
    sqlite3_bind_int64(scope.get(), 3, version);
    sqlite3_bind_int64(scope.get(), 4, seq);
    sqlite3_bind_int64(scope.get(), 5, site);
    if (Status st = step_done(conn, scope.get()); !st.is_ok()) return st;
  }
  // An old clock left at 5 would make a write of version 1 in the new life lose, though nobody has
  // written the column in this life.
  StatementScope scope(clear.value());
  bind_pk(scope.get(), 1, c.pk);
  return step_done(conn, scope.get());
}

Status write_column(Connection& conn, const CheckedChange& c, std::int64_t version, std::int64_t seq,
                    std::int64_t site) {
  if (Status s = write_row_value(conn, c, false); !s.is_ok()) return s;
  auto upsert = conn.statement(c.sql->column_clock);
  if (!upsert.is_ok()) return upsert.status();
  StatementScope scope(upsert.value());
  bind_pk(scope.get(), 1, c.pk);
  bind_column_name(scope.get(), 2, c);
  // The origin's col_version is stored as received. A number counted here could differ between
  // replicas and make them settle later conflicts differently.
  sqlite3_bind_int64(scope.get(), 3, c.col_version);
  sqlite3_bind_int64(scope.get(), 4, version);
  sqlite3_bind_int64(scope.get(), 5, seq);
  sqlite3_bind_int64(scope.get(), 6, site);
  return step_done(conn, scope.get());
}

// Runs between begin_merging, which read `last_version`, and end_merging.
Result<std::int64_t> apply_decision(Connection& conn, const CheckedChange& c, const MergeDecision& decision,
                                    std::int64_t last_version) {
  std::int64_t version = conn.transaction_version(last_version);
  // The row's entry takes seq and the column's takes seq + 1, so a change that writes both keeps
  // them apart and in order. Two are reserved even when only one is used.
  std::int64_t seq = conn.reserve_seq(2);
  auto site = ordinal_of_site(conn, c.site);
  if (!site.is_ok()) return site.status();
  // Must run before write_column, as it clears all column clocks of the key and would take the
  // newly written one with them.
  if (decision.start_new_life) {
    if (Status s = start_new_life(conn, c, version, seq, site.value()); !s.is_ok()) return s;
  }
  if (decision.write_column) {
    if (Status s = write_column(conn, c, version, seq + 1, site.value()); !s.is_ok()) return s;
  }
  return version;
}

}  // namespace

Status merge_change(Connection& conn, const IncomingRow& row) {
  auto checked = check_change(conn, row);
  if (!checked.is_ok()) return checked.status();
  const CheckedChange& c = checked.value();

  auto local_row = read_local_row(conn, c);
  if (!local_row.is_ok()) return local_row.status();
  if (!local_row.value().exists || !is_live(local_row.value().cl)) {
    // A row here without a live entry is an insert left for later: recorded first, so that
    // the change meets the row's clock rather than none.
    auto deferred = row_exists(conn, c);
    if (!deferred.is_ok()) return deferred.status();
    if (deferred.value()) {
      if (Status s = flush_deferred(conn); !s.is_ok()) return s;
      local_row = read_local_row(conn, c);
      if (!local_row.is_ok()) return local_row.status();
    }
  }
  LocalClock local{local_row.value().cl, std::nullopt};
  IncomingChange incoming{c.cl, c.column < 0, ColumnClock{c.col_version, {}, c.site}};
  if (c.column >= 0) {
    auto value = stored_form(conn, c.val, c.table->column_affinities[c.column]);
    if (!value.is_ok()) return value.status();
    incoming.column.value = std::move(value.value());
    if (local.cl == c.cl) {
      auto column = read_local_column(conn, c, local_row.value());
      if (!column.is_ok()) return column.status();
      local.column = std::move(column.value());
    }
  }
  MergeDecision decision = decide_merge(local, incoming);
  if (!decision.changes_anything()) return Status::ok();

  auto last = begin_merging(conn);
  if (!last.is_ok()) return last.status();
  auto applied = apply_decision(conn, c, decision, last.value());
  if (!applied.is_ok()) {
    (void)set_merging(conn, false);
    return applied.status();
  }
  return end_merging(conn, applied.value());
}

}  // namespace crsql
