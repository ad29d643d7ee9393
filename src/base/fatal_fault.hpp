// Unrecoverable faults raised deliberately by native code, with where they happened. The
// crash hook (crash/) records them; this header lets any layer raise one without
// depending on it.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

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

}  // namespace quorvane::crash
