// Records fatal native faults (an unexpected exception or a fatal signal) as rows of the
// crash_reports table, through a short-lived connection of its own so a fault that
// happened while the database lock was held does not block it.
#pragma once

#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::crash {

struct FaultLocation {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  static FaultLocation from(const std::source_location& where) {
    return {where.file_name(), where.line(), where.column()};
  }
  std::string text() const { return file + ":" + std::to_string(line) + ":" + std::to_string(column); }
};

// An unrecoverable fault raised deliberately by native code, carrying where it happened.
class FatalFault : public std::runtime_error {
 public:
  FatalFault(const std::string& message, const std::source_location& where)
      : std::runtime_error(message), location_(FaultLocation::from(where)) {}
  const FaultLocation& location() const { return location_; }

 private:
  FaultLocation location_;
};

[[noreturn]] inline void fatal_fault(const std::string& message,
                                     const std::source_location& where = std::source_location::current()) {
  throw FatalFault(message, where);
}

// Installs the hook for the database file at db_path: the terminate handler and the
// fatal-signal handlers, keeping the ones installed before.
void install(const std::filesystem::path& db_path);
bool installed();

// Writes the crash-report row (ignoring every error) and prints the fault report.
void record(std::string_view message, const FaultLocation& where);

// The crash-report id for a time in milliseconds: "crash-" and the time in lower-case hex.
std::string report_id(long long millis);

}  // namespace quorvane::crash
