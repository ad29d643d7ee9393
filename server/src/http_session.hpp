// A plain HTTP connection: answers GET /health (with CORS) and hands
// WebSocket upgrade requests over to a Session.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>

namespace quorvane::discovery {

class Hub;

// Must be owned by a shared_ptr before start(), because reading calls shared_from_this().
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(Hub& hub, boost::asio::ip::tcp::socket&& socket);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void start();
  void stop();
  // For the hub's destructor: connections may outlive the hub.
  void hub_gone();

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  void do_read();
  void on_read(boost::beast::error_code ec);
  Response respond(const Request& req) const;
  void upgrade(const Request& req);
  void write(Response res, bool close);

  // Not owned.
  Hub* hub_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  // Optional so that it can be rebuilt in place for each request.
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  // The one response being written; the next read starts only after it is released, so answers
  // keep the order of requests.
  std::unique_ptr<Response> response_;
};

}  // namespace quorvane::discovery
