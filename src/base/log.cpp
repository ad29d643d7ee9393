/*
 * Writes each line with a newline and flushes it at once; a process-wide flag, once set, moves
 * log_out from stdout to stderr for good.
 */
#include "base/log.hpp"

#include <cstdio>

namespace quorvane {

namespace {
void write_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
bool diagnostics_to_stderr = false;
}  // namespace

void route_diagnostics_to_stderr() { diagnostics_to_stderr = true; }
void log_out(std::string_view line) { write_line(diagnostics_to_stderr ? stderr : stdout, line); }
void log_err(std::string_view line) { write_line(stderr, line); }

}  // namespace quorvane
