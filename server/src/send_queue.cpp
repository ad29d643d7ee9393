/*
 * A vector with a moving head index serves as a first-in, first-out queue: a pop only advances the
 * index, and used slots are dropped in bulk.
 */
#include "send_queue.hpp"

namespace quorvane::discovery {

SendQueue::Push SendQueue::push(Message message) {
  const std::size_t size = message->size();
  if (bytes_ + size > hard_limit_) return Push::overflow;
  bytes_ += size;
  if (head_ > 0 && head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  items_.push_back(std::move(message));
  return Push::queued;
}

SendQueue::Push SendQueue::push_relay(Message message) {
  // With a hard limit of 1000, a queue holding 249 bytes still takes a relayed text of 700; at 250
  // it takes none.
  if (bytes_ >= relay_limit_ || bytes_ + message->size() > hard_limit_) return Push::refused;
  return push(std::move(message));
}

Message SendQueue::pop() {
  if (empty()) return nullptr;
  Message m = std::move(items_[head_++]);
  bytes_ -= m->size();
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
    if (items_.capacity() > 64) items_.shrink_to_fit();
  } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return m;
}

void SendQueue::clear() {
  items_.clear();
  items_.shrink_to_fit();
  head_ = 0;
  bytes_ = 0;
}

}  // namespace quorvane::discovery
