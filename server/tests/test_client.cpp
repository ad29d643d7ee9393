/*
 * Drives a real discovery server over loopback for the tests. The harness runs the server's
 * io_context on its own thread, so state of the hub is read by posting work there and waiting. The
 * client has no thread: its read loop, write queue and control callback advance only while a
 * caller is inside a waiting call, so everything in it runs on the test's thread. Reads fill an
 * inbox that the waiting calls drain, and writes leave one at a time through a queue. On top of
 * this, login walks the registration handshake in its fixed order, and a separate blocking HTTP
 * helper uses its own connection.
 */
#include "test_client.hpp"

#include "log.hpp"
#include "protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <sodium.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace quorvane::discovery::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

TestIdentity TestIdentity::make() {
  // sodium_init returns 1 when the library is already initialised, so just a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  TestIdentity id;
  crypto_sign_keypair(id.pk.data(), id.sk.data());
  id.hex = to_hex(id.pk.data(), id.pk.size());
  return id;
}

// Signs the decoded bytes, not the hex text, so a verifier must decode the nonce as well. Input
// that is not valid hex gives an empty string instead of a signature.
std::string TestIdentity::sign_hex(const std::string& message_hex) const {
  auto bytes = from_hex(message_hex);
  if (!bytes) return "";
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, bytes->data(), bytes->size(), sk.data());
  return to_hex(sig.data(), sig.size());
}

Config test_config() {
  Config c;
  c.listen_host = "127.0.0.1";
  // Port 0 lets the system choose a free port; the harness reads the real one from the result of
  // start().
  c.listen_port = 0;
  c.map_debounce = std::chrono::milliseconds(10);
  c.auth_timeout = std::chrono::milliseconds(10000);
  c.ice.stun_urls = {"stun:stun.example.org:3478"};
  const char* level = std::getenv("QUORVANE_TEST_LOG");
  // An unset variable and one that does not parse both end at warn.
  c.log_level = level ? parse_log_level(level).value_or(LogLevel::warn) : LogLevel::warn;
  return c;
}

ServerHarness::ServerHarness(Config config) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  set_log_level(config.log_level);
  server_ = std::make_unique<Server>(ioc_, std::move(config));
  // Binding happens before the thread exists, so a failure can be thrown from here: unwinding past
  // a joinable std::thread would terminate the process.
  auto bound = server_->start();
  if (!bound.ok()) throw std::runtime_error(bound.error());
  port_ = bound.value().port();
  thread_ = std::thread([this] { ioc_.run(); });
}

ServerHarness::~ServerHarness() {
  // The stop runs on the server thread, then a timer polls drained() every 10 ms for up to 3 s.
  // The shared function holds itself through its own capture, which keeps it alive between timer
  // callbacks.
  net::post(ioc_, [this] {
    server_->stop();
    auto timer = std::make_shared<net::steady_timer>(ioc_);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    auto check = std::make_shared<std::function<void()>>();
    *check = [this, timer, deadline, check] {
      if (server_->drained() || std::chrono::steady_clock::now() > deadline) {
        // Makes run() return even if handlers or timers are still pending, so the join below can
        // finish.
        ioc_.stop();
        *check = nullptr;  // break the cycle
        return;
      }
      timer->expires_after(10ms);
      timer->async_wait([check](boost::system::error_code) {
        if (*check) (*check)();
      });
    };
    (*check)();
  });
  thread_.join();
  // A stopped context runs nothing until restarted. The poll then runs handlers that are already
  // due while the server they may refer to still exists.
  ioc_.restart();
  ioc_.poll();
  server_.reset();
}

// Must be called from another thread than the server's, which would otherwise wait for itself.
// Capturing by reference works because the caller blocks until f has run; f must not throw, or the
// exception leaves the server thread's run().
void ServerHarness::run_on_server(const std::function<void()>& f) {
  std::promise<void> done;
  net::post(ioc_, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

std::size_t ServerHarness::peer_count() {
  std::size_t n = 0;
  run_on_server([&] { n = server_->hub().peer_count(); });
  return n;
}

std::string ServerHarness::public_url() {
  std::string url;
  run_on_server([&] { url = server_->hub().public_url(); });
  return url;
}

std::unique_ptr<TestClient> TestClient::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  std::unique_ptr<TestClient> c(new TestClient());
  c->ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(c->ioc_);
  bool done = false;
  beast::error_code result;
  auto& lowest = beast::get_lowest_layer(*c->ws_);
  // One deadline covers both the TCP connect and the WebSocket handshake started from its handler.
  lowest.expires_after(timeout);
  lowest.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    c->ws_->async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](beast::error_code hec) {
      result = hec;
      done = true;
    });
  });
  c->ioc_.run_for(timeout);
  if (!done || result) return nullptr;
  // The deadline would otherwise stay in force and end the long-lived read loop once it passed.
  lowest.expires_never();
  // An incoming message over 1,048,576 bytes fails the read, which marks the client closed.
  c->ws_->read_message_max(1 << 20);
  // Each write then leaves as a single frame, so a message is split only where send_fragments asks
  // for it.
  c->ws_->auto_fragment(false);
  TestClient* raw = c.get();
  c->ws_->control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++raw->pongs_seen;
  });
  // run_for stops the context when it runs out of work, and it must be restarted before it can
  // serve the read loop.
  c->ioc_.restart();
  c->start_read();
  return c;
}

TestClient::~TestClient() {
  if (ws_ && !closed_) {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }
}

// Each completed read starts the next, so one read is pending until an error ends the loop and
// sets closed_. Control frames are handled inside this read too, which is how pongs get counted.
void TestClient::start_read() {
  ws_->async_read(buf_, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      closed_ = true;
      return;
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    if (text == R"({"type":"ping"})") {
      ++pings_seen;
      // Queues without flushing: this is a handler, and flush would run the io_context from inside
      // itself. The ping also goes to the inbox, so next() returns it like other messages.
      if (auto_pong) enqueue(R"({"type":"pong"})", false);
    }
    inbox_.push_back(std::move(text));
    start_read();
  });
}

void TestClient::enqueue(std::string data, bool binary) {
  outbox_.emplace_back(std::move(data), binary);
  pump();
}

void TestClient::send_text(std::string text) {
  enqueue(std::move(text), false);
  flush();
}

void TestClient::send_binary(std::string data) {
  enqueue(std::move(data), true);
  flush();
}

// Beast allows one message write at a time, which writing_ enforces. The front entry stays in the
// queue until its write completes because the buffer points into it; appending to a deque does not
// move it.
void TestClient::pump() {
  if (writing_ || outbox_.empty() || closed_ || closing_) return;
  writing_ = true;
  ws_->binary(outbox_.front().second);
  ws_->async_write(net::buffer(outbox_.front().first), [this](beast::error_code ec, std::size_t) {
    writing_ = false;
    outbox_.pop_front();
    if (ec) {
      // Dropping the rest empties the queue, so flush does not wait for writes that cannot
      // succeed.
      outbox_.clear();
      return;
    }
    pump();
  });
}

// Runs one handler at a time and tests the condition after each. The condition is tested before
// the deadline, so one that already holds succeeds even with a zero timeout.
bool TestClient::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (ioc_.stopped()) ioc_.restart();
    // A zero count means either time ran out or no work was left; only the latter leaves the
    // context stopped.
    if (ioc_.run_one_for(deadline - now) == 0 && ioc_.stopped() && !done()) {
      // no work left at all (connection gone)
      return done();
    }
  }
  return true;
}

bool TestClient::send_fragments(const std::vector<std::string>& parts) {
  if (!flush()) return false;
  bool ok = true;
  writing_ = true;  // keep the queue idle while the fragments go out
  ws_->binary(false);
  for (std::size_t i = 0; i < parts.size() && ok; ++i) {
    bool done = false;
    // The first argument marks the final frame: three parts go out with false, false, true.
    ws_->async_write_some(i + 1 == parts.size(), net::buffer(parts[i]), [&](beast::error_code ec, std::size_t) {
      ok = !ec;
      done = true;
    });
    // The wait must come first, since its handler sets ok; with the operands swapped, ok would be
    // read before the write's result is known.
    ok = run_until([&] { return done; }, 5s) && ok;
  }
  writing_ = false;
  pump();
  return ok;
}

bool TestClient::send_ping(const std::string& payload) {
  if (!flush()) return false;
  bool done = false;
  writing_ = true;
  ws_->async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code) { done = true; });
  const bool ok = run_until([&] { return done; }, 5s);
  writing_ = false;
  // Sends what the read loop queued in the meantime, such as an automatic pong.
  pump();
  return ok;
}

bool TestClient::flush(std::chrono::milliseconds timeout) {
  // A closed connection also ends the wait with true, so true does not prove that the data went
  // out.
  return run_until([&] { return (outbox_.empty() && !writing_) || closed_; }, timeout);
}

std::optional<std::string> TestClient::next(std::chrono::milliseconds timeout) {
  // The result is ignored on purpose: messages received before a close are still handed out
  // afterwards, in order.
  run_until([&] { return !inbox_.empty() || closed_; }, timeout);
  if (inbox_.empty()) return std::nullopt;
  std::string t = std::move(inbox_.front());
  inbox_.pop_front();
  return t;
}

std::optional<json> TestClient::next_json(std::chrono::milliseconds timeout) {
  auto t = next(timeout);
  if (!t) return std::nullopt;
  // Parses without exceptions. Text that is not JSON is consumed and looks to the caller like a
  // time-out.
  json j = json::parse(*t, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// All the messages share one deadline: if others take 2 s of a 5 s timeout, 3 s remain for the
// match. Messages must be JSON objects, as value() throws on other kinds.
std::optional<json> TestClient::expect(const std::string& type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto j = next_json(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!j) return std::nullopt;
    if (j->value("type", "") == type) return j;
    skipped.push_back(*j);
  }
}

std::optional<int> TestClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    if (auto t = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) {
      json j = json::parse(*t, nullptr, false);
      if (!j.is_discarded()) skipped.push_back(j);
    }
  }
  // The code comes from the peer's close frame; without one it stays 0.
  return static_cast<int>(ws_->reason().code);
}

void TestClient::close() {
  if (closed_ || closing_) return;
  // From here pump() starts no further writes, so queued messages do not follow the close frame.
  closing_ = true;
  bool done = false;
  ws_->async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  run_until([&] { return done || closed_; }, 3s);
  closed_ = true;
}

std::optional<LoggedIn> login(std::uint16_t port, const TestIdentity& id, const std::string& name,
                              const std::optional<std::string>& device_id, const std::optional<json>& geo,
                              const std::optional<std::vector<std::string>>& watch) {
  LoggedIn out;
  out.client = TestClient::connect(port);
  if (!out.client) return std::nullopt;
  json reg = {{"type", "register"}, {"peerId", id.hex}, {"displayName", name}};
  if (device_id) reg["deviceId"] = *device_id;
  if (geo) reg["geo"] = *geo;
  out.client->send_json(reg);
  // An empty list is still sent and differs from no list at all. It goes out before the challenge
  // is answered, so the server has it before login completes.
  if (watch) {
    auto features = out.client->expect("features");
    if (!features || (*features)["watch"] != true) return std::nullopt;
    out.client->send_json({{"type", "watch"}, {"peers", *watch}});
  }
  // expect() moves past other types into skipped, so these waits must follow the server's sending
  // order; a message that came early would be missed and the wait would time out.
  auto challenge = out.client->expect("challenge");
  if (!challenge) return std::nullopt;
  out.nonce = (*challenge)["nonce"].get<std::string>();
  out.client->send_json({{"type", "challenge-response"}, {"signature", id.sign_hex(out.nonce)}});
  // ice-servers, peer-list and network-map follow, in that order.
  auto ice = out.client->expect("ice-servers");
  if (!ice) return std::nullopt;
  out.ice_servers = *ice;
  auto list = out.client->expect("peer-list");
  if (!list) return std::nullopt;
  out.peer_list = *list;
  auto map = out.client->expect("network-map");
  if (!map) return std::nullopt;
  out.network_map = *map;
  return out;
}

std::optional<HttpReply> http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                      const std::map<std::string, std::string>& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.expires_after(5s);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::origin, "http://example.test");
  // Applied after the defaults, so a caller can replace Host or Origin.
  for (const auto& [name, value] : headers) req.set(name, value);
  http::write(stream, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD response may announce a Content-Length but carries no body; without this the parser
  // would wait for those bytes.
  parser.skip(method == "HEAD");
  http::read(stream, buffer, parser, ec);
  if (ec) return std::nullopt;
  auto res = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // When a header name repeats, the last value wins.
    reply.headers[name] = std::string(field.value());
  }
  reply.body = res.body();
  return reply;
}

// Tag "y1" gives the candidate "candidate:y1", so a test can recognise its own message by the
// exact string.
json candidate(const std::string& tag) {
  return {{"type", "ice-candidate"}, {"candidate", "candidate:" + tag}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
}

// The message must contain "peers", because operator[] on a const json cannot add a missing key.
// Repeated ids collapse into one.
std::set<std::string> peer_ids(const json& peer_list) {
  std::set<std::string> out;
  for (const auto& p : peer_list["peers"]) out.insert(p["peerId"].get<std::string>());
  return out;
}

}  // namespace quorvane::discovery::test
