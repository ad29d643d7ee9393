// The server: a listening socket on one io_context, and the hub behind it.
// Usable in-process (tests) and from main().
#pragma once

#include "config.hpp"
#include "hub.hpp"
#include "result.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace quorvane::discovery {

class Server {
 public:
  Server(boost::asio::io_context& ioc, Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts accepting; returns the bound address.
  Result<boost::asio::ip::tcp::endpoint> start();
  // Stops accepting and closes every connection ("going away"). Call on the io thread.
  void stop();
  // True after stop() once every connection is gone.
  bool drained() const { return stopped_ && hub_ && hub_->drained(); }

  Hub& hub() { return *hub_; }
  const Config& config() const { return config_; }

 private:
  void do_accept();

  boost::asio::io_context& ioc_;
  Config config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::unique_ptr<Hub> hub_;
  bool stopped_ = false;
};

// "ws://HOST:PORT" for a bound address, in normal form (unspecified addresses become localhost).
std::string default_public_url(const boost::asio::ip::tcp::endpoint& endpoint, const std::string& listen_host);

}  // namespace quorvane::discovery
