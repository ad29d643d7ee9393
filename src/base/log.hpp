// Native diagnostic lines: standard output or standard error, one line each, with a
// bracketed area prefix such as "[db]" written by the caller.
#pragma once

#include <string_view>

namespace quorvane {

void log_out(std::string_view line);
void log_err(std::string_view line);

// Sends the lines meant for standard output to standard error instead, for front doors
// whose standard output carries answers (the command-line runner).
void route_diagnostics_to_stderr();

}  // namespace quorvane
