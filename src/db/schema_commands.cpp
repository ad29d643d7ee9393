/*
 * Answers one command with the database's migration version as JSON, turning a failed lock or a
 * failed read into a failure of the command.
 */
#include "command/registry.hpp"
#include "db/commands.hpp"
#include "db/database.hpp"

namespace quorvane::db {

void register_schema_commands(Registry& registry) {
  registry.add("db_get_migration_version", [](const CommandArgs&, AppState& state) -> CommandResult {
    auto db = state.db->lock();
    if (!db) return db.failure("db lock failed: ");
    auto version = get_version((*db)->connection());
    if (!version) return version.failure();
    return json(version.value());
  });
}

}  // namespace quorvane::db
