// The command adapters of the top layer: they join subsystems (the identity, the
// cryptography that needs it, the contact list sealed under it) and turn their domain
// values into answers. The database, schema and file commands register themselves
// beside their subsystems.
#pragma once

namespace quorvane {

class Registry;

// Registers every command whose handler exists.
void register_all_commands(Registry& registry);

namespace identity {
void register_commands(Registry& registry);
}
namespace crypto {
void register_commands(Registry& registry);
}
namespace db {
void register_contact_commands(Registry& registry);
}

}  // namespace quorvane
