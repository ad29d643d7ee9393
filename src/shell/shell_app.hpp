// The desktop application's start-up, event loop and shutdown, shared by the installed
// `quorvane` and the test build `quorvane-shell-test`, which adds its test modes through
// the hooks. The installed program passes none.
#pragma once

#include <QString>

#include <functional>

#include "command_channel.hpp"

namespace quorvane::shell {

class ShellWindow;

struct ShellHooks {
  // True for an argument the test build takes for itself: a restart does not pass it on.
  std::function<bool(const QString& argument)> claims_argument;
  // Wraps the call the window's command channel makes (the test build times it).
  std::function<CommandCall(CommandCall)> wrap_commands;
  // Runs once the window exists, just before it loads the page.
  std::function<void(ShellWindow& window)> on_window;
};

// Runs the application until its event loop ends; returns the process's exit code.
int run_shell(int argc, char** argv, const ShellHooks& hooks = {});

}  // namespace quorvane::shell
