// The node's connection to NATS (the C client). The client's callbacks run on
// its own threads; every one of them is handed to the node's io_context with
// asio::post, so the handlers below run on the io thread like everything else.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

struct __natsConnection;
struct __natsSubscription;

namespace quorvane::discovery::cluster {

struct NatsSettings {
  std::string url;
  std::string token;
  std::string user;
  std::string password;
  std::string name;  // shown by the NATS server
  std::chrono::milliseconds ping_interval{2000};  // how soon a dead NATS server is noticed
};

class NatsLink {
 public:
  struct Handlers {
    std::function<void()> up;                          // connected, or connected again
    std::function<void(const std::string& why)> down;  // the connection to NATS is gone
    std::function<void(std::string subject, std::string data)> message;
  };

  NatsLink(boost::asio::io_context& ioc, NatsSettings settings, Handlers handlers);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  void start();
  bool connected() const { return connected_; }
  // False when not connected or the client refused it.
  bool publish(std::string_view subject, std::string_view data);
  // Waits (at most half a second) until what was published has reached NATS.
  void flush();
  // Subscriptions outlive reconnections; both are idempotent.
  void subscribe(const std::string& subject);
  void unsubscribe(const std::string& subject);
  std::size_t subscription_count() const { return subs_.size(); }

  // Run on the io thread for the client's callbacks.
  void connect_done(__natsConnection* conn, int status, const std::string& error);
  void note_up();
  void note_down(const std::string& why);
  void deliver(std::string subject, std::string data);

  struct Bridge;  // what the client's threads see

 private:
  void try_connect();
  void subscribe_now(const std::string& subject, __natsSubscription*& sub);

  boost::asio::io_context& ioc_;
  NatsSettings settings_;
  Handlers handlers_;
  Bridge* bridge_ = nullptr;  // lives until the process ends (the client's threads may still hold it)
  __natsConnection* conn_ = nullptr;
  std::unordered_map<std::string, __natsSubscription*> subs_;
  boost::asio::steady_timer retry_;
  std::thread connecting_;  // the first connection is made off the io thread (it may block)
  bool connected_ = false;
  int last_failure_ = 0;  // the kind of connection failure logged last (0: none)
};

}  // namespace quorvane::discovery::cluster
