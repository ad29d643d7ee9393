/*
 * Checks SendQueue as a first-in, first-out queue of shared messages bounded by bytes rather than
 * by message count. Each test builds its own queue with a limit that short messages can probe,
 * then compares push results with bytes() and the order of pop(). Ordinary pushes may fill the
 * whole limit, while relays are judged against a quarter of it, and both draw on one byte count.
 */
#include "send_queue.hpp"

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

Message text(std::size_t n) { return make_message(std::string(n, 'x')); }

TEST(SendQueue, FifoWithByteCount) {
  SendQueue q(1000);
  EXPECT_TRUE(q.empty());
  auto a = text(10), b = text(20);
  EXPECT_EQ(q.push(a), SendQueue::Push::queued);
  EXPECT_EQ(q.push(b), SendQueue::Push::queued);
  EXPECT_EQ(q.bytes(), 30u);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop(), a);
  EXPECT_EQ(q.bytes(), 20u);
  EXPECT_EQ(q.pop(), b);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pop(), nullptr);
}

TEST(SendQueue, HardLimitOverflows) {
  SendQueue q(100);
  EXPECT_EQ(q.push(text(60)), SendQueue::Push::queued);
  // 60 + 41 is 101, one over the limit. The failed push must leave the count at 60, so that the 40
  // below lands exactly on 100, which still fits.
  EXPECT_EQ(q.push(text(41)), SendQueue::Push::overflow);
  EXPECT_EQ(q.bytes(), 60u);
  EXPECT_EQ(q.push(text(40)), SendQueue::Push::queued);
}

TEST(SendQueue, RelaysAreRefusedAboveAQuarter) {
  SendQueue q(400);
  EXPECT_EQ(q.push_relay(text(99)), SendQueue::Push::queued);
  EXPECT_EQ(q.push_relay(text(10)), SendQueue::Push::queued);  // 99 < 100 when pushed
  EXPECT_EQ(q.push_relay(text(1)), SendQueue::Push::refused);  // 109 >= 100
  EXPECT_EQ(q.push(text(100)), SendQueue::Push::queued);       // others still fit
  q.clear();
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.push_relay(text(1)), SendQueue::Push::queued);
}

TEST(SendQueue, SharedMessagesAreNotCopied) {
  SendQueue a(1000), b(1000);
  auto m = text(5);
  a.push(m);
  b.push(m);
  EXPECT_EQ(a.pop().get(), b.pop().get());
}

TEST(SendQueue, ManyPushPopCyclesKeepOrder) {
  SendQueue q(1 << 20);
  std::vector<Message> all;
  for (int i = 0; i < 500; ++i) {
    all.push_back(make_message(std::to_string(i)));
    q.push(all.back());
    if (i % 3 == 0) q.pop();
  }
  // Everything not yet popped comes out in order.
  std::size_t expected = 0;
  for (int i = 0; i < 500; ++i) {
    // Steps 0, 3, ... 498 pop one message each, 167 in all, so 333 of the 500 remain.
    if (i % 3 == 0) ++expected;  // popped one at step i
  }
  std::vector<Message> rest;
  while (!q.empty()) rest.push_back(q.pop());
  ASSERT_EQ(rest.size(), all.size() - expected);
  EXPECT_EQ(rest.back(), all.back());
  // Compared as numbers, because as strings "10" would sort before "9".
  for (std::size_t i = 1; i < rest.size(); ++i) EXPECT_LT(std::stoi(*rest[i - 1]), std::stoi(*rest[i]));
}

}  // namespace
}  // namespace quorvane::discovery
