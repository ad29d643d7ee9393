#include "files/commands.hpp"

#include "app/registry.hpp"

namespace quorvane::files {

void register_commands(Registry& /*registry*/) {}

}  // namespace quorvane::files
