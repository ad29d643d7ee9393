// The fatal-signal side of the crash hook. The fault may have struck inside malloc, a
// lock holder or SQLite, so the handler may use only async-signal-safe calls: every text
// and path is prepared at install time, and the handler only formats the time into
// static buffers and writes a pending report (pending_reports.hpp) with open(2),
// write(2) and rename(2). The next start stores it in crash_reports.
#pragma once

#include <csignal>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quorvane::crash {

inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Where the signal handler records faults: the data directory's pending folder, created
// here (owner only). Fails with the reason, and the handler then writes no file.
Status prepare_signal_reports(const std::filesystem::path& data_dir);

// Async-signal-safe and allocation-free: writes the pending report of a fatal signal
// and prints the fault line to standard error. Does nothing for other signals.
void write_signal_report(int signal) noexcept;

// What a signal's report says, e.g. "fatal signal SIGSEGV (Segmentation fault)".
std::string signal_fault_text(int signal);
// Where a signal's report says it happened.
inline constexpr const char* kSignalFaultStack = "signal handler:0:0";

}  // namespace quorvane::crash
