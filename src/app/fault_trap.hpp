// Fatal signals (a bad memory access, an illegal instruction, ...) inside a command are
// turned back into an error of that command where possible, instead of ending the
// process; outside a command they are recorded and the process ends as usual.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvane::crash {

struct TrappedSignal {
  std::string description;  // e.g. "fatal signal SIGSEGV (Segmentation fault)"
};

// Runs body; a fatal signal raised inside it jumps back here and is returned.
// Destructors of the frames jumped over do not run: callers must release what the
// body held (see PoisonableMutex::poison_and_release_held_by_this_thread).
std::optional<TrappedSignal> run_trapping_signals(const std::function<void()>& body);

void install_fatal_signal_handlers();

}  // namespace quorvane::crash
