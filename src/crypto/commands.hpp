/*
 * Declares the registration entry point, with Registry only forward declared because a reference
 * needs no more.
 */
#pragma once

namespace quorvane {
class Registry;
}

namespace quorvane::crypto {

void register_commands(Registry& registry);

}  // namespace quorvane::crypto
