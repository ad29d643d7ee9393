/*
 * Presents the recorded changes of every replicated table as rows of one virtual table,
 * crsql_changes, and merges each row inserted into it. For a read, x_best_index packs the usable
 * db_version bounds and the requested order into idxNum; x_filter unpacks them into the cursor,
 * writes out deferred inserts, then gathers rows table by table from the clock tables into memory.
 * x_next and x_eof only walk that list, apart from the newest-first case. The val column is not
 * gathered: x_column queries the base table for it when asked. Inserts take a separate path,
 * through x_update to merge_change.
 */
#include "changes_vtab.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crr_schema.h"
#include "merge.h"

namespace crsql {
namespace {

// The order must match the columns in kSchema, because SQLite refers to columns by their position
// there. x_update relies on the same order, shifted by two, when it reads its arguments.
enum Column { kTable, kPk, kCid, kVal, kColVersion, kDbVersion, kSiteId, kCl, kSeq };

constexpr const char* kSchema =
    "CREATE TABLE x([table] TEXT, [pk] BLOB, [cid] TEXT, [val] ANY, [col_version] INTEGER,"
    " [db_version] INTEGER, [site_id] BLOB, [cl] INTEGER, [seq] INTEGER)";

// idxNum bits
constexpr int kLowerBoundExclusive = 1;  // argv[0]: db_version > value
// x_best_index sets at most one of the two lower-bound bits, and likewise at most one of the two
// upper-bound bits.
constexpr int kLowerBoundInclusive = 2;  // argv[0]: db_version >= value
constexpr int kSorted = 4;               // rows come ordered by db_version, seq
// Rows come newest first and only db_version is read, as in SELECT max(db_version): the
// cursor answers the first row from the clock tables' db_version indexes and reads the
// rest only if asked for a second row (SQLite stops after the first for max()).
constexpr int kNewestFirst = 8;
// An upper bound on db_version, in the argument after the lower bound (when there is one):
// a paged export reads one window of versions instead of every change above its start.
constexpr int kUpperBoundInclusive = 16;  // db_version <= value
constexpr int kUpperBoundExclusive = 32;  // db_version < value

// An owned copy of a primary key value.
struct KeyValue {
  // Tells which of the fields below holds the value. For SQLITE_NULL none of them does.
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;

  // The copy is needed because a value taken from a statement's column is only valid until that
  // statement is stepped again, while the cursor keeps its keys for the whole scan.
  static KeyValue of(sqlite3_value* v) {
    KeyValue k;
    k.type = sqlite3_value_type(v);
    if (k.type == SQLITE_INTEGER) k.integer = sqlite3_value_int64(v);
    else if (k.type == SQLITE_FLOAT) k.real = sqlite3_value_double(v);
    else if (k.type == SQLITE_TEXT || k.type == SQLITE_BLOB) {
      // The text or blob is fetched before its length is asked for, as SQLite advises: fetching
      // may convert the value and so change its size in bytes.
      const void* data = k.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
      k.bytes.assign(static_cast<const char*>(data), sqlite3_value_bytes(v));
    }
    return k;
  }
  // The type code comes first so that equal-looking keys of different types stay apart: integer 5
  // gives "15" (SQLITE_INTEGER is 1), while text '5' gives "35" (SQLITE_TEXT is 3).
  std::string hash_key() const {
    std::string key(1, static_cast<char>('0' + type));
    if (type == SQLITE_INTEGER) key += std::to_string(integer);
    else if (type == SQLITE_FLOAT) key += std::to_string(real);
    else key += bytes;
    return key;
  }
  // Binds with the key's original type, so the comparison with the stored primary key behaves as
  // it did for the value that was read. SQLITE_TRANSIENT makes SQLite take its own copy of the
  // bytes.
  void bind(sqlite3_stmt* stmt, int index) const {
    switch (type) {
      case SQLITE_INTEGER: sqlite3_bind_int64(stmt, index, integer); break;
      case SQLITE_FLOAT: sqlite3_bind_double(stmt, index, real); break;
      case SQLITE_TEXT: sqlite3_bind_text(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT); break;
      case SQLITE_BLOB: sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT); break;
      default: sqlite3_bind_null(stmt, index);
    }
  }
  void result(sqlite3_context* ctx) const {
    switch (type) {
      case SQLITE_INTEGER: sqlite3_result_int64(ctx, integer); break;
      case SQLITE_FLOAT: sqlite3_result_double(ctx, real); break;
      case SQLITE_TEXT: sqlite3_result_text(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT); break;
      case SQLITE_BLOB: sqlite3_result_blob(ctx, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT); break;
      default: sqlite3_result_null(ctx);
    }
  }
};

// One listed change without its value. It refers to tables, keys and sites by number, so the
// cursor's vectors can grow while rows are gathered without leaving a dangling reference.
struct ChangeRow {
  std::uint32_t table;
  std::uint32_t key;  // index into the cursor's keys
  // Otherwise an index into TableInfo::columns of the row's table.
  std::int32_t column;  // -1: the row marker
  // The site here is an ordinal, which x_column turns into the full id through the cursor's sites
  // map.
  std::int64_t col_version, db_version, cl, seq, site;
};

// base has to stay the first member: SQLite only holds a pointer to it, and the callbacks cast
// that pointer back to the whole struct.
struct ChangesVtab {
  sqlite3_vtab base{};
  // Borrowed from the module registration; x_disconnect frees the table object but not the
  // connection.
  Connection* conn = nullptr;
};

// The state of one scan. As in ChangesVtab, base must come first for the casts in the callbacks to
// hold.
struct ChangesCursor {
  sqlite3_vtab_cursor base{};
  Connection* conn = nullptr;
  std::vector<TableInfo> tables;
  std::vector<KeyValue> keys;
  std::vector<ChangeRow> rows;
  // Site ordinal, as stored in the clock tables, to site id.
  std::unordered_map<std::int64_t, std::string> sites;
  // Index into rows; x_rowid also hands it out as the rowid.
  std::size_t position = 0;
  // kNewestFirst: the first row is known only by its db_version until more is asked.
  bool newest_only = false;
  // Only meaningful while newest_only is true.
  std::int64_t newest_version = 0;
  // The window of versions to read, exclusive below and inclusive above, whichever operators the
  // query used. The defaults leave both ends open.
  std::int64_t above = LLONG_MIN;
  std::int64_t at_most = LLONG_MAX;
};

// The columns of a row clocked above `at_most`: with an upper bound they were not listed
// among the explicit columns, yet they are not implicit either.
Status columns_clocked_above(Connection& conn, const TableInfo& t, const KeyValue& key, std::int64_t at_most,
                             std::unordered_set<std::string>& later) {
  // Example: a row is clocked at version 8 and one of its columns was changed at 12. A read up to
  // 10 lists the row but not that column entry, so without this query collect_table would take the
  // column for an implicit one and report it at version 8.
  auto stmt = conn.statement("SELECT cid FROM " + t.cols_table() + " WHERE pk = ?1 AND db_version > ?2");
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  key.bind(scope.get(), 1);
  sqlite3_bind_int64(scope.get(), 2, at_most);
  int rc;
  while ((rc = sqlite3_step(scope.get())) == SQLITE_ROW) later.insert(reinterpret_cast<const char*>(sqlite3_column_text(scope.get(), 0)));
  return rc == SQLITE_DONE ? Status::ok() : Status::error(conn.error_text());
}

// Works in two passes whose order matters. The first lists the columns that have a clock entry of
// their own and remembers them; the second lists the row entries and fills in, for rows flagged
// implicit, a change for each column the first pass did not see.
Status collect_table(ChangesCursor& cur, std::uint32_t table_index, std::int64_t above, std::int64_t at_most) {
  const TableInfo& t = cur.tables[table_index];
  Connection& conn = *cur.conn;
  std::unordered_set<std::string> explicit_columns;  // key + '\x1f' + cid

  // The join supplies cl, which is stored per row and not per column. It also drops column entries
  // that have no row entry.
  auto cols = conn.statement("SELECT c.pk, c.cid, c.col_version, c.db_version, c.seq, c.site, r.cl FROM " +
                             t.cols_table() + " c JOIN " + t.rows_table() +
                             " r ON r.pk = c.pk WHERE c.db_version > ?1 AND c.db_version <= ?2");
  if (!cols.is_ok()) return cols.status();
  {
    StatementScope scope(cols.value());
    sqlite3_bind_int64(scope.get(), 1, above);
    sqlite3_bind_int64(scope.get(), 2, at_most);
    int rc;
    while ((rc = sqlite3_step(scope.get())) == SQLITE_ROW) {
      sqlite3_stmt* s = scope.get();
      std::string cid(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
      KeyValue key = KeyValue::of(sqlite3_column_value(s, 0));
      // Remembered before the dropped-column test and before key is moved from below.
      explicit_columns.insert(key.hash_key() + '\x1f' + cid);
      int column = t.column_index(cid);
      if (column < 0) continue;  // a column dropped since
      cur.keys.push_back(std::move(key));
      cur.rows.push_back({table_index, static_cast<std::uint32_t>(cur.keys.size() - 1), column,
                          sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3), sqlite3_column_int64(s, 6),
                          sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5)});
    }
    if (rc != SQLITE_DONE) return Status::error(conn.error_text());
  }

  // Column entries never carry a version below their row entry's (they are written after
  // the row's creation), so every explicit column of a row listed here was listed above.
  auto rows = conn.statement("SELECT pk, cl, base_version, db_version, seq, site, implicit FROM " + t.rows_table() +
                             " WHERE db_version > ?1 AND db_version <= ?2");
  // The second pass: one marker per row entry in the window, followed by the row's implicit
  // columns.
  if (!rows.is_ok()) return rows.status();
  StatementScope scope(rows.value());
  sqlite3_bind_int64(scope.get(), 1, above);
  sqlite3_bind_int64(scope.get(), 2, at_most);
  int rc;
  while ((rc = sqlite3_step(scope.get())) == SQLITE_ROW) {
    sqlite3_stmt* s = scope.get();
    cur.keys.push_back(KeyValue::of(sqlite3_column_value(s, 0)));
    auto key = static_cast<std::uint32_t>(cur.keys.size() - 1);
    // base becomes the col_version of the implicit columns; the remaining clock values are shared
    // with the row entry.
    std::int64_t cl = sqlite3_column_int64(s, 1), base = sqlite3_column_int64(s, 2),
                 version = sqlite3_column_int64(s, 3), seq = sqlite3_column_int64(s, 4),
                 site = sqlite3_column_int64(s, 5);
    // The marker has no column version of its own, so cl fills both col_version and cl.
    cur.rows.push_back({table_index, key, -1, cl, version, cl, seq, site});
    // Column changes are filled in only for a row with the implicit flag set and an odd cl; any
    // other row adds just its marker in this pass.
    if (sqlite3_column_int(s, 6) == 0 || cl % 2 == 0) continue;
    std::string prefix = cur.keys[key].hash_key() + '\x1f';
    std::unordered_set<std::string> later;
    // Without an upper bound no entry can lie above the window, so the extra query per row is
    // spared.
    if (at_most != LLONG_MAX) {
      if (Status s = columns_clocked_above(conn, t, cur.keys[key], at_most, later); !s.is_ok()) return s;
    }
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
      if (explicit_columns.count(prefix + t.columns[i]) || later.count(t.columns[i])) continue;
      // Each implicit column gets a fixed seq after the marker's: with the marker at seq 4,
      // columns[0] gets 5 and columns[2] gets 7. A skipped column leaves its number unused, so the
      // others do not shift.
      cur.rows.push_back({table_index, key, static_cast<std::int32_t>(i), base, version, cl,
                          seq + 1 + static_cast<std::int64_t>(i), site});
    }
  }
  return rc == SQLITE_DONE ? Status::ok() : Status::error(conn.error_text());
}

// Loads the whole ordinal-to-id map once per gathering, so that x_column needs no query for each
// site_id it returns.
Status load_sites(ChangesCursor& cur) {
  auto stmt = cur.conn->statement("SELECT ordinal, site_id FROM crsql_site_id");
  if (!stmt.is_ok()) return stmt.status();
  StatementScope scope(stmt.value());
  while (sqlite3_step(scope.get()) == SQLITE_ROW) {
    const char* blob = static_cast<const char*>(sqlite3_column_blob(scope.get(), 1));
    cur.sites[sqlite3_column_int64(scope.get(), 0)] = std::string(blob, sqlite3_column_bytes(scope.get(), 1));
  }
  return Status::ok();
}

// The highest db_version among the changes collect_table would list for this table, or
// LLONG_MIN when it has none. Both clock tables are indexed on db_version.
Result<std::int64_t> newest_version(Connection& conn, const TableInfo& t) {
  // LLONG_MIN stands for "no changes" and loses against every other version when find_newest takes
  // the maximum.
  std::int64_t newest = LLONG_MIN;
  auto rows = conn.statement("SELECT max(db_version) FROM " + t.rows_table());
  if (!rows.is_ok()) return rows.status();
  {
    StatementScope scope(rows.value());
    int rc = sqlite3_step(scope.get());
    if (rc != SQLITE_ROW) return Status::error(conn.error_text());
    // max() over an empty table still returns one row, holding NULL; newest then keeps its
    // starting value.
    if (sqlite3_column_type(scope.get(), 0) != SQLITE_NULL) newest = sqlite3_column_int64(scope.get(), 0);
  }
  // Column entries of dropped columns, or without their row's entry, are not listed.
  auto cols = conn.statement("SELECT c.db_version, c.cid FROM " + t.cols_table() + " c WHERE EXISTS (SELECT 1 FROM " +
                             t.rows_table() + " r WHERE r.pk = c.pk) ORDER BY c.db_version DESC");
  if (!cols.is_ok()) return cols.status();
  StatementScope scope(cols.value());
  int rc;
  while ((rc = sqlite3_step(scope.get())) == SQLITE_ROW) {
    std::int64_t version = sqlite3_column_int64(scope.get(), 0);
    // Versions arrive in descending order, so once one is not above the row entries' maximum, no
    // later one can be either.
    if (version <= newest) return newest;
    // The first entry of a column that still exists is the answer. Example: with a row maximum of
    // 7 and column entries at 9 (dropped column) and 8 (existing column), 9 is passed over and 8
    // returned.
    if (t.column_index(reinterpret_cast<const char*>(sqlite3_column_text(scope.get(), 1))) >= 0) return version;
  }
  if (rc != SQLITE_DONE) return Status::error(conn.error_text());
  return newest;
}

// A bound on db_version as an integer: a real is rounded outwards (SQLite checks the
// constraint again itself, so a wider read is still right); nullopt for anything else.
std::optional<std::int64_t> integer_bound(sqlite3_value* arg, bool upper) {
  if (!arg) return std::nullopt;
  // Numeric-looking text is converted first, so a bound given as '12' counts as the integer 12.
  int type = sqlite3_value_numeric_type(arg);
  if (type == SQLITE_INTEGER) return sqlite3_value_int64(arg);
  const double real = sqlite3_value_double(arg);
  // The 9e18 limit keeps the cast below within the range of a 64-bit integer, which ends near
  // 9.22e18; NaN and the infinities are refused too.
  if (type != SQLITE_FLOAT || !std::isfinite(real) || std::fabs(real) >= 9e18) return std::nullopt;
  // For example, > 4.5 becomes > 4 and still starts at version 5, while <= 4.5 becomes <= 5 and
  // leaves it to SQLite to reject version 5.
  return static_cast<std::int64_t>(upper ? std::ceil(real) : std::floor(real));
}

// Turns either lower operator into the exclusive form that collect_table binds: >= 5 becomes > 4.
// A missing or unusable bound gives LLONG_MIN, which means reading from the start. The comparison
// with LLONG_MIN keeps the subtraction from overflowing.
std::int64_t lower_bound_from(int idx_num, sqlite3_value* arg) {
  if (!(idx_num & (kLowerBoundExclusive | kLowerBoundInclusive))) return LLONG_MIN;
  std::optional<std::int64_t> bound = integer_bound(arg, false);
  if (!bound) return LLONG_MIN;
  return (idx_num & kLowerBoundInclusive) && *bound > LLONG_MIN ? *bound - 1 : *bound;
}

// The counterpart for the inclusive upper bound: < 10 becomes <= 9, and a missing or unusable
// bound gives LLONG_MAX.
std::int64_t upper_bound_from(int idx_num, sqlite3_value* arg) {
  if (!(idx_num & (kUpperBoundInclusive | kUpperBoundExclusive))) return LLONG_MAX;
  std::optional<std::int64_t> bound = integer_bound(arg, true);
  if (!bound) return LLONG_MAX;
  return (idx_num & kUpperBoundExclusive) && *bound < LLONG_MAX ? *bound - 1 : *bound;
}

// SQLite frees zErrMsg itself, so the text must come from its own allocator, and an earlier
// message is released before it is replaced. The "%s" format keeps percent signs in the message
// from being read as directives.
void set_error(sqlite3_vtab* vtab, const std::string& message) {
  sqlite3_free(vtab->zErrMsg);
  vtab->zErrMsg = sqlite3_mprintf("%s", message.c_str());
}

// aux is the Connection passed to register_changes_vtab. The schema is declared before anything is
// allocated, so the early return leaks nothing.
int x_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, kSchema);
  if (rc != SQLITE_OK) return rc;
  auto* vtab = new ChangesVtab();
  vtab->conn = static_cast<Connection*>(aux);
  *out = &vtab->base;
  return SQLITE_OK;
}

int x_disconnect(sqlite3_vtab* vtab) {
  delete reinterpret_cast<ChangesVtab*>(vtab);
  return SQLITE_OK;
}

// Only chooses a plan and reads no data. SQLite may call it several times for one query with
// different sets of usable constraints, so everything it decides has to travel to x_filter through
// idxNum and the argument order.
int x_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  int idx_num = 0;
  int lower = -1, upper = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    // Skipping a constraint is harmless: SQLite applies it to the returned rows itself, and the
    // read is merely wider.
    if (!c.usable || c.iColumn != kDbVersion) continue;
    // The first bound found on each side is used; further ones on the same side are left to
    // SQLite.
    if (lower < 0 && (c.op == SQLITE_INDEX_CONSTRAINT_GT || c.op == SQLITE_INDEX_CONSTRAINT_GE)) {
      idx_num |= c.op == SQLITE_INDEX_CONSTRAINT_GT ? kLowerBoundExclusive : kLowerBoundInclusive;
      lower = i;
    } else if (upper < 0 && (c.op == SQLITE_INDEX_CONSTRAINT_LT || c.op == SQLITE_INDEX_CONSTRAINT_LE)) {
      idx_num |= c.op == SQLITE_INDEX_CONSTRAINT_LE ? kUpperBoundInclusive : kUpperBoundExclusive;
      upper = i;
    }
  }
  // SQLite checks both bounds again itself (omit stays 0): a bound of another type only widens the read.
  int next_arg = 1;
  // argvIndex counts from 1 while argv in x_filter counts from 0. With both bounds the lower one
  // arrives as argv[0] and the upper as argv[1]; an upper bound alone arrives as argv[0].
  if (lower >= 0) info->aConstraintUsage[lower].argvIndex = next_arg++;
  if (upper >= 0) info->aConstraintUsage[upper].argvIndex = next_arg;
  bool by_version = info->nOrderBy >= 1 && info->aOrderBy[0].iColumn == kDbVersion && !info->aOrderBy[0].desc;
  bool then_seq = info->nOrderBy == 1 ||
                  (info->nOrderBy == 2 && info->aOrderBy[1].iColumn == kSeq && !info->aOrderBy[1].desc);
  bool newest_first = info->nOrderBy == 1 && info->aOrderBy[0].iColumn == kDbVersion && info->aOrderBy[0].desc;
  // colUsed has one bit per column, so this holds when no bit other than that of db_version is
  // set.
  bool only_version_read = (info->colUsed & ~(sqlite3_uint64{1} << kDbVersion)) == 0;
  if (by_version && then_seq) {
    idx_num |= kSorted;
    // This tells SQLite not to sort, so collect_all must really deliver this order. For any ORDER
    // BY not matched here the flag stays 0 and SQLite sorts the rows itself.
    info->orderByConsumed = 1;
  } else if (newest_first && only_version_read) {
    idx_num |= kNewestFirst;
    info->orderByConsumed = 1;
  }
  info->idxNum = idx_num;
  // Only the ratio matters to the planner: a lower bound makes a plan look a hundred times
  // cheaper. An upper bound alone does not lower the estimate.
  info->estimatedCost = (idx_num & (kLowerBoundExclusive | kLowerBoundInclusive)) ? 100.0 : 10000.0;
  return SQLITE_OK;
}

// Opening reads nothing; the cursor has no rows until x_filter runs.
int x_open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* cur = new ChangesCursor();
  cur->conn = reinterpret_cast<ChangesVtab*>(vtab)->conn;
  *out = &cur->base;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<ChangesCursor*>(cursor);
  return SQLITE_OK;
}

// Reads every change above cur.above into cur.rows, in the order idx_num asks for.
Status collect_all(ChangesCursor& cur, int idx_num) {
  cur.tables.clear();
  cur.keys.clear();
  cur.rows.clear();
  cur.sites.clear();
  auto names = replicated_table_names(*cur.conn);
  if (!names.is_ok()) return names.status();
  for (const std::string& name : names.value()) {
    auto info = replicated_table(*cur.conn, name);  // the connection's layouts, read again only when the schema changes
    if (!info.is_ok()) return info.status();
    // The cursor keeps its own copy of the layout, because the column indexes in its rows must
    // keep matching it until the scan ends.
    cur.tables.push_back(*info.value());
    if (Status s = collect_table(cur, static_cast<std::uint32_t>(cur.tables.size() - 1), cur.above, cur.at_most); !s.is_ok()) return s;
  }
  // Without replicated tables there are no rows, and so no site to look up.
  if (!cur.tables.empty()) {
    if (Status s = load_sites(cur); !s.is_ok()) return s;
  }
  if (idx_num & kSorted) {
    // Sorting is needed even for a single table, since collect_table lists explicit columns ahead
    // of the row markers. Being stable, it keeps changes with the same version and seq in the
    // order they were gathered.
    std::stable_sort(cur.rows.begin(), cur.rows.end(), [](const ChangeRow& a, const ChangeRow& b) {
      return a.db_version != b.db_version ? a.db_version < b.db_version : a.seq < b.seq;
    });
  } else if (idx_num & kNewestFirst) {
    std::stable_sort(cur.rows.begin(), cur.rows.end(), [](const ChangeRow& a, const ChangeRow& b) {
      return a.db_version != b.db_version ? a.db_version > b.db_version : a.seq > b.seq;
    });
  }
  return Status::ok();
}

Status find_newest(ChangesCursor& cur) {
  auto names = replicated_table_names(*cur.conn);
  if (!names.is_ok()) return names.status();
  std::int64_t newest = LLONG_MIN;
  for (const std::string& name : names.value()) {
    auto info = replicated_table(*cur.conn, name);
    if (!info.is_ok()) return info.status();
    auto version = newest_version(*cur.conn, *info.value());
    if (!version.is_ok()) return version.status();
    newest = std::max(newest, version.value());
  }
  // When no table has a version above the lower bound, this stays false and rows is empty, so
  // x_eof ends the scan at once.
  cur.newest_only = newest != LLONG_MIN && newest > cur.above;
  cur.newest_version = newest;
  return Status::ok();
}

// Leaves the newest-first shortcut: reads every row; the first is the one already answered.
Status leave_newest_only(ChangesCursor& cur, std::size_t position) {
  cur.newest_only = false;
  cur.position = position;
  return collect_all(cur, kNewestFirst);
}

// SQLite may run this repeatedly on one cursor, for instance as the inner side of a join, so
// everything left from the previous scan is reset first.
int x_filter(sqlite3_vtab_cursor* cursor, int idx_num, const char*, int argc, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<ChangesCursor*>(cursor);
  cur->tables.clear();
  cur->keys.clear();
  cur->rows.clear();
  cur->sites.clear();
  cur->position = 0;
  cur->newest_only = false;
  const bool has_lower = (idx_num & (kLowerBoundExclusive | kLowerBoundInclusive)) != 0;
  cur->above = lower_bound_from(idx_num, argc > 0 ? argv[0] : nullptr);
  // The upper bound moves up to argv[0] when the query has no lower bound, matching the numbering
  // in x_best_index.
  const int upper_arg = has_lower ? 1 : 0;
  cur->at_most = upper_bound_from(idx_num, argc > upper_arg ? argv[upper_arg] : nullptr);
  // Inserts left for later are recorded first, so that they are listed. Should that fail
  // (a read-only or busy file), they are listed by a later read, above every version this
  // one lists.
  (void)flush_deferred(*cur->conn);
  Status status = (idx_num & kNewestFirst) ? find_newest(*cur) : collect_all(*cur, idx_num);
  if (!status.is_ok()) {
    set_error(cursor->pVtab, status.message());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int x_next(sqlite3_vtab_cursor* cursor) {
  auto* cur = reinterpret_cast<ChangesCursor*>(cursor);
  if (cur->newest_only) {
    if (Status s = leave_newest_only(*cur, 1); !s.is_ok()) {
      set_error(cursor->pVtab, s.message());
      return SQLITE_ERROR;
    }
    return SQLITE_OK;
  }
  ++cur->position;
  return SQLITE_OK;
}

int x_eof(sqlite3_vtab_cursor* cursor) {
  auto* cur = reinterpret_cast<ChangesCursor*>(cursor);
  // In this state there is a row to answer although rows is still empty, so the size test below
  // would end the scan too early.
  if (cur->newest_only) return 0;
  return cur->position >= cur->rows.size();
}

// Values leave as text (integers and reals in SQLite's text form), NULL as NULL; the
// receiving column's affinity gives them back their type. BLOBs stay BLOBs.
int result_value(ChangesCursor& cur, const ChangeRow& row, sqlite3_context* ctx) {
  if (row.column < 0) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const TableInfo& t = cur.tables[row.table];
  // This reads the value the column holds now; the clock entry supplies only versions. The main.
  // prefix keeps a temporary table of the same name from being read instead.
  auto stmt = cur.conn->statement("SELECT " + quote_identifier(t.columns[row.column]) + " FROM main." +
                                  quote_identifier(t.name) + " WHERE " + quote_identifier(t.pk) + " = ?1");
  if (!stmt.is_ok()) {
    sqlite3_result_error(ctx, stmt.status().message().c_str(), -1);
    return SQLITE_ERROR;
  }
  StatementScope scope(stmt.value());
  cur.keys[row.key].bind(scope.get(), 1);
  int rc = sqlite3_step(scope.get());
  // The base table has no row with this key, which is answered with NULL and not treated as an
  // error.
  if (rc == SQLITE_DONE) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  if (rc != SQLITE_ROW) {
    sqlite3_result_error(ctx, cur.conn->error_text().c_str(), -1);
    return SQLITE_ERROR;
  }
  sqlite3_value* value = sqlite3_column_value(scope.get(), 0);
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: sqlite3_result_null(ctx); break;
    case SQLITE_BLOB: sqlite3_result_value(ctx, value); break;
    default:
      // An integer 42 leaves as the text '42'. SQLite has to copy the text, because it belongs to
      // a statement that this function is about to give up.
      sqlite3_result_text(ctx, reinterpret_cast<const char*>(sqlite3_value_text(value)), sqlite3_value_bytes(value),
                          SQLITE_TRANSIENT);
  }
  return SQLITE_OK;
}

int x_column(sqlite3_vtab_cursor* cursor, sqlite3_context* ctx, int column) {
  auto* cur = reinterpret_cast<ChangesCursor*>(cursor);
  if (cur->newest_only) {
    if (column == kDbVersion) {
      sqlite3_result_int64(ctx, cur->newest_version);
      return SQLITE_OK;
    }
    if (Status s = leave_newest_only(*cur, 0); !s.is_ok()) {
      sqlite3_result_error(ctx, s.message().c_str(), -1);
      return SQLITE_ERROR;
    }
  }
  // position is in range here because SQLite asks x_eof before it reads a row's columns.
  const ChangeRow& row = cur->rows[cur->position];
  const TableInfo& t = cur->tables[row.table];
  switch (column) {
    case kTable: sqlite3_result_text(ctx, t.name.c_str(), -1, SQLITE_TRANSIENT); break;
    case kPk: cur->keys[row.key].result(ctx); break;
    case kCid:
      sqlite3_result_text(ctx, row.column < 0 ? kRowMarkerCid : t.columns[row.column].c_str(), -1, SQLITE_TRANSIENT);
      break;
    // The one column that costs a query per row, so a read that leaves out val never touches the
    // base tables. result_value sets its own error text.
    case kVal: return result_value(*cur, row, ctx);
    case kColVersion: sqlite3_result_int64(ctx, row.col_version); break;
    case kDbVersion: sqlite3_result_int64(ctx, row.db_version); break;
    case kSiteId: {
      auto site = cur->sites.find(row.site);
      // An ordinal without a site id is reported as an error, since a NULL here would pass the
      // change on without its origin.
      if (site == cur->sites.end()) {
        sqlite3_result_error(ctx, "change refers to an unknown site", -1);
        return SQLITE_ERROR;
      }
      sqlite3_result_blob(ctx, site->second.data(), static_cast<int>(site->second.size()), SQLITE_TRANSIENT);
      break;
    }
    case kCl: sqlite3_result_int64(ctx, row.cl); break;
    case kSeq: sqlite3_result_int64(ctx, row.seq); break;
  }
  return SQLITE_OK;
}

// The number is only a position within this scan and does not identify a change across reads.
// Nothing can address a row by it for writing, as x_update refuses updates and deletes.
int x_rowid(sqlite3_vtab_cursor* cursor, sqlite_int64* rowid) {
  *rowid = static_cast<sqlite_int64>(reinterpret_cast<ChangesCursor*>(cursor)->position);
  return SQLITE_OK;
}

int x_update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite_int64*) {
  // SQLite passes a single argument for a DELETE and a non-NULL old rowid in argv[0] for an
  // UPDATE; an INSERT has NULL there.
  if (argc == 1 || sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    set_error(vtab, "crsql_changes accepts only inserts");
    return SQLITE_ERROR;
  }
  // The old and the new rowid, then the nine columns of kSchema.
  if (argc != 2 + 9) {
    set_error(vtab, "crsql_changes: wrong number of columns");
    return SQLITE_ERROR;
  }
  // argv[2] is the table name and argv[10] the seq, in the order of Column.
  IncomingRow row{argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8], argv[9], argv[10]};
  Status status = merge_change(*reinterpret_cast<ChangesVtab*>(vtab)->conn, row);
  if (!status.is_ok()) {
    set_error(vtab, status.message());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

// Methods not set here stay null through the value initialisation, which tells SQLite that the
// module does not offer them; there are, for example, no transaction callbacks.
sqlite3_module changes_module() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = nullptr;  // eponymous only
  m.xConnect = x_connect;
  m.xBestIndex = x_best_index;
  m.xDisconnect = x_disconnect;
  // Same function as xDisconnect, as the table object owns no storage in the database that would
  // have to be dropped.
  m.xDestroy = x_disconnect;
  m.xOpen = x_open;
  m.xClose = x_close;
  m.xFilter = x_filter;
  m.xNext = x_next;
  m.xEof = x_eof;
  m.xColumn = x_column;
  m.xRowid = x_rowid;
  m.xUpdate = x_update;
  return m;
}

// SQLite keeps a pointer to the module and makes no copy, so it needs static storage.
const sqlite3_module kChangesModule = changes_module();

}  // namespace

// conn reaches x_connect as aux. No destructor is registered, so the caller keeps ownership and
// conn must outlive the use of crsql_changes on db.
int register_changes_vtab(sqlite3* db, Connection* conn) {
  return sqlite3_create_module_v2(db, "crsql_changes", &kChangesModule, conn, nullptr);
}

}  // namespace crsql
