// quorvane-discovery: the discovery server. See server/README.md.
#include "config.hpp"
#include "log.hpp"
#include "server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>

using namespace quorvane::discovery;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// Many connections need many descriptors: lift the soft limit to the hard one.
rlim_t raise_open_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read back because setrlimit may have been refused; the caller then gets the limit really in
    // force.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

}  // namespace

// Exits with 2 for bad flags, 1 when libsodium or the listening socket cannot be set up, and 0 for
// help, version or a shutdown by signal.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_flags(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "quorvane-discovery: %s\n\n%s", parsed.error().c_str(), usage_text().c_str());
    return 2;
  }
  Config config = std::move(parsed.value());
  if (config.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (config.version) {
    std::puts("quorvane-discovery " QUORVANE_DISCOVERY_VERSION);
    return 0;
  }
  // Writing to a connection the other end has closed raises SIGPIPE, whose default action would
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) {
    std::fputs("quorvane-discovery: sodium_init failed\n", stderr);
    return 1;
  }
  set_log_level(config.log_level);
  const rlim_t files = raise_open_file_limit();

  net::io_context ioc{1};
  int exit_code = 0;
  {
    // Signals are caught from before the "listening" line on.
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    // Declared after ioc and signals, so it is destroyed before them.
    Server server(ioc, config);
    auto bound = server.start();
    if (!bound.ok()) {
      log_event(LogLevel::error, "listen.failed", {{"error", bound.error()}});
      return 1;
    }
    log_event(LogLevel::info, "listening",
              {{"address", bound.value().address().to_string()},
               {"port", bound.value().port()},
               {"public_url", server.hub().public_url()},
               {"ping_interval_ms", config.ping_interval.count()},
               {"stun", config.ice.stun_urls.size()},
               {"turn", config.ice.turn_urls.size()},
               {"open_files", static_cast<std::uint64_t>(files)}});

    net::steady_timer drain(ioc);
    std::chrono::steady_clock::time_point deadline{};
    // Checks every 20 ms until the server has drained or the deadline passes, about 150 times in 3
    // seconds at most, then stops the loop. It runs again through the timer handler and captures
    // locals by reference, so they must outlive that handler.
    std::function<void()> wait_drained = [&] {
      if (server.drained() || std::chrono::steady_clock::now() >= deadline) {
        signals.cancel();
        ioc.stop();
        return;
      }
      drain.expires_after(20ms);
      drain.async_wait([&](boost::system::error_code ec) {
        if (!ec) wait_drained();
      });
    };
    signals.async_wait([&](boost::system::error_code ec, int signo) {
      if (ec) return;
      log_event(LogLevel::info, "shutdown", {{"signal", signo == SIGTERM ? "SIGTERM" : "SIGINT"},
                                             {"connections", server.hub().connection_count()}});
      // Set before wait_drained runs: the initial value, the clock's epoch, would count as already
      // passed.
      deadline = std::chrono::steady_clock::now() + 3s;
      server.stop();
      wait_drained();
    });
    ioc.run();
    log_event(LogLevel::info, "stopped", {{"drained", server.drained()}});
    // Pending handlers (hard-closed connections) are released before the hub goes.
    ioc.restart();
    // Runs the handlers that are ready without waiting. It would return at once if restart had not
    // cleared the stopped state.
    ioc.poll();
  }
  return exit_code;
}
