/*
 * Catches std::terminate and four fatal signals, and sends both through record, which stores a
 * database row and then prints to stderr. Each path then hands over to the handler or disposition
 * that was in place before, so the process still ends as it would have. install sets the database
 * path and saves those earlier handlers; until it has run, record only prints.
 */
#include "base/crash_hook.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "base/config.hpp"

namespace quorvane::crash {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::string g_db_path;
// Indexed directly by signal number, so any signal added to kFatalSignals must be below 32.
struct sigaction g_previous[32];
bool g_installed = false;
std::terminate_handler g_previous_terminate = nullptr;

long long now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// Each failing step just skips the rest, since there is nobody to report an error to at this
// point.
void write_row(std::string_view message, const FaultLocation& where) {
  if (g_db_path.empty()) return;
  const long long millis = now_millis();
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(g_db_path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    // Waits up to two seconds for another connection's lock instead of giving up at once.
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* stmt = nullptr;
    // Two faults in the same millisecond get the same id; OR IGNORE makes a uniqueness conflict
    // skip the row.
    const std::string sql =
        "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, app_version, os, source) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '" + std::string(config::kNativeCrashSource) + "')";
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      const std::string id = report_id(millis);
      const std::string stack = where.text();
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      // The column holds whole seconds, while the id keeps the milliseconds: 1700000000123 is
      // stored as 1700000000.
      sqlite3_bind_int64(stmt, 2, millis / 1000);
      sqlite3_bind_text(stmt, 3, message.data(), static_cast<int>(message.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, stack.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 5, config::kVersion.data(), static_cast<int>(config::kVersion.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 6, config::kOperatingSystem.data(), static_cast<int>(config::kOperatingSystem.size()),
                        SQLITE_STATIC);
      sqlite3_step(stmt);
    }
    // Finalizing or closing a null handle does nothing, so cleanup needs no check of how far the
    // steps above got.
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(conn);
}

void print_report(std::string_view message, const FaultLocation& where) {
  std::fprintf(stderr, "[crash] fatal fault at %s: %.*s\n", where.text().c_str(), static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
}

void on_terminate() {
  std::string message = "unknown panic";
  // Only FatalFault carries its origin; for anything else the reported location is this handler.
  FaultLocation where = FaultLocation::from(std::source_location::current());
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const FatalFault& fault) {
      // FatalFault is itself a std::exception, so its handler must stay ahead of the general one
      // or the location would be lost.
      message = fault.what();
      where = fault.location();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  record(message, where);
  // abort() is reached if there was no earlier handler or it returned. It raises SIGABRT, which is
  // not in kFatalSignals, so nothing is recorded twice.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

std::string describe(int signal) {
  // The last branch stands for SIGILL without testing it, so a new entry in kFatalSignals needs
  // its own branch here.
  const char* name = signal == SIGSEGV ? "SIGSEGV" : signal == SIGBUS ? "SIGBUS" : signal == SIGFPE ? "SIGFPE" : "SIGILL";
  return std::string("fatal signal ") + name + " (" + strsignal(signal) + ")";
}

// A fatal signal means memory or code can no longer be trusted: the fault is recorded,
// then the previous disposition ends the process. Nothing is resumed.
void on_fatal_signal(int signal, siginfo_t*, void*) {
  record(describe(signal), FaultLocation{"signal handler", 0, 0});
  // The old disposition must be back before raise(), or the signal would enter this handler again.
  sigaction(signal, &g_previous[signal], nullptr);
  raise(signal);
}

void install_alternate_stack() {
  // Lets the handler run after a stack overflow.
  static std::vector<char> stack(1 << 16);
  // The buffer is static because the kernel keeps using it after this returns. sigaltstack applies
  // to the calling thread only.
  stack_t ss{};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  sigaltstack(&ss, nullptr);
}

void install_fatal_signal_handlers() {
  install_alternate_stack();
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK selects the alternate stack. SA_NODEFER leaves the signal unblocked, so raise()
    // in the handler takes effect immediately.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &g_previous[signal]);
  }
}

}  // namespace

std::string report_id(long long millis) {
  char hex[32];
  // 255 gives "crash-ff"; a negative time counts as 0 and gives "crash-0".
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(millis < 0 ? 0 : millis));
  return std::string("crash-") + hex;
}

void record(std::string_view message, const FaultLocation& where) {
  write_row(message, where);
  print_report(message, where);
}

void install(const std::filesystem::path& db_path) {
  g_db_path = db_path.string();
  // A later call only changes the path. Installing twice would save these handlers as their own
  // predecessors, and on_terminate would then call itself.
  if (g_installed) return;
  g_installed = true;
  g_previous_terminate = std::set_terminate(on_terminate);
  install_fatal_signal_handlers();
}

bool installed() { return g_installed; }

}  // namespace quorvane::crash
