/*
 * Opens the listening socket, creates the hub once the bound address is known, and hands each
 * accepted connection to an HttpSession. One accept is outstanding at a time and its handler
 * issues the next, so stopped_ is enough to end the chain. Accepting needs hub_, which start()
 * sets first. The handlers capture a plain this, so the Server must outlive them.
 */
#include "server.hpp"

#include "http_session.hpp"
#include "log.hpp"
#include "server_url.hpp"

#include <chrono>

namespace quorvane::discovery {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

std::string default_public_url(const tcp::endpoint& endpoint, const std::string& listen_host) {
  std::string host;
  const auto address = endpoint.address();
  if (address.is_unspecified()) {
    host = "localhost";
  } else if (address.is_v6()) {
    host = "[" + address.to_string() + "]";
  } else if (!listen_host.empty() && listen_host.find(':') == std::string::npos) {
    host = listen_host;  // a name such as localhost stays a name
  } else {
    host = address.to_string();
  }
  const std::string url = "ws://" + host + ":" + std::to_string(endpoint.port());
  return normalize_server_url(url).value_or(url);
}

Server::Server(net::io_context& ioc, Config config)
    : ioc_(ioc), config_(std::move(config)), acceptor_(ioc), retry_(ioc) {}

Server::~Server() = default;

Result<tcp::endpoint> Server::start() {
  boost::system::error_code ec;
  tcp::resolver resolver(ioc_);
  const auto results =
      resolver.resolve(config_.listen_host, std::to_string(config_.listen_port), tcp::resolver::passive, ec);
  if (ec || results.empty()) return Error{"resolve failed: " + config_.listen_host + ": " + ec.message()};
  // Only the first resolved address is tried.
  const tcp::endpoint wanted = results.begin()->endpoint();
  acceptor_.open(wanted.protocol(), ec);
  if (ec) return Error{"socket failed: " + ec.message()};
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(wanted, ec);
  if (ec) return Error{"bind failed: " + ec.message()};
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen failed: " + ec.message()};
  // Read back because a configured port of 0 lets the system choose one.
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return Error{"local address failed: " + ec.message()};
  const std::string url = config_.public_url.value_or(default_public_url(bound, config_.listen_host));
  hub_ = std::make_unique<Hub>(ioc_, config_, url);
  hub_->start();
  do_accept();
  return bound;
}

void Server::do_accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors or similar: back off instead of spinning.
      log_event(LogLevel::warn, "accept.failed", {{"error", ec.message()}});
      retry_.expires_after(100ms);
      retry_.async_wait([this](boost::system::error_code wec) {
        // The wait may have completed just before stop() cancelled it, so stopped_ is tested as
        // well.
        if (!wec && !stopped_) do_accept();
      });
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(*hub_, std::move(socket))->start();
    do_accept();
  });
}

// Repeated calls do nothing. hub_ is null when start() failed before creating it.
void Server::stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  if (hub_) hub_->shutdown();
}

}  // namespace quorvane::discovery
