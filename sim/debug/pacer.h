// Virtual time paced to the wall clock: how far a board may run now so that one virtual second
// takes one second, for the runs a person watches or a terminal program talks to (an
// interactive run, the console on a pseudo-terminal, a board a debugger let go of). A board
// that fell further behind than `max_lag` (the process was starved, or stopped) goes on from
// where it is rather than race to catch up.
#pragma once

#include <chrono>

#include "core/scheduler.h"

namespace sim::debug {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Time kMaxLag = 250 * kMs;

  // Starts the pacing at virtual time `now`.
  void restart(Time now) {
    wall_start_ = Clock::now();
    virtual_start_ = now;
  }
  // The virtual time the wall clock allows now; re-bases (and allows `now`) when the board is
  // more than kMaxLag behind.
  Time target(Time now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_start_).count();
    const Time target = later(virtual_start_, static_cast<Time>(elapsed) * kNs);
    if (target > later(now, kMaxLag)) {
      restart(now);
      return now;
    }
    return target;
  }

 private:
  Clock::time_point wall_start_ = Clock::now();
  Time virtual_start_ = 0;
};

}  // namespace sim::debug
