#include "db/query.hpp"

#include <chrono>

namespace quorvane::db {

std::int64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

json text_column(const Statement& stmt) { return stmt.column_text(0); }

bool flag_column(const Statement& stmt, int index) {
  return static_cast<std::int32_t>(stmt.column_int64(index)) != 0;
}

}  // namespace quorvane::db
