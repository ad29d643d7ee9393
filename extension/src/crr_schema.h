// Turning a table into a replicated table: clock tables, recording triggers, alterations.
//
// Clocks live in two tables per replicated table T:
//   "T__crsql_rows" (pk, cl, base_version, db_version, seq, site, implicit)
//       one entry per row: its causal length and the change of the row as a whole.
//       implicit = 1 (a row created on this replica) means: every column without an entry in
//       the column table was written together with the row, at col_version base_version and
//       at this entry's db_version/seq/site. One entry per insert keeps local writes cheap.
//   "T__crsql_cols" (pk, cid, col_version, db_version, seq, site)
//       one entry per column written after the row was created, or merged from a peer.
// `site` is an ordinal into crsql_site_id; 0 is this replica.
//
// Recording happens in triggers stored in the file, which call no extension function, so a
// connection without the extension still records its writes. They take the version from the
// one-row table crsql_state: db_version = hint_version if set, else one above the last
// version used, which is the larger of crsql_state's db_version and the highest version
// among the row entries of every replicated table. Without the extension every row change thus
// gets its own, growing db_version.
//
// Inserts are left for later. A new row (or a deleted one inserted again) whose rowid is above
// the table's tracked rowid (crsql_tracked.rowid_through) gets no entry in the insert's
// commit, so a local insert writes its row and indexes only. Every live row at or below the
// tracked rowid has its entry; the rows above it without a live entry are the inserts left
// for later, read from the table itself by rowid, so nothing about them is kept in memory
// and a crash loses none of them. They are recorded, all at once, at one version above every
// version used so far (a version nobody has seen, so none is ever reused), and the tracked
// rowid moves up to the table's last:
//   - before anything reads or merges clocks: every read of crsql_changes, a merge that
//     meets a row left for later, crsql_begin_alter, crsql_finalize, and loading the
//     extension (which recovers what a connection that ended without recording left);
//   - before any update or delete on a connection with the extension (its TEMP triggers),
//     at the transaction's version, so that a transaction's changes share one version;
//   - by the file's insert trigger, when an insert runs more than kDeferredBound rows past
//     the tracked rowid;
//   - an update of a row left for later, on a connection without the extension, records
//     the row's creation first (the file's update trigger), at the update's version.
// An insert at or below the tracked rowid (a rowid used again), or one that replaces a
// live row, is recorded at once, as is any insert into a table without a rowid.
// SQLite makes room for every register of a trigger's program each time the trigger fires,
// whether its WHEN holds or not; so the triggers that every insert (or update) fires are
// kept small, and the rare work is done by triggers on crsql_tracked that they set off by
// writing its record_rowid (the file's "record") or flush_requested (this connection's
// "tx_flush") column.
//
// With the extension loaded, per-connection TEMP triggers (which SQLite runs before the
// file's triggers of the same event) use the version of the current transaction, kept in
// memory and forgotten at commit/rollback: an update's or delete's TEMP trigger sets
// hint_version (and hint_seq) in crsql_state; the file's trigger consumes and clears the
// hint in the same statement, so no hint outlives the row change it was made for.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"

namespace crsql {

inline constexpr const char* kRowMarkerCid = "-1";

struct TableInfo {
  std::string name;                  // as stored in the schema
  std::string pk;                    // the single primary key column
  std::string pk_affinity;           // INTEGER, TEXT, REAL, NUMERIC or BLOB
  std::vector<std::string> columns;  // the other columns, in table order
  std::vector<std::string> column_affinities;  // of `columns`, in the same order
  // A name of the rowid no column shadows; empty for a table without one (WITHOUT ROWID),
  // whose inserts are always recorded at once.
  std::string rowid_name;

  int column_index(std::string_view cid) const;  // -1 if not a tracked column
  std::string rows_table() const { return quote_identifier(name + "__crsql_rows"); }
  std::string cols_table() const { return quote_identifier(name + "__crsql_cols"); }
  // seq numbers one row change may use (a primary key change is a delete plus an insert)
  std::int64_t seq_stride() const { return 2 * (static_cast<std::int64_t>(columns.size()) + 1); }
};

// Reads a table of the main schema and checks that it can be replicated.
Result<TableInfo> read_table_info(Connection& conn, std::string_view table);
// Table info of a table made replicated earlier; an error for any other name. Shared with
// the connection's cache of the layouts, valid while the schema stays the same.
Result<std::shared_ptr<const TableInfo>> replicated_table(Connection& conn, std::string_view table);
Result<std::vector<std::string>> replicated_table_names(Connection& conn);

Status ensure_metadata_tables(Connection& conn);
Status make_replicated(Connection& conn, std::string_view table);
Status begin_alter(Connection& conn, std::string_view table);
Status commit_alter(Connection& conn, std::string_view table);
// Installs this connection's TEMP triggers for every replicated table (bringing files of
// earlier builds to the current form first) and records inserts left for later.
Status install_transaction_triggers(Connection& conn);
// Records every insert left for later (see above) at this transaction's version.
Status flush_deferred(Connection& conn);

// The last db_version used: crsql_state's, or a higher one found among the row entries.
Result<std::int64_t> last_db_version(Connection& conn);
// The same, given crsql_state's db_version; reads the row entries only when the transaction
// has no version yet.
Result<std::int64_t> last_used_version(Connection& conn, std::int64_t state_version);
// Marks the start/end of the extension's own writes (the file's triggers then record nothing).
Status set_merging(Connection& conn, bool merging);
Status advance_db_version(Connection& conn, std::int64_t version);
// Sets crsql_state's db_version to the last version used, if any table is replicated.
Status catch_up_state_version(Connection& conn);
// The same for one merge, one write of the state row at each end: the start answers the
// last db_version used, the end advances it to `version` as it clears the mark.
Result<std::int64_t> begin_merging(Connection& conn);
Status end_merging(Connection& conn, std::int64_t version);

}  // namespace crsql
