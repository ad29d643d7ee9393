// Replication cost: inserting messages into a replicated table against the same table
// without replication (same process, same settings), and the rate of merging changes.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Both variants are built from this one schema, so a difference in time comes from the
// replication. Every NOT NULL column besides the key has a default, which crsql_as_crr requires
// because a merge can create a row one column at a time.
constexpr const char* kMessagesTable =
    "CREATE TABLE messages ( id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', sender_name TEXT NOT "
    "NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT "
    "NULL DEFAULT 0, encrypted INTEGER NOT NULL DEFAULT 0, message_type TEXT NOT NULL DEFAULT 'text', reply_to TEXT NOT "
    "NULL DEFAULT '', edited INTEGER NOT NULL DEFAULT 0, edited_at INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL "
    "DEFAULT 0, expires_at INTEGER NOT NULL DEFAULT 0 );"
    "CREATE INDEX idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);";

// OR IGNORE drops a row whose id exists without an error, so a repeated id would time a skipped
// insert. The callers therefore hand out fresh numbers.
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, "
    "message_type, reply_to, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Accepts the success codes of open, prepare and exec (OK) and of step (ROW, DONE). The message
// comes from the connection, so call it before anything else uses that connection.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One temporary database file and its connection, removed together on destruction. Statements
// prepared on `db` must be finalized before the object goes, since sqlite3_close refuses to close
// while any remain.
struct Database {
  std::filesystem::path file;
  sqlite3* db = nullptr;
  bool replicated;

  explicit Database(bool replicated_table) : replicated(replicated_table) {
    // The counter keeps files apart within one process, where a source and a target are open at
    // once; the process id keeps parallel runs apart.
    static int counter = 0;
    file = std::filesystem::temp_directory_path() /
           ("replication-bench-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".db");
    std::filesystem::remove(file);
    check(sqlite3_open(file.c_str(), &db), db, "open");
    exec("PRAGMA journal_mode = WAL");
    if (replicated) {
      // SQLite has extension loading switched off by default, so it must be enabled on this
      // connection before the load.
      sqlite3_enable_load_extension(db, 1);
      char* error = nullptr;
      if (sqlite3_load_extension(db, CRSQLITE_PATH, nullptr, &error) != SQLITE_OK)
        throw std::runtime_error(error ? error : "load failed");
    }
    exec(kMessagesTable);
    // The table must exist before it can be converted, and converting it while empty means that
    // every later insert passes through the recording triggers.
    if (replicated) exec("SELECT crsql_as_crr('messages')");
  }
  ~Database() {
    // The extension keeps its own prepared statements on the connection; unless they are released
    // first, the close fails as busy.
    if (replicated) sqlite3_exec(db, "SELECT crsql_finalize()", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // WAL mode adds the two side files. A clean close usually deletes them already, and remove
    // accepts a missing file.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  }
  void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }
};

void insert_message(sqlite3* db, sqlite3_stmt* stmt, int i) {
  char id[32];
  // Four letters and 22 zero-padded digits give 26 characters, so ids sort in the order of `i`.
  std::snprintf(id, sizeof id, "01HZ%022d", i);
  // The id is copied because the binding outlives this local buffer; the literals below can be
  // bound without a copy.
  sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, "a3f1c2d4e5b6a7980a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 3, "Ann", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 4, "b4e2d3c5f6a7b8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7081", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 5, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 6, 1700000000000LL + i);
  sqlite3_bind_int(stmt, 7, 1);
  sqlite3_bind_text(stmt, 8, "text", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 9, "", -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 10, 0);
  check(sqlite3_step(stmt), db, "insert");
  // Without the reset, the next call's binds would be rejected as misuse.
  sqlite3_reset(stmt);
}

// Prepares once per call, so a batch of 1000 spreads that cost over its rows. Without
// `one_transaction` each insert commits by itself.
void insert_messages(sqlite3* db, int first, int count, bool one_transaction) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr), db, "prepare");
  if (one_transaction) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = first; i < first + count; ++i) insert_message(db, stmt, i);
  if (one_transaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(stmt);
}

// range(0): 1 = replicated table, 0 = plain table. 1 000 inserts in one transaction per iteration.
// range(1): 1 = PRAGMA temp_store = MEMORY. Inside a transaction every statement that fires
// writing triggers keeps a statement journal, which SQLite writes to a temporary file by default.
void BM_InsertBatch(benchmark::State& state) {
  // Opened outside the timed loop. The table keeps its rows between iterations, so later batches
  // insert into a larger table and index.
  Database d(state.range(0) == 1);
  if (state.range(1) == 1) d.exec("PRAGMA temp_store = MEMORY");
  int next = 0;
  for (auto _ : state) {
    insert_messages(d.db, next, 1000, true);
    // Batches use ids 0 to 999, then 1000 to 1999, and so on, so none is ignored as a duplicate.
    next += 1000;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel(std::string(state.range(0) ? "replicated" : "plain") + (state.range(1) ? ", temp_store=MEMORY" : ""));
}
BENCHMARK(BM_InsertBatch)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// One insert per transaction, as the core's db_add_message does: the statement (and with
// it the recording triggers) prepared once, as the core caches it.
void BM_InsertAutocommit(benchmark::State& state) {
  Database d(state.range(0) == 1);
  d.exec("PRAGMA synchronous = OFF");  // measure the work, not the disk flush
  d.exec("PRAGMA temp_store = MEMORY");  // as the application opens its database
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(d.db, kInsert, -1, &stmt, nullptr), d.db, "prepare");
  int next = 0;
  for (auto _ : state) insert_message(d.db, stmt, next++);
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "replicated" : "plain");
}
BENCHMARK(BM_InsertAutocommit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Merging 10 000 changes (the changes of 10 000 / 13 new messages plus edits) with the
// core's import statement, one change per statement as the core runs it.
void BM_Apply10000Changes(benchmark::State& state) {
  Database source(true);
  insert_messages(source.db, 0, 700, true);
  // Rowids 2, 4, up to 700 match, so 350 messages carry a second version of their body and edited
  // columns.
  source.exec("UPDATE messages SET body = 'edited ' || id, edited = 1 WHERE rowid % 2 = 0");
  struct Row { std::string table, pk, cid; bool has_val; std::string val; sqlite3_int64 colv, dbv; std::string site; sqlite3_int64 cl, seq; };
  std::vector<Row> rows;
  sqlite3_stmt* read = nullptr;
  // The site id is a blob; it travels as hex text and the import turns it back with unhex.
  check(sqlite3_prepare_v2(source.db,
                           "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), [cl], "
                           "[seq] FROM crsql_changes WHERE db_version > ?1 AND site_id != unhex(?2) ORDER BY db_version, seq",
                           -1, &read, nullptr),
        source.db, "prepare export");
  sqlite3_bind_int64(read, 1, 0);
  sqlite3_bind_text(read, 2, "00", -1, SQLITE_STATIC);
  auto text = [](sqlite3_stmt* s, int i) {
    auto* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  // Braces evaluate left to right, so the value's type is read before its text; asking for the
  // type after a conversion is undefined. The flag keeps NULL apart from an empty string.
  while (sqlite3_step(read) == SQLITE_ROW && rows.size() < 10000)
    rows.push_back({text(read, 0), text(read, 1), text(read, 2), sqlite3_column_type(read, 3) != SQLITE_NULL,
                    text(read, 3), sqlite3_column_int64(read, 4), sqlite3_column_int64(read, 5), text(read, 6),
                    sqlite3_column_int64(read, 7), sqlite3_column_int64(read, 8)});
  sqlite3_finalize(read);

  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs an empty replica, since merging the same changes again would find
    // nothing new. The pointer lets the teardown happen while the clock is paused.
    auto target = std::make_unique<Database>(true);
    target->exec("PRAGMA synchronous = OFF");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(target->db,
                             "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], "
                             "[site_id], [cl], [seq]) VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)",
                             -1, &insert, nullptr),
          target->db, "prepare import");
    state.ResumeTiming();
    // No transaction is opened, so each change commits separately. `rows` outlives the statement,
    // so its strings are bound without copies.
    for (const Row& r : rows) {
      sqlite3_bind_text(insert, 1, r.table.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, r.pk.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, r.cid.c_str(), -1, SQLITE_STATIC);
      if (r.has_val) sqlite3_bind_text(insert, 4, r.val.c_str(), -1, SQLITE_STATIC);
      else sqlite3_bind_null(insert, 4);
      sqlite3_bind_int64(insert, 5, r.colv);
      sqlite3_bind_int64(insert, 6, r.dbv);
      sqlite3_bind_text(insert, 7, r.site.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 8, r.cl);
      sqlite3_bind_int64(insert, 9, r.seq);
      check(sqlite3_step(insert), target->db, "apply");
      sqlite3_reset(insert);
    }
    state.PauseTiming();
    // Must precede the reset below, which closes the connection.
    sqlite3_finalize(insert);
    target.reset();
    state.ResumeTiming();
  }
  // Uses the number actually exported, which 10 000 only caps, so the rate stays right with fewer.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
  state.counters["changes"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_Apply10000Changes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
