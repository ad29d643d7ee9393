/*
 * Accepts loopback connections and serves HTTP on each until a request asks for a WebSocket
 * upgrade. An HttpSession answers GET and HEAD from the bundle, one request at a time; an upgrade
 * has to pass the path, origin and token checks, after which the socket moves into a
 * ChannelSession that reads a frame, runs its command and writes the answer. The sessions share
 * one Shared object with the command callback, token and port. Pending handlers hold a shared_ptr
 * to their session, so it lives as long as an operation is outstanding.
 */
#include "bridge_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <iostream>
#include <utility>

#include "bundle/bundle.hpp"

namespace quorvane::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxFrameBytes = 64 * 1024 * 1024;  // save_file carries whole chunks as JSON numbers

// Beast 1.74 has its own string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

void diag(const std::string& line) { std::cerr << "[bridge] " << line << std::endl; }

// One instance serves the whole server. The port stays 0 until listen() has bound the socket,
// which happens before the first accept, so the origin check sees the real port.
struct Shared {
  CommandCall call;
  std::string token;
  uint16_t port = 0;
};

class ChannelSession : public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(beast::tcp_stream stream, std::shared_ptr<Shared> shared)
      : ws_(std::move(stream)), shared_(std::move(shared)) {}

  void start(http::request<http::string_body> upgrade) {
    // HttpSession left its 30-second deadline on this stream. It has to go, or it would cut the
    // channel; the websocket layer's own timeouts, set next, take over.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A larger message fails the read, and a failed read ends the session.
    ws_.read_message_max(kMaxFrameBytes);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return diag("channel handshake failed: " + ec.message());
      self->read();
    });
  }

 private:
  void read() {
    // async_read appends to the buffer, so the previous frame must be dropped first or it would be
    // answered again as part of the next.
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (ec != websocket::error::closed) diag("channel closed: " + ec.message());
        return;
      }
      self->answer();
    });
  }

  void answer() {
    // The command runs inside this call and holds the io thread until it is done. The answer is
    // kept in a member because async_write refers to its bytes until the handler runs.
    reply_ = answer_frame(beast::buffers_to_string(buffer_.data()), shared_->call);
    ws_.text(true);
    // The next frame is read only once this answer is written: answers keep call order.
    ws_.async_write(asio::buffer(reply_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return diag("channel write failed: " + ec.message());
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::string reply_;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {}

  void start() { read(); }

 private:
  void read() {
    // The old request is cleared before the next is parsed. buffer_ is kept, as it may already
    // hold the start of a following request.
    request_ = {};
    // The deadline also covers writing the response, since send() sets none of its own. A
    // kept-alive connection gets a new one with each request.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;  // closed or timed out; nothing to answer
      self->route();
    });
  }

  void route() {
    // An upgrade arrives as a GET, so it has to be picked out before the bundle lookup.
    if (websocket::is_upgrade(request_)) return upgrade();
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      return send(plain(http::status::method_not_allowed, "method not allowed\n"));
    }
    auto asset = bundle::resolve(sv(request_.target()));
    if (!asset) return send(plain(http::status::not_found, "not found\n"));
    http::response<http::string_body> res{http::status::ok, request_.version()};
    res.set(http::field::content_type, asset->mime);
    res.set("Content-Security-Policy", bundle::content_security_policy());
    res.set("X-Content-Type-Options", "nosniff");
    // HTML is revalidated on every load, while other assets may be reused for a year (31536000
    // seconds) without asking.
    res.set(http::field::cache_control, bundle::is_html(*asset) ? "no-cache" : "max-age=31536000, immutable");
    res.keep_alive(request_.keep_alive());
    if (request_.method() == http::verb::head) {
      // HEAD states the length a GET would send but carries no body. prepare_payload would derive
      // the length from the empty body and announce 0.
      res.content_length(asset->body.size());
    } else {
      res.body() = std::move(asset->body);
      res.prepare_payload();
    }
    send(std::move(res));
  }

  // Refusals go out as plain HTTP answers before any handshake: 404 when the target yields no
  // token, 403 for a wrong origin or token.
  void upgrade() {
    const auto token = channel_token(sv(request_.target()));
    if (!token) return send(plain(http::status::not_found, "not found\n"));
    if (!origin_allowed(sv(request_[http::field::origin]), shared_->port)) {
      diag("refused channel: origin not allowed");
      return send(plain(http::status::forbidden, "origin not allowed\n"));
    }
    if (!token_matches(shared_->token, *token)) {
      diag("refused channel: wrong token");
      return send(plain(http::status::forbidden, "wrong token\n"));
    }
    // The stream is moved out here, so this session must not touch it again; it ends when the
    // current handler returns.
    std::make_shared<ChannelSession>(std::move(stream_), shared_)->start(std::move(request_));
  }

  http::response<http::string_body> plain(http::status status, std::string body) {
    http::response<http::string_body> res{status, request_.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("Content-Security-Policy", bundle::content_security_policy());
    res.body() = std::move(body);
    // Makes send() shut the connection down after the write instead of reading another request.
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  void send(http::response<http::string_body> res) {
    // async_write refers to the message without copying it, so the handler's captured pointer
    // keeps it alive until the write is finished.
    auto owned = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, size_t) {
      if (ec || !owned->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

}  // namespace

// Held by shared_ptr because the handler of a cancelled accept can still run after BridgeServer is
// destroyed.
struct BridgeServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, CommandCall call, std::string token)
      : acceptor(io), shared(std::make_shared<Shared>(Shared{std::move(call), std::move(token), 0})) {}

  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      // A closed acceptor ends the loop; after other errors, accepting goes on.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (!ec) {
        // Answers go out at once: small frames written back to back would otherwise wait for the
        // page's delayed acknowledgement (tens of milliseconds) before leaving.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), self->shared)->start();
      }
      self->accept();
    });
  }

  tcp::acceptor acceptor;
  std::shared_ptr<Shared> shared;
};

BridgeServer::BridgeServer(asio::io_context& io, CommandCall call, std::string token)
    : impl_(std::make_shared<Impl>(io, std::move(call), std::move(token))) {}

BridgeServer::~BridgeServer() { stop(); }

// Each step runs only if the ones before it succeeded, so the message reports the first error.
Status BridgeServer::listen(uint16_t port) {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind the port while connections of the previous run are still in
  // TIME_WAIT.
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen failed: " + ec.message());
  // Read back from the socket because port 0 lets the system choose.
  impl_->shared->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  return Status::success();
}

uint16_t BridgeServer::port() const { return impl_->shared->port; }

// The destructor calls this too, so it may run twice; closing an acceptor that is already closed
// does no harm.
void BridgeServer::stop() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace quorvane::bridge
