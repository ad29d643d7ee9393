/*
 * Declares the entry points that put database commands into a registry: one function for all of
 * them, and one per group for it to call.
 */
#pragma once

namespace quorvane {
// A forward declaration is enough for the references below and keeps the registry's own header out
// of the files that include this one.
class Registry;
}

namespace quorvane::db {

// Registers every database command; each subsystem file adds its own group.
void register_commands(Registry& registry);
void register_schema_commands(Registry& registry);
void register_message_commands(Registry& registry);
void register_reaction_commands(Registry& registry);
void register_known_key_commands(Registry& registry);
void register_group_commands(Registry& registry);
void register_setting_commands(Registry& registry);
void register_crash_report_commands(Registry& registry);
void register_replication_watermark_commands(Registry& registry);
void register_search_commands(Registry& registry);
void register_backup_commands(Registry& registry);
void register_replication_commands(Registry& registry);
void register_transfer_commands(Registry& registry);

}  // namespace quorvane::db
