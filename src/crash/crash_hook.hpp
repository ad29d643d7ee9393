// Records fatal native faults as crash reports. An unexpected exception (the terminate
// handler, or a command's handler that threw) is written at once as a crash_reports row
// through a short-lived connection of its own, so a fault that happened while the
// database lock was held does not block it. A fatal signal is written as a pending
// report file that the next start stores (signal_report.hpp, pending_reports.hpp).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/fatal_fault.hpp"

namespace quorvane::crash {

// Installs the hook for the database at db_path and the pending reports of data_dir:
// the terminate handler (keeping the one installed before) and the fatal-signal
// handlers, which record the fault and end the process with the signal's default action.
void install(const std::filesystem::path& data_dir, const std::filesystem::path& db_path);

// Writes the crash-report row (ignoring every error) and prints the fault report.
void record(std::string_view message, const FaultLocation& where);

}  // namespace quorvane::crash
