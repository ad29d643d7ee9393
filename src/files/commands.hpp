/*
 * Declares the function that adds the file commands to a registry.
 */
#pragma once

namespace quorvane {
class Registry;
}

namespace quorvane::files {

void register_commands(Registry& registry);

}  // namespace quorvane::files
