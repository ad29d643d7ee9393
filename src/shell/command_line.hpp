// The desktop application's informational options, answered before any window, display
// or data directory is touched.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::shell {

// "quorvane 0.4.4" (the core's version) for --version, the usage text for --help or -h (the first of them
// given wins); none when the arguments ask for neither and the application should start.
std::optional<std::string> informational_answer(const std::vector<std::string>& arguments);

}  // namespace quorvane::shell
