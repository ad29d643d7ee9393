#include "db/query.hpp"

#include <chrono>

namespace quorvane::db {

std::int64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

void text_column(JsonWriter& writer, const Statement& stmt) { writer.text(stmt.column_view(0)); }

bool flag_column(const Statement& stmt, int index) {
  return static_cast<std::int32_t>(stmt.column_int64(index)) != 0;
}

}  // namespace quorvane::db
