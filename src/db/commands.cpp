/*
 * Gathers the database command groups behind one call: register_commands passes the same registry
 * to each group's function in turn. A new group needs a line here, or register_commands will not
 * add its commands.
 */
#include "db/commands.hpp"

#include "command/registry.hpp"

namespace quorvane::db {

void register_commands(Registry& registry) {
  register_schema_commands(registry);
  register_message_commands(registry);
  register_reaction_commands(registry);
  register_known_key_commands(registry);
  register_group_commands(registry);
  register_setting_commands(registry);
  register_crash_report_commands(registry);
  register_replication_watermark_commands(registry);
  register_search_commands(registry);
  register_backup_commands(registry);
  register_replication_commands(registry);
  register_transfer_commands(registry);
}

}  // namespace quorvane::db
