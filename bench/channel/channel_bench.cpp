// Command round trip through each front door, against a direct Registry::call_text in the
// same process: the browser bridge's WebSocket and, when the desktop application was
// built, the Qt web channel (timed inside the page by `quorvane --bench-channel=N`).
//
//   channel_bench [CALLS]        default 2000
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
  double p50_us, p99_us;
};

// Takes the samples by value because it sorts them. The index is rounded to the nearest rank: with
// 2000 samples, p50 gives 0.5 * 1999 + 0.5 = 1000 and p99 gives index 1979. The vector must not be
// empty, since size() - 1 would wrap around.
Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * (us.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99)};
}

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The ratios divide by the in-process figures, so passing the same Figures twice prints x1.0 for
// the baseline row.
void print(const char* door, int calls, Figures f, Figures base) {
  std::printf("%-12s calls=%d p50_us=%.1f p99_us=%.1f  (x%.1f / x%.1f of in-process)\n", door, calls, f.p50_us,
              f.p99_us, f.p50_us / base.p50_us, f.p99_us / base.p99_us);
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

// Runs the server on its own thread and a blocking client on the calling thread, with one request
// outstanding at a time. The command handler therefore executes on io_thread while this thread
// waits in read().
Figures bridge(quorvane::Application& app, int calls) {
  asio::io_context server_io(1);
  const std::string token = quorvane::bridge::random_token();
  quorvane::bridge::BridgeServer server(
      server_io, [&](std::string_view name, const quorvane::json& args) {
        return quorvane::encode_outcome(app.registry().call(name, args));
      },
      token);
  // Port 0 lets the system pick a free port, which is read back below. Listening comes before the
  // thread starts because run() returns at once when the context has no work.
  if (!server.listen(0)) std::exit(1);
  std::thread io_thread([&] { server_io.run(); });
  const std::string port = std::to_string(server.port());

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  asio::connect(ws.next_layer(), tcp::resolver(io).resolve("127.0.0.1", port));
  // The upgrade request carries an Origin equal to the bridge's own address, and the token in the
  // query is the one given to the server's constructor.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::origin, "http://127.0.0.1:" + port); }));
  ws.handshake("127.0.0.1:" + port, "/channel?token=" + token);
  ws.text(true);
  std::vector<double> us;
  beast::flat_buffer buffer;
  for (int i = 0; i < calls; ++i) {
    // The frame is built before the clock starts, so string assembly is not counted in the round
    // trip.
    const std::string frame = "{\"id\":" + std::to_string(i) + ",\"cmd\":\"" + kCommand + "\",\"args\":{}}";
    const auto t0 = Clock::now();
    ws.write(asio::buffer(frame));
    // read() appends to the buffer, so without this the replies of all earlier calls would pile up
    // in it.
    buffer.clear();
    ws.read(buffer);
    us.push_back(micros_since(t0));
  }
  ws.close(websocket::close_code::normal);
  server.stop();
  server_io.stop();
  // The thread uses server_io and server, which are locals here, so it has to end before they are
  // destroyed. Destroying a thread that is still joinable would also terminate the process.
  io_thread.join();
  return percentiles(us);
}

}  // namespace

int main(int argc, char** argv) {
  // The floor of 10 keeps the warm-up of calls / 10 at one call or more, so percentiles() gets at
  // least one sample.
  const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  std::random_device rd;
  const auto data = std::filesystem::temp_directory_path() / ("quorvane-channel-bench-" + std::to_string(rd()));
  ::setenv("QUORVANE_DATA_DIR", data.c_str(), 1);
  {
    // The inner scope destroys the application before the shell is started and before the data
    // directory is removed.
    quorvane::Application app;
    if (!app.setup()) return 1;
    direct(app, calls / 10);  // warm up
    const Figures base = direct(app, calls);
    print("in-process", calls, base, base);
    print("bridge-ws", calls, bridge(app, calls), base);
    app.exit();
  }
#ifdef QUORVANE_SHELL_EXECUTABLE
  // The Qt channel is timed inside the page; the application prints its own lines.
  const std::string command = std::string("QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 ") +
                              "QUORVANE_DATA_DIR='" + (data / "shell").string() + "' XDG_CACHE_HOME='" +
                              (data / "cache").string() + "' '" QUORVANE_SHELL_EXECUTABLE "' --bench-channel=" +
                              std::to_string(calls) + " 2>/dev/null";
  // The child process writes to the same stdout. Flushing first keeps the lines above ahead of the
  // child's when the output is a pipe or a file.
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::printf("qt-channel   failed to run\n");
#else
  std::printf("qt-channel   not built (QUORVANE_BUILD_SHELL=OFF)\n");
#endif
  std::filesystem::remove_all(data);
  return 0;
}
