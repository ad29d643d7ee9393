// The complete list of native commands with their typed argument lists.
#pragma once

#include <span>
#include <string_view>

#include "command/signature.hpp"

namespace quorvane {

std::span<const CommandSignature> command_table();
const CommandSignature* find_command_signature(std::string_view name);

}  // namespace quorvane
