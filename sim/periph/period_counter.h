// The periods of a divided clock, counted in the board's time: a prescaler fed by a clock that
// may change its rate or stop, whose division may change, and which keeps its own count of input
// cycles through such a change, as a hardware prescaler keeps its counter (the watchdogs'
// prescalers, the RNG's conversion time).
#pragma once

#include <cstdint>
#include <optional>

#include "periph/core_interface.h"

namespace sim::periph {

class PeriodCounter {
 public:
  // From `now` on, periods of `divider` cycles of a clock of `hz` (0: stopped), the count at 0
  // and the prescaler empty.
  void start(Time now, std::uint64_t hz, std::uint64_t divider) {
    base_ = now;
    hz_ = hz;
    divider_ = divider == 0 ? 1 : divider;
    count_ = 0;
    held_ = 0;
  }
  // Whole periods since start().
  std::uint64_t count(Time now) const { return count_ + cycles(now) / divider_; }
  // The clock's rate or the division changes at `now`: the periods so far stay counted, and the
  // input cycles of the period under way stay in the prescaler (all of them count towards the
  // new division; as many as it or more end the period at once).
  void retime(Time now, std::uint64_t hz, std::uint64_t divider) {
    const std::uint64_t c = cycles(now);
    count_ += c / divider_;
    held_ = c % divider_;
    divider_ = divider == 0 ? 1 : divider;
    if (held_ >= divider_) {
      ++count_;
      held_ = 0;
    }
    hz_ = hz;
    base_ = now;
  }
  // The first moment the count reaches `n`, or nothing while the clock is stopped. `n` at or
  // below the count gives the base of the count (the last start or change).
  std::optional<Time> time_of(std::uint64_t n) const {
    if (n <= count_) return base_;
    if (hz_ == 0) return std::nullopt;
    const Wide needed = static_cast<Wide>(n - count_) * divider_ - held_;
    // the first picosecond at which floor(elapsed * hz / 1 s) reaches them
    return base_ + static_cast<Time>((needed * kS + hz_ - 1) / hz_);
  }
  std::uint64_t hz() const { return hz_; }
  std::uint64_t divider() const { return divider_; }

 private:
  // Input cycles in the prescaler and counted since the base.
  std::uint64_t cycles(Time now) const {
    if (hz_ == 0) return held_;
    return held_ + static_cast<std::uint64_t>(static_cast<Wide>(now - base_) * hz_ / kS);
  }
  Time base_ = 0;
  std::uint64_t hz_ = 0;
  std::uint64_t divider_ = 1;
  std::uint64_t count_ = 0;  // periods counted up to the base
  std::uint64_t held_ = 0;   // input cycles in the prescaler at the base
};

}  // namespace sim::periph
