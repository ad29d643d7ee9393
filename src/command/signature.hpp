// How a command is declared: its name, its typed argument list and the managed state
// its handler works on.
#pragma once

#include <string_view>
#include <vector>

#include "command/args.hpp"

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

}  // namespace quorvane
