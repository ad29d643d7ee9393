// A connection's bounded queue of outgoing texts.
//
// Texts are shared (one broadcast text is queued on many connections) and
// counted by size. Relayed signals are refused once the queue holds
// `relay_limit` bytes (the sender is told; the slow receiver keeps its
// connection); anything pushed beyond `hard_limit` bytes means the reader is
// not keeping up at all, and the connection is closed.
#pragma once

#include "protocol.hpp"

#include <cstddef>
#include <vector>

namespace quorvane::discovery {

class SendQueue {
 public:
  enum class Push { queued, refused, overflow };

  explicit SendQueue(std::size_t hard_limit) : hard_limit_(hard_limit), relay_limit_(hard_limit / 4) {}

  Push push(Message message);
  // For relayed signals: refused (not queued) at or above the relay limit.
  Push push_relay(Message message);

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  std::size_t bytes() const { return bytes_; }
  Message pop();
  void clear();

 private:
  std::vector<Message> items_;
  std::size_t head_ = 0;
  std::size_t bytes_ = 0;
  std::size_t hard_limit_;
  std::size_t relay_limit_;
};

}  // namespace quorvane::discovery
