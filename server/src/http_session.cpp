/*
 * Serves one accepted TCP connection as HTTP until it closes or turns into a WebSocket. Control
 * runs as a loop of async steps: do_read waits for a request, on_read sorts the outcome, and write
 * sends an answer and then reads again or closes. An upgrade leaves the loop: once the 101 is
 * written, the socket moves into a Session. Pending reads and writes hold a shared_ptr to the
 * object, and their handlers test hub_, which is null once the hub is gone.
 */
#include "http_session.hpp"

#include "hub.hpp"
#include "log.hpp"
#include "session.hpp"
#include "ws_frame.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>

namespace quorvane::discovery {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using namespace std::chrono_literals;

HttpSession::HttpSession(Hub& hub, net::ip::tcp::socket&& socket) : hub_(&hub), stream_(std::move(socket)) {
  // The hub stores this raw pointer without owning it, so the destructor has to take it out again;
  // Hub::drained() relies on that.
  hub_->http_opened(this);
}

HttpSession::~HttpSession() {
  if (hub_) hub_->http_closed(this);
}

// Clears hub_ before stopping, so that neither the destructor nor a handler that runs later
// reaches into the destroyed hub.
void HttpSession::hub_gone() {
  hub_ = nullptr;
  stop();
}

void HttpSession::start() { do_read(); }

// Closing the socket makes a pending read or write finish with an error, and its handler then
// drops its reference. Errors are ignored because the socket may already be closed.
void HttpSession::stop() {
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

void HttpSession::do_read() {
  // A Beast parser takes a single message, hence a new one per request. buffer_ stays, since it
  // may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(8 * 1024);
  // A header over 8 KiB or a declared body ends in a parse error, which on_read answers with 400.
  parser_->body_limit(0);
  // The deadline also covers an idle keep-alive connection, which is closed without an answer
  // after 10 s.
  stream_.expires_after(10s);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void HttpSession::on_read(beast::error_code ec) {
  if (!hub_) return;
  if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout) {
    stop();
    return;
  }
  if (ec) {
    // Parsing failed, so the request's version is unknown and 1.1 is assumed (11). The connection
    // closes because the start of a next request can't be found.
    Response res{http::status::bad_request, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error":"bad request"})";
    write(std::move(res), true);
    return;
  }
  Request req = parser_->release();
  if (websocket::is_upgrade(req)) {
    upgrade(req);
    return;
  }
  const bool close = !req.keep_alive();
  write(respond(req), close);
}

// The WebSocket opening handshake (RFC 6455 section 4.2): version 13, a
// 16-byte key, no extensions or subprotocols. The socket then belongs to a Session.
void HttpSession::upgrade(const Request& req) {
  auto refuse = [&](http::status status, std::string body) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "application/json");
    if (status == http::status::upgrade_required) res.set(http::field::sec_websocket_version, "13");
    if (status == http::status::service_unavailable) res.set(http::field::retry_after, "30");
    res.body() = std::move(body);
    write(std::move(res), true);
  };
  if (req[http::field::sec_websocket_version] != "13") {
    refuse(http::status::upgrade_required, R"({"error":"WebSocket version 13 required"})");
    return;
  }
  // A view into req, which lives only until upgrade returns; the async handler must not capture
  // it.
  const std::string_view key = req[http::field::sec_websocket_key];
  if (!ws::valid_client_key(key)) {
    refuse(http::status::bad_request, R"({"error":"bad Sec-WebSocket-Key"})");
    return;
  }
  if (hub_->shutting_down() || hub_->at_capacity()) {
    log_event(LogLevel::warn, "http.upgrade_refused", {{"connections", hub_->connection_count()}});
    refuse(http::status::service_unavailable, R"({"error":"server full"})");
    return;
  }
  Response res{http::status::switching_protocols, req.version()};
  res.set(http::field::server, "quorvane-discovery/" QUORVANE_DISCOVERY_VERSION);
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, ws::accept_key(key));
  // async_write keeps a reference to the message, so it lives in response_ until the handler
  // resets it.
  response_ = std::make_unique<Response>(std::move(res));
  stream_.expires_after(10s);
  http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->response_.reset();
    if (ec || !self->hub_) {
      self->stop();
      return;
    }
    self->stream_.expires_never();
    // Bytes the client sent right behind its handshake may already sit here. The view passed to
    // Session points into buffer_, which dies with this object.
    const auto early = self->buffer_.data();
    auto session = std::make_shared<Session>(
        *self->hub_, self->hub_->next_conn_id(), self->stream_.release_socket(),
        std::string_view(static_cast<const char*>(early.data()), early.size()));
    session->start();
  });
}

HttpSession::Response HttpSession::respond(const Request& req) const {
  std::string_view target = req.target();
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  Response res{http::status::ok, req.version()};
  res.set(http::field::server, "quorvane-discovery/" QUORVANE_DISCOVERY_VERSION);
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  // A CORS preflight is answered before the path is looked at, so it gets 204 on every target.
  if (req.method() == http::verb::options) {
    res.result(http::status::no_content);
    res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
    res.set(http::field::access_control_allow_headers, "Content-Type");
    res.set(http::field::access_control_max_age, "86400");
    return res;
  }
  if (target == "/health") {
    if (req.method() != http::verb::get) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, OPTIONS");
      res.body() = R"({"error":"method not allowed"})";
      return res;
    }
    res.body() = hub_->health_json();
    return res;
  }
  if (target == "/") {
    res.result(http::status::upgrade_required);
    res.set(http::field::upgrade, "websocket");
    res.body() = R"({"error":"this is a WebSocket endpoint"})";
    return res;
  }
  res.result(http::status::not_found);
  res.body() = R"({"error":"not found"})";
  return res;
}

void HttpSession::write(Response res, bool close) {
  res.keep_alive(!close);
  // Derives Content-Length from the body, so the body must be complete by now.
  res.prepare_payload();
  response_ = std::make_unique<Response>(std::move(res));
  stream_.expires_after(10s);
  http::async_write(stream_, *response_, [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
    self->response_.reset();
    if (ec || close || !self->hub_) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      self->stop();
      return;
    }
    self->do_read();
  });
}

}  // namespace quorvane::discovery
