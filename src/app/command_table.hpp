// The complete list of native commands with their typed argument lists.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "app/args.hpp"

namespace quorvane {

// Managed state a handler works on, besides its arguments.
enum Uses : unsigned {
  kUsesNothing = 0,
  kUsesIdentity = 1,  // IdentityState
  kUsesDatabase = 2,  // DbState
  kUsesShell = 4,     // the data directory resolver
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;  // read in this order
  unsigned uses = kUsesNothing;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command_spec(std::string_view name);

}  // namespace quorvane
