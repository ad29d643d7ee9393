// Browser mode's loopback server: the front-end bundle over HTTP and the command channel
// over a WebSocket at /channel?token=TOKEN, both on 127.0.0.1 and one io_context. Every
// command runs to completion on the io thread, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.hpp"
#include "channel_rules.hpp"

namespace quorvane::bridge {

class BridgeServer {
 public:
  BridgeServer(boost::asio::io_context& io, CommandCall call, std::string token);
  ~BridgeServer();

  // Binds 127.0.0.1:port (0 picks a free port) and starts accepting.
  Status listen(uint16_t port);
  uint16_t port() const;
  // Stops accepting; open connections end with the io_context.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::bridge
