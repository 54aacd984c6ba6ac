// The SysTick timer of the Cortex-M7 (ARMv7-M B3.3; the STM32F7's wiring in PM0253).
#pragma once

#include <cstdint>
#include <optional>

#include "core/scs_registers.h"

namespace sim {

// The SysTick timer, counting down on the core clock (CLKSOURCE = 1) or on HCLK / 8
// (CLKSOURCE = 0, the STM32F7's external reference). Evaluated lazily from the cycle count.
class SysTick {
 public:
  void reset();
  // The reset with RVR and CVR given (both UNKNOWN after reset, ARMv7-M B3.3); the counter off.
  void reset(std::uint32_t reload, std::uint32_t current);
  std::uint32_t ctrl(std::uint64_t cycle);  // reading CTRL clears COUNTFLAG
  std::uint32_t peek_ctrl() const;          // the same without the side effect
  std::uint32_t load() const { return load_; }
  std::uint32_t value(std::uint64_t cycle) const;
  void write_ctrl(std::uint64_t cycle, std::uint32_t v);
  void write_load(std::uint64_t cycle, std::uint32_t v);
  void write_value(std::uint64_t cycle);  // any write clears the counter and COUNTFLAG
  // Processes every wrap (count from 1 to 0) up to `cycle`; returns true if one happened
  // with TICKINT set (the exception must pend).
  bool advance(std::uint64_t cycle);
  // Cycle count of the next wrap, if the counter runs and will wrap.
  std::optional<std::uint64_t> next_wrap() const;
  bool enabled() const { return enable_; }

 private:
  std::uint64_t tick_of(std::uint64_t cycle) const { return clksource_ ? cycle : cycle / 8; }
  std::uint64_t cycle_of(std::uint64_t tick) const { return clksource_ ? tick : tick * 8; }
  void rebase(std::uint64_t cycle, std::uint32_t value);

  bool enable_ = false, tickint_ = false, clksource_ = false, countflag_ = false;
  std::uint32_t load_ = 0;
  std::uint64_t ref_tick_ = 0;  // at tick ref_tick_ the counter held ref_value_
  std::uint32_t ref_value_ = 0;
  std::optional<std::uint64_t> wrap_tick_;  // tick at which it next counts from 1 to 0
};

}  // namespace sim
