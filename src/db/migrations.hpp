// The schema's history as data: an ordered table of versions, each an SQL batch run in
// its own transaction or a procedure that manages its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <sqlite3.h>

#include "base/result.hpp"

namespace quorvane::db {

inline constexpr std::uint32_t kCurrentSchemaVersion = 25;

struct Migration {
  std::uint32_t version;
  std::string_view name;
  std::string_view batch;                // empty when the migration is a procedure
  Status (*procedure)(sqlite3*) = nullptr;
};

std::span<const Migration> migration_table();

// Applies every migration above the file's version; logs each and a summary line.
Status run_migrations(sqlite3* conn);

// Adds the delivered column, inside the replication extension's alter bracket when the
// messages table is replicated; every message present at that time counts as delivered.
Status migrate_v17_delivered(sqlite3* conn);

}  // namespace quorvane::db
