/*
 * Passes one registry to the registration functions of the identity, crypto, database, contact and
 * file commands in turn.
 */
#include "app/commands.hpp"

#include "command/registry.hpp"
#include "db/commands.hpp"
#include "files/commands.hpp"

namespace quorvane {

void register_all_commands(Registry& registry) {
  identity::register_commands(registry);
  crypto::register_commands(registry);
  db::register_commands(registry);
  db::register_contact_commands(registry);
  files::register_commands(registry);
}

}  // namespace quorvane
