#include "db/query.hpp"

#include <chrono>
#include <unordered_map>

namespace quorvane::db {

std::int64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

void text_column(JsonWriter& writer, const Statement& stmt) { writer.text(stmt.column_view(0)); }

namespace {

// Keyed by the prepared statement: cached statements live as long as their connection, so
// the same list query finds the size of its previous answer. A statement finalized and its
// address reused only gives a wrong estimate.
std::unordered_map<const sqlite3_stmt*, std::size_t>& answer_sizes() {
  thread_local std::unordered_map<const sqlite3_stmt*, std::size_t> sizes;
  return sizes;
}

}  // namespace

std::size_t expected_answer_bytes(const Statement& stmt) {
  const auto& sizes = answer_sizes();
  auto it = sizes.find(stmt.raw());
  if (it == sizes.end()) return 0;
  return it->second + it->second / 16;  // a little room for rows added since
}

void remember_answer_bytes(const Statement& stmt, std::size_t bytes) {
  // Small answers grow cheaply; only long lists are worth remembering.
  auto& sizes = answer_sizes();
  if (bytes < kRememberedAnswerBytes) {
    sizes.erase(stmt.raw());
  } else {
    sizes[stmt.raw()] = bytes;
  }
}

bool flag_column(const Statement& stmt, int index) {
  return static_cast<std::int32_t>(stmt.column_int64(index)) != 0;
}

}  // namespace quorvane::db
