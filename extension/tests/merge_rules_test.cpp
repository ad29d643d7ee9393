/*
 * Checks the merge decision as a pure function of a local clock and an incoming change, with no
 * database. The causal length is compared first: a higher one starts a new life of the row, a
 * lower one is ignored. Only within the same life do the column clocks count, by version, then
 * value, then site. A table covers the single outcomes, and a second test checks that two replicas
 * agree.
 */
#include "merge_rules.h"

#include <gtest/gtest.h>

namespace crsql {
namespace {

// The other bytes stay zero, so the order of two sites is the order of their first bytes.
SiteId site(std::uint8_t first) {
  SiteId s{};
  s[0] = first;
  return s;
}

// A nullptr stands for SQL NULL, which ranks below every text value, the empty string included.
ColumnClock column(std::int64_t version, const char* value, std::uint8_t site_byte) {
  return {version, value ? CellValue::of(value) : CellValue::null(), site(site_byte)};
}

struct Case {
  const char* name;
  LocalClock local;
  IncomingChange incoming;
  MergeDecision expected;
};

// The first flag takes over the incoming life of the row, the second writes the incoming column
// value.
const MergeDecision kNothing{false, false};
const MergeDecision kNewLife{true, false};
const MergeDecision kNewLifeWithColumn{true, true};
const MergeDecision kColumn{false, true};

TEST(MergeRules, DecidesEveryCase) {
  // Local clocks start with the causal length: 0 for an unknown row, odd for a live one, even for
  // a deleted one. In the incoming change, true marks a row marker, which carries no column.
  const Case cases[] = {
      {"unknown row, column of a live row", {0, {}}, {1, false, column(1, "a", 1)}, kNewLifeWithColumn},
      {"unknown row, creation marker", {0, {}}, {1, true, {}}, kNewLife},
      {"unknown row, deletion marker", {0, {}}, {2, true, {}}, kNewLife},
      {"older life is ignored", {3, column(1, "a", 1)}, {1, false, column(9, "z", 9)}, kNothing},
      {"older deletion is ignored", {3, {}}, {2, true, {}}, kNothing},
      {"deletion of a live row", {1, column(4, "a", 1)}, {2, true, {}}, kNewLife},
      {"revival of a deleted row by its marker", {2, {}}, {3, true, {}}, kNewLife},
      {"revival of a deleted row by a column", {2, {}}, {3, false, column(1, "b", 2)}, kNewLifeWithColumn},
      {"newer life overrides a higher column version", {1, column(7, "a", 9)}, {3, false, column(1, "b", 1)},
       kNewLifeWithColumn},
      {"same life, marker already known", {1, column(1, "a", 1)}, {1, true, {}}, kNothing},
      {"same deleted life", {2, {}}, {2, true, {}}, kNothing},
      {"same life, no local write of the column", {1, {}}, {1, false, column(1, "a", 1)}, kColumn},
      {"higher column version wins", {1, column(2, "z", 9)}, {1, false, column(3, "a", 1)}, kColumn},
      {"lower column version loses", {1, column(3, "a", 1)}, {1, false, column(2, "z", 9)}, kNothing},
      {"equal version: greater value wins", {1, column(2, "a", 9)}, {1, false, column(2, "b", 1)}, kColumn},
      {"equal version: smaller value loses", {1, column(2, "b", 1)}, {1, false, column(2, "a", 9)}, kNothing},
      {"equal version: a value beats NULL", {1, column(2, nullptr, 9)}, {1, false, column(2, "", 1)}, kColumn},
      {"equal version: NULL loses to a value", {1, column(2, "", 1)}, {1, false, column(2, nullptr, 9)}, kNothing},
      {"equal version and value: greater site wins", {1, column(2, "a", 1)}, {1, false, column(2, "a", 2)}, kColumn},
      {"equal version and value: smaller site loses", {1, column(2, "a", 2)}, {1, false, column(2, "a", 1)}, kNothing},
      {"identical change is idempotent", {1, column(2, "a", 2)}, {1, false, column(2, "a", 2)}, kNothing},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_merge(c.local, c.incoming), c.expected) << c.name;
}

TEST(MergeRules, ConcurrentColumnWritesPickTheSameWinnerOnBothSides) {
  // Whichever side merges the other's write, the surviving value must be the same.
  const ColumnClock writes[][2] = {
      {column(2, "x", 1), column(2, "y", 2)},
      {column(2, "same", 1), column(2, "same", 2)},
      {column(5, "a", 1), column(4, "b", 2)},
      {column(1, "10", 1), column(1, "9", 2)},
  };
  // Exactly one side may take the other's write: if both did, the values would swap, and if
  // neither did, they would stay different. For versions 5 and 4, the first side keeps "a" and the
  // second takes it, although "b" is greater.
  for (const auto& pair : writes) {
    bool second_wins_at_first = decide_merge({1, pair[0]}, {1, false, pair[1]}).write_column;
    bool first_wins_at_second = decide_merge({1, pair[1]}, {1, false, pair[0]}).write_column;
    EXPECT_NE(second_wins_at_first, first_wins_at_second);
  }
}

}  // namespace
}  // namespace crsql
