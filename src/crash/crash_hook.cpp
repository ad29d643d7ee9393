#include "crash/crash_hook.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/log.hpp"
#include "crash/report_row.hpp"
#include "crash/signal_report.hpp"

namespace quorvane::crash {
namespace {

std::string g_db_path;
bool g_installed = false;
std::terminate_handler g_previous_terminate = nullptr;

// The thread writing a signal's report; 0 while none is.
std::atomic<pid_t> g_reporting_thread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "used inside a signal handler");

long long now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

void write_row(std::string_view message, const FaultLocation& where) {
  if (g_db_path.empty()) return;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(g_db_path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    (void)insert_report(conn, CrashReport{.millis = now_millis(), .error = std::string(message), .stack = where.text()});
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
  FaultLocation where = FaultLocation::from(std::source_location::current());
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const FatalFault& fault) {
      message = fault.what();
      where = fault.location();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  record(message, where);
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Returns only when the default action did not end the process (the caller then exits).
// Nothing here is noreturn: a sanitizer build inserts a call that unpoisons the stack
// before each call of a noreturn function, and that call allocates (it reads
// /proc/self/maps), which a signal handler must not.
void raise_with_default_action(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal);
}

// A fatal signal means memory or code can no longer be trusted: the fault is recorded
// with async-signal-safe calls only, then the signal's default action ends the process.
// Nothing is resumed. A second thread that faults meanwhile waits for the first to end
// the process; a fault inside the handler itself ends it at once.
void on_fatal_signal(int signal, siginfo_t*, void*) {
  const pid_t self = gettid();
  pid_t reporting = 0;
  if (g_reporting_thread.compare_exchange_strong(reporting, self)) {
    write_signal_report(signal);
  } else if (reporting != self) {
    const timespec pause{0, 10'000'000};
    for (int i = 0; i < 500; ++i) nanosleep(&pause, nullptr);
  }
  raise_with_default_action(signal);
  _exit(128 + signal);
}

void install_alternate_stack() {
  // Lets the handler run after a stack overflow.
  static std::vector<char> stack(1 << 16);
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
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void record(std::string_view message, const FaultLocation& where) {
  write_row(message, where);
  print_report(message, where);
}

void install(const std::filesystem::path& data_dir, const std::filesystem::path& db_path) {
  g_db_path = db_path.string();
  if (Status s = prepare_signal_reports(data_dir); !s) log_err("[crash] fatal signals will not be recorded: " + s.error());
  if (g_installed) return;
  g_installed = true;
  g_previous_terminate = std::set_terminate(on_terminate);
  install_fatal_signal_handlers();
}

}  // namespace quorvane::crash
