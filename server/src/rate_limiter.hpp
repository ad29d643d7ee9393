// Per-connection rate limits: a token bucket with debt.
//
// A bucket holds up to `capacity` tokens and refills at `rate` tokens per
// second. A message that finds enough tokens is allowed. One that does not is
// dropped, and its cost is still charged as debt; when the debt reaches the
// capacity (the sender kept flooding after being told), the verdict is abuse
// and the connection is closed. Time is passed in, so the bucket is a pure
// value that unit tests drive with a fake clock.
#pragma once

#include <chrono>

namespace quorvane::discovery {

using Clock = std::chrono::steady_clock;

enum class RateVerdict { allow, drop, abuse };

class TokenBucket {
 public:
  TokenBucket(double rate_per_second, double capacity, Clock::time_point now);

  // Charges `cost`, going into debt when the tokens do not suffice.
  RateVerdict take(double cost, Clock::time_point now);
  // Takes `cost` only if the tokens suffice; never charges debt.
  bool try_take(double cost, Clock::time_point now);
  double tokens() const { return tokens_; }

 private:
  void refill(Clock::time_point now);

  double rate_;
  double capacity_;
  double tokens_;
  Clock::time_point last_;
};

struct RateLimits {
  double messages_per_second = 200;
  double message_burst = 2000;
  double bytes_per_second = 1024 * 1024;
  double byte_burst = 4 * 1024 * 1024;
  double errors_per_second = 10;  // `error` replies provoked by bad input
  double error_burst = 20;
};

// The limits of one connection: messages and bytes in, and the `error` replies
// it may provoke (so that bad input cannot be turned into amplified output).
class ConnectionLimiter {
 public:
  ConnectionLimiter(const RateLimits& limits, Clock::time_point now);

  // Charges one inbound message of `bytes` bytes.
  RateVerdict inbound(std::size_t bytes, Clock::time_point now);
  // Whether an `error` reply may be sent now (limits.error_burst, then errors_per_second).
  bool may_send_error(Clock::time_point now);

 private:
  TokenBucket messages_;
  TokenBucket bytes_;
  TokenBucket errors_;
};

}  // namespace quorvane::discovery
