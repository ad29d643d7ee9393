// One line of quorvane-call's input, {"cmd": NAME, "args": {...}}, answered as the
// channel answers: {"ok": VALUE} or {"err": "TEXT"}.
#pragma once

#include <string>
#include <string_view>

#include "command/registry.hpp"

namespace quorvane {

// Whether a line holds no call at all (only blanks): such lines get no answer.
bool is_blank_call_line(std::string_view line);

std::string answer_call_line(Registry& registry, std::string_view line);

}  // namespace quorvane
