/*
 * Turns a fatal signal raised inside a command body into a returned description, by jumping out of
 * the signal handler to a point saved before the body began. run_trapping_signals publishes its
 * jump buffer through a thread-local pointer; the handler jumps there if the pointer is set, and
 * otherwise records the fault and raises the signal again under the disposition saved at
 * installation. The handlers must therefore be installed before a body is run.
 */
#include "app/fault_trap.hpp"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <vector>

#include "app/crash_hook.hpp"

namespace quorvane::crash {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

thread_local sigjmp_buf* t_jump_target = nullptr;
thread_local volatile sig_atomic_t t_caught_signal = 0;
struct sigaction g_previous[32];

std::string describe(int signal) {
  const char* name = signal == SIGSEGV ? "SIGSEGV" : signal == SIGBUS ? "SIGBUS" : signal == SIGFPE ? "SIGFPE" : "SIGILL";
  return std::string("fatal signal ") + name + " (" + strsignal(signal) + ")";
}

void on_fatal_signal(int signal, siginfo_t*, void*) {
  if (t_jump_target != nullptr) {
    t_caught_signal = signal;
    siglongjmp(*t_jump_target, 1);
  }
  // Outside a command: record, then let the previous disposition end the process.
  record(describe(signal), FaultLocation{"signal handler", 0, 0});
  sigaction(signal, &g_previous[signal], nullptr);
  raise(signal);
}

void install_alternate_stack() {
  // Lets the handler run after a stack overflow.
  static std::vector<char> stack(1 << 16);
  stack_t ss{};
  ss.ss_sp = stack.data();
  ss.ss_size = stack.size();
  sigaltstack(&ss, nullptr);
}

}  // namespace

std::optional<TrappedSignal> run_trapping_signals(const std::function<void()>& body) {
  sigjmp_buf env;
  // Put back on each way out (return, exception or jump), so after a nested call the enclosing one
  // can still catch.
  sigjmp_buf* outer = t_jump_target;
  if (sigsetjmp(env, 1) != 0) {
    t_jump_target = outer;
    return TrappedSignal{describe(t_caught_signal)};
  }
  t_jump_target = &env;
  try {
    body();
  } catch (...) {
    t_jump_target = outer;
    throw;
  }
  t_jump_target = outer;
  return std::nullopt;
}

void install_fatal_signal_handlers() {
  install_alternate_stack();
  for (int signal : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK selects the alternate stack, without which a stack overflow would leave the
    // handler no room to run.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, &g_previous[signal]);
  }
}

}  // namespace quorvane::crash
