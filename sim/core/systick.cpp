// The SysTick timer of the Cortex-M7 (ARMv7-M B3.3).
#include "core/systick.h"

namespace sim {

// ARMv7-M B3.3 "The system timer, SysTick": a 24-bit down counter; it reloads from RELOAD on the
// clock after it reaches 0, and the count from 1 to 0 sets COUNTFLAG and (with TICKINT) pends
// the exception. A RELOAD of 0 keeps the counter at 0: no wrap, no flag, no exception.
// COUNTFLAG clears when CTRL is read and when VAL is written (any value, which also clears the
// counter). CLKSOURCE 0 is the implementation's reference clock: HCLK / 8 on the STM32F7
// (RM0385 clock tree; PM0253, "SysTick control and status register").

namespace {
constexpr std::uint32_t kEnable = scs::kCsrEnable, kTickInt = scs::kCsrTickInt, kClkSource = scs::kCsrClkSource,
                        kCountFlag = scs::kCsrCountFlag;
constexpr std::uint32_t kCounterMask = scs::kRvrReload;
}  // namespace

void SysTick::reset() { *this = SysTick{}; }

void SysTick::reset(std::uint32_t reload, std::uint32_t current) {
  reset();
  load_ = reload & kCounterMask;
  ref_value_ = current & kCounterMask;
}

std::uint32_t SysTick::peek_ctrl() const {
  return (enable_ ? kEnable : 0) | (tickint_ ? kTickInt : 0) | (clksource_ ? kClkSource : 0) |
         (countflag_ ? kCountFlag : 0);
}

std::uint32_t SysTick::ctrl(std::uint64_t cycle) {
  advance(cycle);
  const std::uint32_t v = peek_ctrl();
  countflag_ = false;
  return v;
}

std::uint32_t SysTick::value(std::uint64_t cycle) const {
  if (!enable_) return ref_value_;
  const std::uint64_t d = tick_of(cycle) - ref_tick_;
  if (d <= ref_value_) return ref_value_ - static_cast<std::uint32_t>(d);
  if (load_ == 0) return 0;  // reached 0 and reloads 0: stays there
  const std::uint64_t into = (d - ref_value_ - 1) % (std::uint64_t{load_} + 1);
  return load_ - static_cast<std::uint32_t>(into);
}

void SysTick::rebase(std::uint64_t cycle, std::uint32_t value) {
  ref_tick_ = tick_of(cycle);
  ref_value_ = value;
  wrap_tick_.reset();
  if (!enable_) return;
  if (value > 0)
    wrap_tick_ = ref_tick_ + value;  // counts down to 0
  else if (load_ > 0)
    wrap_tick_ = ref_tick_ + 1 + load_;  // reloads on the next tick, then counts down
}

bool SysTick::advance(std::uint64_t cycle) {
  if (!wrap_tick_ || cycle_of(*wrap_tick_) > cycle) return false;
  countflag_ = true;
  const std::uint64_t tick = tick_of(cycle);
  if (load_ == 0) {
    wrap_tick_.reset();
  } else {
    const std::uint64_t period = std::uint64_t{load_} + 1;
    wrap_tick_ = *wrap_tick_ + ((tick - *wrap_tick_) / period + 1) * period;
  }
  return tickint_;
}

std::optional<std::uint64_t> SysTick::next_wrap() const {
  if (!wrap_tick_) return std::nullopt;
  return cycle_of(*wrap_tick_);
}

void SysTick::write_ctrl(std::uint64_t cycle, std::uint32_t v) {
  advance(cycle);
  const std::uint32_t now = value(cycle);
  enable_ = v & kEnable;
  tickint_ = v & kTickInt;
  clksource_ = v & kClkSource;
  rebase(cycle, now);
}

void SysTick::write_load(std::uint64_t cycle, std::uint32_t v) {
  advance(cycle);
  const std::uint32_t now = value(cycle);
  load_ = v & kCounterMask;
  rebase(cycle, now);
}

void SysTick::write_value(std::uint64_t cycle) {
  advance(cycle);
  countflag_ = false;
  rebase(cycle, 0);
}

}  // namespace sim
