// Crash reports a dying process left as files, stored at the next start. A fatal signal
// cannot safely reach SQLite, so its handler writes a small text file into a folder of
// the data directory instead; the next start, once the database is open, inserts each
// file as a crash_reports row and only then removes it.
//
// A pending report, one field a line, the values free of line breaks:
//   quorvane-crash-report 1
//   time_ms 1712345678901
//   app_version 0.4.4
//   os linux
//   stack signal handler:0:0
//   error fatal signal SIGSEGV (Segmentation fault)
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crash/report_row.hpp"

namespace quorvane::crash {

// The folder of the data directory that holds pending reports.
inline constexpr std::string_view kPendingReportsFolder = "pending-crash-reports";
// A finished report; a writer first writes "<name>.partial" and renames it when complete.
inline constexpr std::string_view kPendingReportSuffix = ".report";
inline constexpr std::string_view kPartialReportSuffix = ".partial";
// Everything up to the time's digits.
inline constexpr std::string_view kPendingReportHead = "quorvane-crash-report 1\ntime_ms ";
// Larger files are not reports this code wrote.
inline constexpr std::size_t kMaxPendingReportBytes = 16 * 1024;

// The lines after the time's digits (starting with the line break that ends them).
std::string pending_report_fields(const CrashReport& report);
// The whole file.
std::string format_pending_report(const CrashReport& report);
// Fails with the reason, e.g. "missing field error".
Result<CrashReport> parse_pending_report(std::string_view text);

struct PendingStoreOutcome {
  std::size_t stored = 0;
  // One text per report left in place, e.g. "pending crash report 1a2b-7.report not
  // stored: insert crash report failed: no such table: crash_reports".
  std::vector<std::string> problems;
};

// Stores every finished report of data_dir's pending folder through conn and removes
// each once stored; removes the partial files of writers that died while writing.
PendingStoreOutcome store_pending_reports(sqlite3* conn, const std::filesystem::path& data_dir);

}  // namespace quorvane::crash
