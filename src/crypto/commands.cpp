/*
 * Registers no commands: the body is empty and the registry is left untouched.
 */
#include "crypto/commands.hpp"

#include "app/registry.hpp"

namespace quorvane::crypto {

void register_commands(Registry& /*registry*/) {}

}  // namespace quorvane::crypto
