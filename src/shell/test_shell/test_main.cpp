// quorvane-shell-test: the desktop application with its test modes, built for the tests
// and benchmarks and never installed.
//
//   --self-test                          see self_test.hpp
//   --bench-channel=N [--bench-bridge=URL] [--bench-answer-bytes=B]   see channel_timing.hpp
// Without a test mode it runs as the application does.
#include <QString>

#include <memory>

#include "channel_timing.hpp"
#include "self_test.hpp"
#include "shell_app.hpp"

namespace {

struct TestModes {
  bool self_test = false;
  int bench_calls = 0;
  QUrl bench_bridge;
  int bench_answer_bytes = 0;

  bool claim(const QString& arg) {
    if (arg == "--self-test") {
      self_test = true;
    } else if (arg.startsWith("--bench-channel=")) {
      bench_calls = std::max(1, arg.mid(16).toInt());
    } else if (arg.startsWith("--bench-answer-bytes=")) {
      bench_answer_bytes = std::max(0, arg.mid(21).toInt());
    } else if (arg.startsWith("--bench-bridge=")) {
      bench_bridge = QUrl(arg.mid(15));
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane::shell;
  auto modes = std::make_shared<TestModes>();
  auto arrivals = std::make_shared<ArrivalLog>();
  ShellHooks hooks;
  hooks.claims_argument = [modes](const QString& arg) { return modes->claim(arg); };
  hooks.wrap_commands = [modes, arrivals](CommandCall call) {
    return modes->bench_calls > 0 ? arrivals->stamping(std::move(call)) : call;
  };
  hooks.on_window = [modes, arrivals](ShellWindow& window) {
    if (modes->bench_calls > 0) {
      (new ChannelTiming(window, arrivals, modes->bench_calls, modes->bench_bridge,
                            modes->bench_answer_bytes))->start();
    } else if (modes->self_test) {
      (new SelfTest(window))->start();
    }
  };
  return run_shell(argc, argv, hooks);
}
