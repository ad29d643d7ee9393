// When to send a changed network map: a trailing-edge debounce.
//
// The map goes out `quiet` after the last change, but no later than `max_wait`
// after the first unsent change, and never before the gap the previous
// broadcast asked for (the hub sizes that gap by the bytes the broadcast cost,
// so a large server does not spend its time re-sending maps). Pure: time is
// passed in.
#pragma once

#include "rate_limiter.hpp"

#include <algorithm>
#include <optional>

namespace quorvane::discovery {

class MapScheduler {
 public:
  MapScheduler(Clock::duration quiet, Clock::duration max_wait) : quiet_(quiet), max_wait_(max_wait) {}

  // Records a change; returns when the map is due.
  Clock::time_point changed(Clock::time_point now) {
    if (!first_change_) first_change_ = now;
    last_change_ = now;
    return due();
  }

  bool pending() const { return first_change_.has_value(); }

  // Meaningful only while pending().
  Clock::time_point due() const {
    const Clock::time_point by_quiet = last_change_ + quiet_;
    const Clock::time_point by_max = *first_change_ + max_wait_;
    return std::max(not_before_, std::min(by_quiet, by_max));
  }

  // The map went out at `now`; the next one not before now + min_gap.
  void sent(Clock::time_point now, Clock::duration min_gap) {
    first_change_.reset();
    not_before_ = now + min_gap;
  }

 private:
  Clock::duration quiet_;
  Clock::duration max_wait_;
  std::optional<Clock::time_point> first_change_;
  Clock::time_point last_change_{};
  Clock::time_point not_before_{};
};

}  // namespace quorvane::discovery
