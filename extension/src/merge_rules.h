// The merge rules of replicated rows, as a pure function over clocks and values.
//
// Every row has a causal length `cl`: odd while the row is live, even once deleted;
// each delete or re-insert adds one. Within one life (equal cl) every column is a
// last-writer-wins register ordered by (col_version, value, site id).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace crsql {

using SiteId = std::array<std::uint8_t, 16>;

// A cell value in the canonical text form in which replicas compare values:
// SQL NULL, or the bytes of the value's text (integers as decimal text).
struct CellValue {
  bool is_null = true;
  std::string bytes;

  static CellValue null() { return {}; }
  static CellValue of(std::string text) { return {false, std::move(text)}; }
};

// NULL sorts first, then byte-wise comparison (shorter prefix first). -1, 0, 1.
int compare_values(const CellValue& a, const CellValue& b);
int compare_sites(const SiteId& a, const SiteId& b);

struct ColumnClock {
  std::int64_t col_version = 0;
  CellValue value;
  SiteId site{};
};

// What this replica knows about the row (and, for a column change, the column).
struct LocalClock {
  std::int64_t cl = 0;                // 0: the row was never seen
  std::optional<ColumnClock> column;  // absent: no write of the column in the current life
};

struct IncomingChange {
  std::int64_t cl = 0;
  bool row_marker = false;  // a change of the row as a whole (creation, deletion)
  ColumnClock column;       // unused for a row marker
};

struct MergeDecision {
  bool start_new_life = false;  // move the row to incoming.cl: delete it (even) or revive it (odd)
  bool write_column = false;    // store incoming.column as the column's value and clock

  bool changes_anything() const { return start_new_life || write_column; }
  friend bool operator==(const MergeDecision&, const MergeDecision&) = default;
};

inline bool is_live(std::int64_t cl) { return cl % 2 == 1; }

// Cases, in order:
//   incoming.cl <  local.cl                 -> nothing (the row has moved on)
//   incoming.cl >  local.cl                 -> new life; a column change in a live life also writes its column
//   equal cl, row marker or even cl         -> nothing (the same life is already known)
//   equal cl, column change                 -> write the column iff incoming (col_version, value, site)
//                                              is greater than the local one (absent local always loses)
MergeDecision decide_merge(const LocalClock& local, const IncomingChange& incoming);

}  // namespace crsql
