/*
 * Implements the token buckets and the per-connection limiter built from three of them. Buckets
 * have no timer: each call first credits the time since the last one, then charges the cost.
 */
#include "rate_limiter.hpp"

#include <algorithm>

namespace quorvane::discovery {

TokenBucket::TokenBucket(double rate_per_second, double capacity, Clock::time_point now)
    : rate_(rate_per_second), capacity_(capacity), tokens_(capacity), last_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // A time that is not later leaves last_ alone, so no interval is credited twice.
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + seconds * rate_);
  last_ = now;
}

RateVerdict TokenBucket::take(double cost, Clock::time_point now) {
  refill(now);
  if (tokens_ >= cost) {
    tokens_ -= cost;
    return RateVerdict::allow;
  }
  // With capacity 10 and 3 tokens, a cost of 5 leaves -2 and is dropped; reaching -10 is abuse.
  // The clamp bounds the debt, so paying it off takes at most capacity / rate seconds.
  tokens_ -= cost;
  if (tokens_ <= -capacity_) {
    tokens_ = -capacity_;
    return RateVerdict::abuse;
  }
  return RateVerdict::drop;
}

bool TokenBucket::try_take(double cost, Clock::time_point now) {
  refill(now);
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

ConnectionLimiter::ConnectionLimiter(const RateLimits& limits, Clock::time_point now)
    : messages_(limits.messages_per_second, limits.message_burst, now),
      bytes_(limits.bytes_per_second, limits.byte_burst, now),
      errors_(limits.errors_per_second, limits.error_burst, now) {}

RateVerdict ConnectionLimiter::inbound(std::size_t bytes, Clock::time_point now) {
  const RateVerdict m = messages_.take(1, now);
  // Charged even when the message bucket has refused, so both debts grow during a flood.
  const RateVerdict b = bytes_.take(static_cast<double>(bytes), now);
  if (m == RateVerdict::abuse || b == RateVerdict::abuse) return RateVerdict::abuse;
  if (m == RateVerdict::drop || b == RateVerdict::drop) return RateVerdict::drop;
  return RateVerdict::allow;
}

bool ConnectionLimiter::may_send_error(Clock::time_point now) { return errors_.try_take(1, now); }

}  // namespace quorvane::discovery
