/*
 * Declares the registration function; a forward declaration suffices for the reference parameter.
 */
#pragma once

namespace quorvane {
class Registry;
}

namespace quorvane::identity {

void register_commands(Registry& registry);

}  // namespace quorvane::identity
