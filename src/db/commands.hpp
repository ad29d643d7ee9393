#pragma once

namespace quorvane {
class Registry;
}

namespace quorvane::db {

// Registers every database command; each subsystem file adds its own group.
void register_commands(Registry& registry);
void register_schema_commands(Registry& registry);

}  // namespace quorvane::db
