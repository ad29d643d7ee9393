#include "db/commands.hpp"

#include "app/registry.hpp"

namespace quorvane::db {

void register_commands(Registry& registry) { register_schema_commands(registry); }

}  // namespace quorvane::db
