// quorvane-bridge --port P: browser mode. Serves the front end on http://127.0.0.1:P and
// the command channel on ws://127.0.0.1:P/channel?token=TOKEN. The first line on standard
// output is the address to open, token included; diagnostics go to standard error.
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "bridge_server.hpp"

namespace {

// Accepts --port P and --port=P and returns false for anything else, including a trailing --port
// with no value. With no arguments port keeps the caller's value; if the option is repeated, the
// last one wins.
bool parse_port(int argc, char** argv, uint16_t& port) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else {
      return false;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    // strtoul stops at the first character it cannot use, so 80x leaves end at x and is refused.
    // Empty text also ends at '\0' and needs its own test. Overflow yields ULONG_MAX, caught by
    // the limit before the cast could truncate it.
    if (value.empty() || *end != '\0' || n > 65535) return false;
    port = static_cast<uint16_t>(n);
  }
  return true;
}

}  // namespace

constexpr const char* kUsage = "usage: quorvane-bridge [--port P]   (0 or absent: pick a free port)\n";

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "quorvane-bridge " << quorvane::config::kVersion << '\n';
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  uint16_t port = 0;
  if (!parse_port(argc, argv, port)) {
    std::cerr << kUsage;
    return 2;
  }
  // Must come before random_token(), which draws on libsodium. A positive result means it was
  // already initialised, so only negative values are failures.
  if (sodium_init() < 0) {
    std::cerr << "[bridge] libsodium failed to initialise\n";
    return 1;
  }
  // Standard output carries only the address line.
  quorvane::route_diagnostics_to_stderr();

  quorvane::Application app;
  if (quorvane::Status s = app.setup(); !s) {
    quorvane::log_err(quorvane::setup_failure_text(s.error()));
    return 1;
  }

  boost::asio::io_context io(1);
  const std::string token = quorvane::bridge::random_token();
  // The callback keeps a reference to app, which is declared earlier and therefore destroyed after
  // the server.
  quorvane::bridge::BridgeServer server(
      io, [&app](std::string_view name, const quorvane::json& args) {
        return app.registry().call_encoded(name, args);
      },
      token);
  if (quorvane::Status s = server.listen(port); !s) {
    quorvane::log_err("[bridge] " + s.error());
    app.exit();
    return 1;
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    io.stop();
  });

  // Printed after listen() so that port 0 shows the port really picked. Browsers do not send the
  // part after # in requests, and endl flushes the line before run() blocks.
  std::cout << "http://127.0.0.1:" << server.port() << "/#token=" << token << std::endl;
  quorvane::log_err("[bridge] serving on 127.0.0.1:" + std::to_string(server.port()));
  // Blocks until the signal handler calls io.stop(); only then is the application shut down.
  io.run();
  app.exit();
  return 0;
}
