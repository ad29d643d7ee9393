// One native crash report and how it becomes a row of crash_reports.
#pragma once

#include <sqlite3.h>

#include <string>

#include "base/config.hpp"
#include "base/result.hpp"

namespace quorvane::crash {

struct CrashReport {
  long long millis = 0;  // when the fault happened, in milliseconds since the epoch
  std::string error;
  std::string stack;  // "{file}:{line}:{column}"
  std::string app_version = std::string(config::kVersion);
  std::string os = std::string(config::kOperatingSystem);
};

// The crash-report id for a time in milliseconds: "crash-" and the time in lower-case hex
// (a time before the epoch counts as 0).
std::string report_id(long long millis);

// "INSERT OR IGNORE" of the row: the id and the timestamp in seconds come from the time,
// the source is the native one. Two reports of the same millisecond are one row.
Status insert_report(sqlite3* conn, const CrashReport& report);

}  // namespace quorvane::crash
