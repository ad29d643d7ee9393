// Test helpers: an in-process server on an ephemeral port, a small Beast
// WebSocket client with a persistent read loop and time-outs, and identities.
#pragma once

#include "config.hpp"
#include "server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::discovery::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct TestIdentity {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::string hex;
  static TestIdentity make();
  std::string sign_hex(const std::string& message_hex) const;
};

// A config for tests: 127.0.0.1:0, quiet logs, fast map debounce.
Config test_config();

// Runs a Server on its own thread (one io_context, as in production).
class ServerHarness {
 public:
  explicit ServerHarness(Config config = test_config());
  ~ServerHarness();
  std::uint16_t port() const { return port_; }
  // Runs f on the server thread and waits for it.
  void run_on_server(const std::function<void()>& f);
  std::size_t peer_count();
  std::string public_url();

 private:
  boost::asio::io_context ioc_{1};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class TestClient {
 public:
  // Connects and completes the WebSocket handshake; null on failure.
  static std::unique_ptr<TestClient> connect(std::uint16_t port, std::chrono::milliseconds timeout = 5s);
  ~TestClient();

  // Sends and waits until the text is written (a large one needs several writes).
  void send_text(std::string text);
  void send_binary(std::string data);
  void send_json(const json& j) { send_text(j.dump()); }
  // One text message sent as several frames (continuations).
  bool send_fragments(const std::vector<std::string>& parts);
  // A WebSocket ping frame; the server's pong is counted in pongs_seen.
  bool send_ping(const std::string& payload);
  std::size_t pongs_seen = 0;
  // Waits until queued writes are out.
  bool flush(std::chrono::milliseconds timeout = 5s);

  // The next text (or binary payload), or nullopt on time-out or close.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
  std::optional<json> next_json(std::chrono::milliseconds timeout = 5s);
  // Skips other messages until one of `type` arrives.
  std::optional<json> expect(const std::string& type, std::chrono::milliseconds timeout = 5s);
  // Reads until the server closes; returns the close code (or nullopt on time-out).
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = 5s);
  bool closed() const { return closed_; }
  void close();

  bool auto_pong = true;       // answer ping with pong
  std::size_t pings_seen = 0;
  std::deque<json> skipped;    // messages passed over by expect()

 private:
  TestClient() = default;
  void start_read();
  void enqueue(std::string data, bool binary);
  void pump();
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  boost::asio::io_context ioc_{1};
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  boost::beast::flat_buffer buf_;
  std::deque<std::string> inbox_;
  std::deque<std::pair<std::string, bool>> outbox_;
  bool writing_ = false;
  bool closed_ = false;
  bool closing_ = false;
};

// Registers, answers the challenge and waits for peer-list. Null on failure.
struct LoggedIn {
  std::unique_ptr<TestClient> client;
  json peer_list;
  json ice_servers;
  json network_map;
  std::string nonce;
};
// With `watch`, the client sends that watch list once the server offered the feature.
std::optional<LoggedIn> login(std::uint16_t port, const TestIdentity& id, const std::string& name,
                              const std::optional<std::string>& device_id,
                              const std::optional<json>& geo = std::nullopt,
                              const std::optional<std::vector<std::string>>& watch = std::nullopt);

// HTTP/1.1 request over a fresh connection: status, headers, body.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
std::optional<HttpReply> http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                      const std::map<std::string, std::string>& headers = {});

// The peer ids of a peer-list.
std::set<std::string> peer_ids(const json& peer_list);

// An ice-candidate payload carrying a tag, for relay tests.
json candidate(const std::string& tag);

}  // namespace quorvane::discovery::test
