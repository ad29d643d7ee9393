// Command round trip through each front door, against a direct Registry::call_text in the
// same process:
//  - in-process: the registry alone;
//  - bridge-ws: the browser bridge's WebSocket from a native client (no page);
//  - qt-channel and bridge-page, when the desktop application was built: a page of Qt
//    WebEngine calling through the shell's web channel, and a second page of the same engine
//    calling this process's bridge over its WebSocket, in alternating blocks
//    (`quorvane-shell-test --bench-channel=N --bench-bridge=URL`). Both are timed where the
//    calls arrive in the core: back to back, one arrival to the next is one round trip as the
//    page sees it (the page's own clock has 100 µs steps; its means are printed beside).
//
//   channel_bench [CALLS] [ANSWER_BYTES]    default 2000 calls of a trivial command; with
//                                           ANSWER_BYTES the pages' calls answer a text that long
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "bridge_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The same command name goes through the in-process call and the WebSocket frame, so the
// difference between the two sets of figures comes from the door and not from the work behind it.
constexpr char kCommand[] = "db_get_migration_version";

struct Figures {
  double p50_us, p99_us, mean_us;
};

Figures percentiles(std::vector<double> us) {
  if (us.empty()) return {0, 0, 0};
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * (us.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), std::accumulate(us.begin(), us.end(), 0.0) / us.size()};
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void print(const char* door, size_t calls, Figures f, Figures base) {
  std::printf("%-12s calls=%zu p50_us=%.1f p99_us=%.1f mean_us=%.1f  (x%.1f / x%.1f of in-process)\n", door, calls,
              f.p50_us, f.p99_us, f.mean_us, f.p50_us / base.p50_us, f.p99_us / base.p99_us);
}

Figures direct(quorvane::Application& app, int calls) {
  std::vector<double> us;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    (void)app.registry().call_text(kCommand, "{}");
    us.push_back(micros_since(t0));
  }
  return percentiles(us);
}

// The bridge on its own io thread over the application's registry. Every call of the timed
// command that carries a block number ({"block": K}, from a page) is stamped as it arrives.
class TimedBridge {
 public:
  explicit TimedBridge(quorvane::Application& app)
      : token_(quorvane::bridge::random_token()),
        server_(io_, [this, &app](std::string_view name, const quorvane::json& args) {
          if (args.is_object() && args.contains("block") && args["block"].is_number_integer()) {
            stamp(args["block"].get<int>());
          }
          return app.registry().call_encoded(name, args);
        }, token_) {
    if (!server_.listen(0)) std::exit(1);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TimedBridge() {
    server_.stop();
    io_.stop();
    thread_.join();
  }

  std::string port() const { return std::to_string(server_.port()); }
  const std::string& token() const { return token_; }
  std::string url() const { return "http://127.0.0.1:" + port() + "/#token=" + token_; }

  // One round trip per pair of consecutive stamps of the same block.
  std::vector<double> page_round_trips_us() {
    std::lock_guard lock(mutex_);
    std::vector<double> us;
    for (size_t i = 1; i < stamps_.size(); ++i) {
      if (stamps_[i].second != stamps_[i - 1].second) continue;
      us.push_back(std::chrono::duration<double, std::micro>(stamps_[i].first - stamps_[i - 1].first).count());
    }
    return us;
  }

 private:
  void stamp(int block) {
    std::lock_guard lock(mutex_);
    stamps_.emplace_back(Clock::now(), block);
  }

  asio::io_context io_{1};
  std::string token_;
  quorvane::bridge::BridgeServer server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, int>> stamps_;
};

// A native WebSocket client, no page: the bridge's own cost.
Figures native_client(TimedBridge& bridge, int calls) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  asio::connect(ws.next_layer(), tcp::resolver(io).resolve("127.0.0.1", bridge.port()));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    req.set(beast::http::field::origin, "http://127.0.0.1:" + bridge.port());
  }));
  ws.handshake("127.0.0.1:" + bridge.port(), "/channel?token=" + bridge.token());
  ws.text(true);
  std::vector<double> us;
  beast::flat_buffer buffer;
  for (int i = 0; i < calls; ++i) {
    const std::string frame = "{\"id\":" + std::to_string(i) + ",\"cmd\":\"" + kCommand + "\",\"args\":{}}";
    const auto t0 = Clock::now();
    ws.write(asio::buffer(frame));
    buffer.clear();
    ws.read(buffer);
    us.push_back(micros_since(t0));
  }
  ws.close(websocket::close_code::normal);
  return percentiles(us);
}

#ifdef QUORVANE_SHELL_TEST_EXECUTABLE
// Runs the shell's timing against this bridge, passing its lines on; the qt-channel figures
// are read back from them. False when it did not run.
bool shell_and_bridge_pages(const std::filesystem::path& data, TimedBridge& bridge, int calls, int answer_bytes,
                            Figures& shell) {
  const std::string command = std::string("QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 ") +
                              "QUORVANE_DATA_DIR='" + (data / "shell").string() + "' XDG_CACHE_HOME='" +
                              (data / "cache").string() + "' '" QUORVANE_SHELL_TEST_EXECUTABLE "' --bench-channel=" +
                              std::to_string(calls) + " --bench-answer-bytes=" + std::to_string(answer_bytes) +
                              " '--bench-bridge=" + bridge.url() + "' 2>/dev/null";
  std::fflush(stdout);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, out)) {
    if (std::string_view(line).starts_with("[db]")) continue;
    std::fputs(line, stdout);
    unsigned long n = 0;
    if (std::sscanf(line, "qt-channel calls=%lu p50_us=%lf p99_us=%lf mean_us=%lf", &n, &shell.p50_us, &shell.p99_us,
                    &shell.mean_us) == 4) {
      found = true;
    }
  }
  return ::pclose(out) == 0 && found;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const int answer_bytes = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  std::random_device rd;
  const auto data = std::filesystem::temp_directory_path() / ("quorvane-channel-bench-" + std::to_string(rd()));
  ::setenv("QUORVANE_DATA_DIR", data.c_str(), 1);
  {
    quorvane::Application app;
    if (!app.setup()) return 1;
    direct(app, calls / 10);  // warm up
    const Figures base = direct(app, calls);
    print("in-process", calls, base, base);
    if (answer_bytes > 0) {
      // The bridge's pages ask for the same answer the shell's page stores in its own data directory.
      (void)app.registry().call("db_set_app_setting", {{"key", "bench-answer"}, {"value", std::string(answer_bytes, 'x')}});
      std::printf("pages' calls: db_get_app_setting answering %d bytes\n", answer_bytes);
    }
    TimedBridge bridge(app);
    print("bridge-ws", calls, native_client(bridge, calls), base);
#ifdef QUORVANE_SHELL_TEST_EXECUTABLE
    Figures shell{};
    if (shell_and_bridge_pages(data, bridge, calls, answer_bytes, shell)) {
      const std::vector<double> page = bridge.page_round_trips_us();
      const Figures bridge_page = percentiles(page);
      std::printf("bridge-page  calls=%zu p50_us=%.1f p99_us=%.1f mean_us=%.1f  (arrival to arrival in the core)\n",
                  page.size() + 10, bridge_page.p50_us, bridge_page.p99_us, bridge_page.mean_us);
      std::printf("qt-channel / bridge-page: p50 x%.2f, p99 x%.2f, mean x%.2f\n", shell.p50_us / bridge_page.p50_us,
                  shell.p99_us / bridge_page.p99_us, shell.mean_us / bridge_page.mean_us);
    } else {
      std::printf("qt-channel   failed to run\n");
    }
#else
    std::printf("qt-channel   not built (QUORVANE_BUILD_SHELL=OFF)\n");
#endif
    app.exit();
  }
  std::filesystem::remove_all(data);
  return 0;
}
