/*
 * Tests the token buckets that limit a connection's traffic and the scheduler that delays map
 * updates. Both take the current time as an argument, so the tests step through made-up times
 * without sleeping. A bucket refills with elapsed time and answers allow, drop or abuse;
 * ConnectionLimiter applies such budgets to messages, bytes and error replies.
 */
#include "map_scheduler.hpp"
#include "rate_limiter.hpp"

#include <gtest/gtest.h>

namespace quorvane::discovery {
namespace {

using namespace std::chrono_literals;
const Clock::time_point t0{};

TEST(TokenBucket, AllowsTheBurstThenDrops) {
  TokenBucket b(10, 5, t0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.take(1, t0), RateVerdict::allow);
  EXPECT_EQ(b.take(1, t0), RateVerdict::drop);
}

// The second bucket is needed because the early take on the first one is charged although dropped,
// leaving it at -0.5.
TEST(TokenBucket, RefillsAtTheRate) {
  TokenBucket b(10, 5, t0);
  for (int i = 0; i < 5; ++i) b.take(1, t0);
  EXPECT_EQ(b.take(1, t0 + 50ms), RateVerdict::drop);   // 0.5 tokens back, then charged
  TokenBucket c(10, 5, t0);
  for (int i = 0; i < 5; ++i) c.take(1, t0);
  EXPECT_EQ(c.take(1, t0 + 100ms), RateVerdict::allow);  // one token back
  EXPECT_EQ(c.take(1, t0 + 100ms), RateVerdict::drop);
}

TEST(TokenBucket, NeverExceedsCapacity) {
  TokenBucket b(1000, 3, t0);
  b.take(1, t0);
  // An hour at 1000 tokens per second would bring 3.6 million; the bucket still holds only 3.
  const auto later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.take(1, later), RateVerdict::allow);
  EXPECT_EQ(b.take(1, later), RateVerdict::drop);
}

TEST(TokenBucket, PersistentFloodBecomesAbuse) {
  TokenBucket b(1, 4, t0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.take(1, t0), RateVerdict::allow);
  // Dropped messages build debt; at a debt equal to the capacity it is abuse.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.take(1, t0), RateVerdict::drop);
  EXPECT_EQ(b.take(1, t0), RateVerdict::abuse);
}

TEST(TokenBucket, DebtIsPaidBackOverTime) {
  TokenBucket b(10, 4, t0);
  for (int i = 0; i < 4; ++i) b.take(1, t0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.take(1, t0), RateVerdict::drop);  // tokens -3
  EXPECT_EQ(b.take(1, t0 + 400ms), RateVerdict::allow);  // -3 + 4 = 1
}

TEST(TokenBucket, TryTakeNeverGoesIntoDebt) {
  TokenBucket b(1, 2, t0);
  EXPECT_TRUE(b.try_take(1, t0));
  EXPECT_TRUE(b.try_take(1, t0));
  EXPECT_FALSE(b.try_take(1, t0));
  EXPECT_FALSE(b.try_take(1, t0));
  // Refused calls cost nothing, so one second brings the count from 0 to 1. Had they been charged,
  // it would stand at -1.
  EXPECT_TRUE(b.try_take(1, t0 + 1s));
}

TEST(TokenBucket, ClockGoingBackwardsChangesNothing) {
  TokenBucket b(10, 2, t0 + 1s);
  EXPECT_EQ(b.take(2, t0 + 1s), RateVerdict::allow);
  EXPECT_EQ(b.take(1, t0), RateVerdict::drop);  // no refill from a clock that went back
}

TEST(ConnectionLimiter, BytesAreLimitedAsWellAsMessages) {
  RateLimits limits;
  limits.messages_per_second = 1000;
  limits.message_burst = 1000;
  limits.bytes_per_second = 100;
  limits.byte_burst = 1000;
  ConnectionLimiter l(limits, t0);
  // The byte budget goes 1000, 400, -200, -800, -1400; the last is past a debt of 1000 and so
  // counts as abuse. The message budget is too large to matter.
  EXPECT_EQ(l.inbound(600, t0), RateVerdict::allow);
  EXPECT_EQ(l.inbound(600, t0), RateVerdict::drop);
  EXPECT_EQ(l.inbound(600, t0), RateVerdict::drop);
  EXPECT_EQ(l.inbound(600, t0), RateVerdict::abuse);
}

TEST(ConnectionLimiter, ErrorRepliesHaveTheirOwnBudget) {
  RateLimits limits;
  limits.error_burst = 3;
  limits.errors_per_second = 1;
  ConnectionLimiter l(limits, t0);
  EXPECT_TRUE(l.may_send_error(t0));
  EXPECT_TRUE(l.may_send_error(t0));
  EXPECT_TRUE(l.may_send_error(t0));
  EXPECT_FALSE(l.may_send_error(t0));
  EXPECT_TRUE(l.may_send_error(t0 + 1s));
}

TEST(MapScheduler, WaitsForQuiet) {
  MapScheduler s(100ms, 500ms);
  EXPECT_FALSE(s.pending());
  EXPECT_EQ(s.changed(t0), t0 + 100ms);
  EXPECT_EQ(s.changed(t0 + 50ms), t0 + 150ms);
  EXPECT_TRUE(s.pending());
}

TEST(MapScheduler, ContinuousChangesStillGoOutByMaxWait) {
  MapScheduler s(100ms, 500ms);
  Clock::time_point due{};
  // The last change, at 4950ms, would ask for 5050ms, but the first unsent change caps the wait at
  // 500ms.
  for (int i = 0; i < 100; ++i) due = s.changed(t0 + i * 50ms);
  EXPECT_EQ(due, t0 + 500ms);
}

TEST(MapScheduler, RespectsTheGapAfterASend) {
  MapScheduler s(100ms, 500ms);
  s.changed(t0);
  s.sent(t0 + 100ms, 2s);
  EXPECT_FALSE(s.pending());
  // Quiet time alone would give 300ms; the 2s gap counted from the send at 100ms wins.
  EXPECT_EQ(s.changed(t0 + 200ms), t0 + 2100ms);
}

}  // namespace
}  // namespace quorvane::discovery
