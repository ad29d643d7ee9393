/*
 * Registers nothing: the function accepts a registry and leaves it untouched.
 */
#include "identity/commands.hpp"

#include "app/registry.hpp"

namespace quorvane::identity {

void register_commands(Registry& /*registry*/) {}

}  // namespace quorvane::identity
