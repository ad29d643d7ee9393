/*
 * Decides between two clocks without touching the database. decide_merge settles by causal length
 * first and asks column_wins only when both sides are in the same live life.
 */
#include "merge_rules.h"

#include <algorithm>
#include <cstring>

namespace crsql {

int compare_values(const CellValue& a, const CellValue& b) {
  // A NULL against a value gives 0 - 1 = -1, and two NULLs give 0.
  if (a.is_null || b.is_null) return static_cast<int>(!a.is_null) - static_cast<int>(!b.is_null);
  int c = a.bytes.compare(b.bytes);
  return (c > 0) - (c < 0);
}

int compare_sites(const SiteId& a, const SiteId& b) {
  int c = std::memcmp(a.data(), b.data(), a.size());
  return (c > 0) - (c < 0);
}

static bool column_wins(const ColumnClock& incoming, const std::optional<ColumnClock>& local) {
  if (!local) return true;
  if (incoming.col_version != local->col_version) return incoming.col_version > local->col_version;
  if (int by_value = compare_values(incoming.value, local->value)) return by_value > 0;
  // A full tie gives false, so a change that meets its own copy is not written again.
  return compare_sites(incoming.site, local->site) > 0;
}

MergeDecision decide_merge(const LocalClock& local, const IncomingChange& incoming) {
  if (incoming.cl < local.cl) return {};
  if (incoming.cl > local.cl) {
    bool writes_column = !incoming.row_marker && is_live(incoming.cl);
    return {true, writes_column};
  }
  if (incoming.row_marker || !is_live(incoming.cl)) return {};
  return {false, column_wins(incoming.column, local.column)};
}

}  // namespace crsql
