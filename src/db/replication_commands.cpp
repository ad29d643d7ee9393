// Replication between devices of one identity: this replica's site id, the export of the
// changes recorded since a version, and the import of a peer's changes. The replication
// extension records and merges; these commands only move its changes in and out.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/database.hpp"
#include "db/query.hpp"
#include "db/records.hpp"
#include "db/sqlite.hpp"
#include "db/transaction.hpp"

namespace quorvane::db {
namespace {

constexpr std::string_view kSiteIdQuery = "SELECT hex(crsql_site_id())";

constexpr std::string_view kChangesQuery =
    "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], [seq]\n"
    "             FROM crsql_changes\n"
    "             WHERE db_version > ?1 AND site_id != unhex(?2)\n"
    "             ORDER BY db_version, seq";

// One window of a paged export: versions in [?1, ?2], the first version past ?4 in seq.
// Both bounds reach the extension, which then reads only that window of its clocks.
constexpr std::string_view kChangesWindowQuery =
    "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], [seq]\n"
    "             FROM crsql_changes\n"
    "             WHERE db_version >= ?1 AND db_version <= ?2 AND site_id != unhex(?3) AND (db_version > ?1 OR seq > ?4)\n"
    "             ORDER BY db_version, seq LIMIT ?5";

constexpr std::string_view kApplyChange =
    "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], [site_id], [cl], [seq])\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)";

// A deleted message stays deleted whatever a peer sends; the deletion is recorded and
// travels on with later exports.
constexpr std::string_view kSweepDeletedMessages = "DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)";

constexpr std::string_view kHighestVersion = "SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes";

// The value of a change as the wire carries it: text or null. The messages table has
// INTEGER columns; their values travel as decimal text and the receiving column's
// affinity makes them integers again. A BLOB has no faithful text form.
Result<std::optional<std::string>> change_value(const Statement& row, int column) {
  switch (row.column_type(column)) {
    case SQLITE_NULL:
      return std::optional<std::string>();
    case SQLITE_TEXT:
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return std::optional<std::string>(row.column_text(column));
    default:
      return fail("a BLOB value cannot be carried in a change");  // "row read failed: " is added by the reader
  }
}

Result<CrChange> read_change(const Statement& row) {
  auto val = change_value(row, 3);
  if (!val) return val.failure();
  return CrChange{row.column_text(0),  row.column_text(1),  row.column_text(2),
                  std::move(val.value()), row.column_int64(4), row.column_int64(5),
                  row.column_text(6),  row.column_int64(7), row.column_int64(8)};
}

Status bind_change(Statement& insert, const CrChange& c) {
  Status s = insert.bind(1, c.table);
  if (s) s = insert.bind(2, c.pk);
  if (s) s = insert.bind(3, c.cid);
  if (s) s = c.val ? insert.bind(4, *c.val) : insert.bind_null(4);
  if (s) s = insert.bind(5, c.col_version);
  if (s) s = insert.bind(6, c.db_version);
  if (s) s = insert.bind(7, c.site_id);
  if (s) s = insert.bind(8, c.cl);
  if (s) s = insert.bind(9, c.seq);
  return s;
}

CommandResult site_id(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, kSiteIdQuery);
  if (!stmt) return stmt.failure("failed to prepare site_id query: ");
  auto row = stmt->step();
  if (!row) return row.failure("failed to get site_id: ");
  if (!row.value()) return fail("failed to get site_id: no row");
  return json(stmt->column_text(0));
}

// A change as the wire carries it, keys in the order peers have always received them.
Status write_change(JsonWriter& w, const Statement& row) {
  auto change = read_change(row);
  if (!change) return change.failure();
  const CrChange& c = change.value();
  w.begin_object();
  w.key("table"), w.text(c.table);
  w.key("pk"), w.text(c.pk);
  w.key("cid"), w.text(c.cid);
  w.key("val");
  if (c.val) {
    w.text(*c.val);
  } else {
    w.null();
  }
  w.key("colVersion"), w.integer(c.col_version);
  w.key("dbVersion"), w.integer(c.db_version);
  w.key("siteId"), w.text(c.site_id);
  w.key("cl"), w.integer(c.cl);
  w.key("seq"), w.integer(c.seq);
  w.end_object();
  return Status::success();
}

HandlerResult changes_since(sqlite3* conn, const std::string& peer_site_id, std::int64_t since_version) {
  auto stmt = Statement::prepare(conn, kChangesQuery);
  if (!stmt) return stmt.failure("failed to prepare changes query: ");
  if (Status s = stmt->bind(1, since_version); !s) return s.failure("failed to query changes: ");
  if (Status s = stmt->bind(2, peer_site_id); !s) return s.failure("failed to query changes: ");
  return write_rows(*stmt, write_change);
}

Result<std::int64_t> highest_version(sqlite3* conn);

// The first window of versions a page reads; it doubles while the page is not full.
constexpr std::int64_t kFirstWindow = 64;

// At most `limit` changes after (sinceVersion, afterSeq), in (db_version, seq) order,
// read window by window so that a page costs what it returns and not what follows it.
HandlerResult changes_page(sqlite3* conn, const std::string& peer_site_id, std::int64_t since_version,
                           std::optional<std::int64_t> after_seq, std::int64_t limit) {
  auto top = highest_version(conn);
  if (!top) return top.failure();
  auto stmt = Statement::cached(conn, kChangesWindowQuery);
  if (!stmt) return stmt.failure("failed to prepare changes query: ");
  JsonWriter writer;
  writer.begin_array();
  std::int64_t from = since_version;
  // Without afterSeq nothing at sinceVersion itself is returned.
  std::int64_t past_seq = after_seq.value_or(std::numeric_limits<std::int64_t>::max());
  std::int64_t window = kFirstWindow;
  std::int64_t left = limit;
  while (left > 0 && from <= top.value()) {
    const std::int64_t to = from > top.value() - window ? top.value() : from + window;
    stmt->reset();
    Status bound = stmt->bind(1, from);
    if (bound) bound = stmt->bind(2, to);
    if (bound) bound = stmt->bind(3, peer_site_id);
    if (bound) bound = stmt->bind(4, past_seq);
    if (bound) bound = stmt->bind(5, left);
    if (!bound) return bound.failure("failed to query changes: ");
    while (true) {
      auto has_row = stmt->step();
      if (!has_row) return has_row.failure("row read failed: ");
      if (!has_row.value()) break;
      if (Status written = write_change(writer, *stmt); !written) return written.failure("row read failed: ");
      --left;
    }
    if (to >= top.value()) break;
    // The window is read whole: the next starts past every change of its last version.
    from = to;
    past_seq = std::numeric_limits<std::int64_t>::max();
    if (window < (std::numeric_limits<std::int64_t>::max() >> 2)) window *= 2;
  }
  stmt->reset();
  writer.end_array();
  return writer.answer();
}

Status exec_cached(sqlite3* conn, std::string_view sql) {
  auto stmt = Statement::cached(conn, sql);
  if (!stmt) return stmt.failure();
  return stmt->run();
}

Result<std::int64_t> highest_version(sqlite3* conn) {
  auto stmt = Statement::cached(conn, kHighestVersion);
  if (!stmt) return stmt.failure("failed to get db_version: ");
  auto row = stmt->step();
  if (!row) return row.failure("failed to get db_version: ");
  if (!row.value()) return fail("failed to get db_version: no row");
  return stmt->column_int64(0);
}

// The first change of changes[0, count) that failed to merge, with its failure.
struct MergeFailure {
  std::size_t index;
  Failure failure;
};

std::optional<MergeFailure> merge_changes(Statement& insert, const CrChangeList& changes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    insert.reset();
    Status s = bind_change(insert, changes[i]);
    if (s) s = insert.run();
    insert.reset();  // a failed insert must not hold the statement open while rolling back
    if (!s) return MergeFailure{i, s.failure("failed to apply change: ")};
  }
  return std::nullopt;
}

// The changes are merged in one transaction, as if each had been merged by itself: a
// change that fails stops the import, leaves nothing of itself behind, and the changes
// before it are committed. A merge that fails may have written part of itself, so the
// import is then undone and the changes before the failed one merged again; until a
// change fails, none pays for a savepoint of its own. The sweep of deleted messages runs
// in the same transaction; if it fails, the merged changes are still committed.
CommandResult apply_changes(sqlite3* conn, const CrChangeList& changes) {
  auto insert = Statement::cached(conn, kApplyChange);
  if (!insert) return insert.failure("failed to prepare apply changes: ");
  Transaction import(conn);
  if (Status s = import.begin_savepoint("apply_changes"); !s) return s.failure("failed to apply change: ");
  std::optional<MergeFailure> failed = merge_changes(*insert, changes, changes.size());
  if (failed) {
    import.rollback();
    if (Status s = import.begin_savepoint("apply_changes"); !s) return failed->failure;
    // Merged once already from the same state; should one fail now, the import stops there.
    if (auto again = merge_changes(*insert, changes, failed->index)) failed = std::move(again);
  }
  if (!failed) {
    if (Status s = exec_cached(conn, kSweepDeletedMessages); !s) {
      failed = MergeFailure{changes.size(), s.failure("blocklist cleanup failed: ")};
    }
  }
  // When a failure has already ended the transaction, its own text is the one to report.
  if (Status s = import.commit(); !s && !failed) return s.failure("failed to apply change: ");
  if (failed) return failed->failure;
  auto version = highest_version(conn);
  if (!version) return version.failure();
  return json(version.value());
}

}  // namespace

void register_replication_commands(Registry& registry) {
  registry.add("db_get_site_id", [](const CommandArgs&, AppState& state) -> CommandResult {
    auto db = state.db->lock();
    if (!db) return db.failure("database lock failed: ");
    return site_id((*db)->connection());
  });
  registry.add("db_get_changes_since", [](const CommandArgs& args, AppState& state) -> HandlerResult {
    const std::optional<std::int64_t> limit = args.optional_integer("limit");
    const std::optional<std::int64_t> after_seq = args.optional_integer("afterSeq");
    if (limit && *limit < 1) return fail("invalid limit: must be at least 1");
    auto db = state.db->lock();
    if (!db) return db.failure("database lock failed: ");
    if (!limit && !after_seq) {
      return changes_since((*db)->connection(), args.text("peerSiteId"), args.integer("sinceVersion"));
    }
    return changes_page((*db)->connection(), args.text("peerSiteId"), args.integer("sinceVersion"), after_seq,
                        limit.value_or(std::numeric_limits<std::int64_t>::max()));
  });
  registry.add("db_apply_changes", [](const CommandArgs& args, AppState& state) -> CommandResult {
    auto db = state.db->lock();
    if (!db) return db.failure("database lock failed: ");
    return apply_changes((*db)->connection(), args.record<CrChangeList>("changes"));
  });
}

}  // namespace quorvane::db
