/*
 * Answers the informational options as text and leaves printing and exiting to the caller.
 * Arguments are compared whole and in order, and one that matches nothing is passed over without
 * an error.
 */
#include "command_line.hpp"

#include "base/config.hpp"

namespace quorvane::shell {

namespace {

std::string version_text() { return "quorvane " + std::string(config::kVersion) + "\n"; }

std::string usage_text() {
  return R"(usage: quorvane [--dev]

Quorvane: a peer-to-peer, end-to-end encrypted messenger. Opens its window on the
identity set-up or unlock screen.

  --dev          load the front end from the development server (http://localhost:1338)
                 instead of the bundle built into the program
  --help, -h     show this text
  --version      show the version

Environment:
  QUORVANE_DATA_DIR            data directory (default ~/.local/share/com.quorvane.desktop)
  QUORVANE_DEV_SERVER=1        the same as --dev
  QT_QPA_PLATFORM=offscreen    run without a display
  QTWEBENGINE_DISABLE_SANDBOX=1
                               run the web view without Chromium's sandbox: only for root,
                               which the sandbox refuses
)";
}

}  // namespace

// For {"--dev", "--help", "--version"} the loop passes over --dev and returns the usage text at
// --help, never reaching --version. An empty list gives no answer, so the application starts.
std::optional<std::string> informational_answer(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--version") return version_text();
    if (argument == "--help" || argument == "-h") return usage_text();
  }
  return std::nullopt;
}

}  // namespace quorvane::shell
