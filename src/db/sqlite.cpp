/*
 * Compiles, binds and steps SQL statements, handing back SQLite's message when a call fails. A
 * Statement either owns its compiled statement or borrows one from a cache attached to the
 * connection, and in_use_ tells release which of the two to undo. Callers bind, then step, then
 * read columns while a row is available. Clearing the cache finalizes borrowed statements too, so
 * no borrowing Statement may be alive at that point.
 */
#include "db/sqlite.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quorvane::db {

std::string error_text(sqlite3* conn) {
  // SQLite leaves a null connection behind when it could not allocate one, so there is no handle
  // to ask for a message.
  if (conn == nullptr) return "out of memory";
  return sqlite3_errmsg(conn);
}

Status exec(sqlite3* conn, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Status::success();
  // SQLite may leave no message of its own, for instance when memory runs out; the connection's
  // text stands in. The copy is made before the buffer is freed.
  std::string text = message != nullptr ? message : error_text(conn);
  sqlite3_free(message);
  return fail(text);
}

namespace {

constexpr const char* kCacheName = "quorvane-statement-cache";
constexpr std::size_t kCacheCapacity = 64;

struct CachedEntry {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// Looks entries up by the SQL text as it comes, without making a string of it first.
struct SqlHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};

// Kept with the connection as SQLite client data; the entries' addresses stay put.
struct StatementCache {
  // Rehashing moves the pointers but not the entries, which matters because a borrowing Statement
  // keeps the address of in_use.
  std::unordered_map<std::string, std::unique_ptr<CachedEntry>, SqlHash, std::equal_to<>> entries;

  ~StatementCache() { clear(); }
  void clear() {
    for (auto& [sql, entry] : entries) sqlite3_finalize(entry->stmt);
    entries.clear();
  }
  // Makes room for one more entry; false when every entry is in use.
  bool make_room() {
    if (entries.size() < kCacheCapacity) return true;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      // An entry in use is lent to a living Statement, which would be left with a finalized
      // handle. The first idle entry in map order goes, not the least recently used.
      if (it->second->in_use) continue;
      sqlite3_finalize(it->second->stmt);
      entries.erase(it);
      return true;
    }
    return false;
  }
};

StatementCache* cache_of(sqlite3* conn, bool create) {
  auto* cache = static_cast<StatementCache*>(sqlite3_get_clientdata(conn, kCacheName));
  if (cache != nullptr || !create) return cache;
  cache = new StatementCache();
  if (sqlite3_set_clientdata(conn, kCacheName, cache, [](void* p) { delete static_cast<StatementCache*>(p); }) !=
      SQLITE_OK) {
    return nullptr;  // SQLite has run the destructor
  }
  return cache;
}

}  // namespace

void clear_statement_cache(sqlite3* conn) {
  if (conn == nullptr) return;
  if (StatementCache* cache = cache_of(conn, false)) cache->clear();
}

Result<Statement> Statement::cached(sqlite3* conn, std::string_view sql) {
  StatementCache* cache = cache_of(conn, true);
  if (cache == nullptr) return prepare(conn, sql);
  if (auto found = cache->entries.find(sql); found != cache->entries.end()) {
    CachedEntry& entry = *found->second;
    // Two Statements on one handle would share its bindings and its position in the rows, so the
    // second gets a private one that is finalized when it goes.
    if (entry.in_use) return prepare(conn, sql);
    entry.in_use = true;
    return Statement(conn, entry.stmt, &entry.in_use);
  }
  if (!cache->make_room()) return prepare(conn, sql);
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. The persistent flag
  // tells SQLite that the statement will be kept for long.
  int rc = sqlite3_prepare_v3(conn, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_text(conn));
  }
  auto entry = std::make_unique<CachedEntry>();
  entry->stmt = stmt;
  entry->in_use = true;
  // Taken before the entry is moved into the map; the move hands over ownership and leaves the
  // address valid.
  bool* in_use = &entry->in_use;
  cache->entries.emplace(std::string(sql), std::move(entry));
  return Statement(conn, stmt, in_use);
}

Result<Statement> Statement::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // With no tail pointer asked for, SQL after the first statement is ignored; exec is the one that
  // runs several.
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_text(conn));
  }
  return Statement(conn, stmt);
}

// The source is left with null pointers, so its destructor finalizes null, which SQLite ignores,
// and does not return the borrowed entry.
Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalized or returned first. Without the self check, moving an
    // object to itself would release the very statement it should keep.
    release();
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (in_use_ != nullptr) {
    // Resetting ends a run that was left halfway, and clearing the bindings keeps old values from
    // reaching the next borrower. Both come before the entry is marked free.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
    in_use_ = nullptr;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return Status::success();
  return fail(error_text(conn_));
}

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before the first step.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int index, std::int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_blob(int index, const void* data, std::size_t size) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Anything other than a row or the end is a failure, a busy database included.
  return fail(error_text(conn_));
}

Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return row.failure();
    if (!row.value()) return Status::success();
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int index) const {
  // The text is fetched before its size because fetching may convert the value to UTF-8, and the
  // byte count must be that of the converted form. Using the count also keeps embedded zero bytes.
  const auto* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  // SQLite gives a null pointer for an empty blob as well as for NULL, so both come back as an
  // empty span; column_is_null tells them apart.
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::string_view Statement::column_view(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

// This is the connection's count for its latest finished insert, update or delete, so it must be
// read before another statement writes. Rows changed by triggers are not in it.
int Statement::changes() const { return sqlite3_changes(conn_); }

}  // namespace quorvane::db
