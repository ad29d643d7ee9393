// Small helpers shared by the database command files: taking the connection under the
// database lock, binding parameters, running writes and collecting rows, each failure
// carrying the step that failed ("insert failed: ...", "row read failed: ...").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <type_traits>

#include "command/json_writer.hpp"
#include "command/registry.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"

namespace quorvane::db {

// Whole seconds since the epoch; 0 if the clock reads before it.
std::int64_t now_seconds();

// Runs `body(conn)` while holding the database lock.
template <class Body>
auto with_connection(AppState& state, Body&& body) -> std::invoke_result_t<Body, sqlite3*> {
  auto db = state.db->lock();
  if (!db) return db.failure("database lock failed: ");
  return body((*db)->connection());
}

// A value bound as a BLOB rather than as text.
struct Blob {
  std::span<const std::uint8_t> bytes;
};

inline Status bind_value(Statement& stmt, int index, std::string_view text) { return stmt.bind(index, text); }
inline Status bind_value(Statement& stmt, int index, const std::string& text) { return stmt.bind(index, std::string_view(text)); }
inline Status bind_value(Statement& stmt, int index, const char* text) { return stmt.bind(index, std::string_view(text)); }
inline Status bind_value(Statement& stmt, int index, std::int64_t value) { return stmt.bind(index, value); }
inline Status bind_value(Statement& stmt, int index, int value) { return stmt.bind(index, std::int64_t{value}); }
inline Status bind_value(Statement& stmt, int index, bool value) { return stmt.bind(index, std::int64_t{value ? 1 : 0}); }
inline Status bind_value(Statement& stmt, int index, Blob blob) {
  return stmt.bind_blob(index, blob.bytes.data(), blob.bytes.size());
}

// Binds the values to ?1, ?2, ... in order; stops at the first failure.
template <class... Values>
Status bind_all(Statement& stmt, const Values&... values) {
  Status status;
  int index = 0;
  ((status = status ? bind_value(stmt, ++index, values) : status), ...);
  return status;
}

// Prepares, binds and runs a statement that returns no rows; every failure is reported
// as "{step}{sqlite's message}". Answers the number of rows changed.
template <class... Values>
Result<std::int64_t> run_write(sqlite3* conn, std::string_view sql, const std::string& step, const Values&... values) {
  auto stmt = Statement::cached(conn, sql);
  if (!stmt) return stmt.failure(step);
  if (Status bound = bind_all(*stmt, values...); !bound) return bound.failure(step);
  if (Status ran = stmt->run(); !ran) return ran.failure(step);
  return std::int64_t{stmt->changes()};
}

// The size of the answer a list query gave last time on this thread (with some room to
// spare), 0 when it was short or is not known: the text of the next one is reserved at
// that size rather than grown again and again.
std::size_t expected_answer_bytes(const Statement& stmt);
void remember_answer_bytes(const Statement& stmt, std::size_t bytes);
inline constexpr std::size_t kRememberedAnswerBytes = 64 * 1024;

// Steps through a bound statement, writing each row with `write_row(writer, stmt)` into
// a JSON array of text: no JSON value is built on the way. Failures: "row read failed: ...".
template <class WriteRow>
HandlerResult write_rows(Statement& stmt, WriteRow&& write_row) {
  JsonWriter writer(expected_answer_bytes(stmt));
  writer.begin_array();
  while (true) {
    auto has_row = stmt.step();
    if (!has_row) return has_row.failure("row read failed: ");
    if (!has_row.value()) break;
    if constexpr (std::is_same_v<decltype(write_row(writer, stmt)), Status>) {
      if (Status written = write_row(writer, stmt); !written) return written.failure("row read failed: ");
    } else {
      write_row(writer, stmt);
    }
  }
  writer.end_array();
  Answer answer = writer.answer();
  remember_answer_bytes(stmt, answer.text_size());
  return answer;
}

// Steps through a bound statement, mapping each row with `map_row(stmt)` (which answers
// a json value or a Result<json>) into an array. Failures: "row read failed: ...". A
// `map_row(writer, stmt)` that writes the row instead goes through write_rows.
template <class MapRow>
auto collect_rows(Statement& stmt, MapRow&& map_row) {
  if constexpr (std::is_invocable_v<MapRow, JsonWriter&, const Statement&>) {
    return write_rows(stmt, std::forward<MapRow>(map_row));
  } else {
    return collect_json_rows(stmt, std::forward<MapRow>(map_row));
  }
}

template <class MapRow>
CommandResult collect_json_rows(Statement& stmt, MapRow&& map_row) {
  json rows = json::array();
  while (true) {
    auto has_row = stmt.step();
    if (!has_row) return has_row.failure("row read failed: ");
    if (!has_row.value()) return rows;
    if constexpr (std::is_same_v<std::decay_t<decltype(map_row(stmt))>, json>) {
      rows.push_back(map_row(stmt));
    } else {
      auto row = map_row(stmt);
      if (!row) return row.failure("row read failed: ");
      rows.push_back(std::move(row.value()));
    }
  }
}

// A read with the common error texts: "prepare failed: ...", "query failed: ..." (binding)
// and "row read failed: ...".
template <class MapRow, class... Values>
auto read_rows(sqlite3* conn, std::string_view sql, MapRow&& map_row, const Values&... values)
    -> decltype(collect_rows(std::declval<Statement&>(), std::forward<MapRow>(map_row))) {
  auto stmt = Statement::cached(conn, sql);
  if (!stmt) return stmt.failure("prepare failed: ");
  if (Status bound = bind_all(*stmt, values...); !bound) return bound.failure("query failed: ");
  return collect_rows(*stmt, std::forward<MapRow>(map_row));
}

// The answer of a command that returns nothing: null, or the write's failure.
inline CommandResult null_or_failure(const Result<std::int64_t>& written) {
  if (!written) return written.failure();
  return json();
}

// Writes a one-column row as its text.
void text_column(JsonWriter& writer, const Statement& stmt);

// A column holding 0/1 (or any integer) read as a 32-bit integer, true when not 0.
bool flag_column(const Statement& stmt, int index);

}  // namespace quorvane::db
