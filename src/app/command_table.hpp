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

struct CommandSignature {
  std::string_view name;
  std::vector<ArgSignature> args;  // read in this order
  unsigned uses = kUsesNothing;
};

std::span<const CommandSignature> command_table();
const CommandSignature* find_command_signature(std::string_view name);

}  // namespace quorvane
