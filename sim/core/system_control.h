// The Cortex-M7's system control space (0xE000E000..0xE000EFFF): the NVIC, the system
// control block (SCB) and the SysTick timer, with the exception model the CPU engine lacks:
// priorities, grouping, pending/active state and the arbitration between them.
//
// Pure state, no engine: the machine asks it which exception to take and tells it what it
// took and what returned. SysTick counts the core's cycles, which the machine passes in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/peripheral.h"

namespace sim {

// Exception numbers (the index of the handler's word in the vector table).
namespace exc {
inline constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
                          kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kFirstIrq = 16;
inline constexpr unsigned kIrqLines = 98;  // device interrupt lines of the STM32F746
inline constexpr unsigned kCount = kFirstIrq + kIrqLines;
}  // namespace exc

// Execution priority of thread mode with nothing active and nothing masked.
inline constexpr int kThreadPriority = 256;

// The SysTick timer, counting down on the core clock (CLKSOURCE = 1) or on HCLK / 8
// (CLKSOURCE = 0, the STM32F7's external reference). Evaluated lazily from the cycle count.
class SysTick {
 public:
  void reset();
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

class SystemControl : public Peripheral {
 public:
  // `cycle` gives the core's cycle count at the current access; `changed` is called when
  // something the run loop depends on changed (pending, enable, priorities, SysTick).
  SystemControl(std::function<std::uint64_t()> cycle, std::function<void()> changed);

  void reset();

  // --- Peripheral: the registers at offsets 0x000..0xFFF of 0xE000E000 ---
  std::string_view name() const override { return "SCS"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  bool read_is_stable(std::uint32_t offset) const override;

  // --- the exception model ---
  void set_pending(unsigned n);
  void clear_pending(unsigned n);
  bool pending(unsigned n) const { return pending_[n]; }
  bool active(unsigned n) const { return active_[n]; }
  bool enabled(unsigned n) const;
  void set_irq_level(unsigned irq, bool asserted);
  bool irq_level(unsigned irq) const { return level_[irq]; }

  // Priority of exception n: -3, -2, -1 for Reset, NMI, HardFault; the priority byte otherwise.
  int priority(unsigned n) const;
  // The group (pre-emption) part of a priority under the grouping in force.
  int group_priority(int priority) const;
  unsigned prigroup() const { return prigroup_; }
  // Execution priority: the most urgent group priority of the active exceptions, boosted by
  // the masks (PRIMASK, BASEPRI, FAULTMASK).
  int execution_priority(std::uint32_t primask, std::uint32_t basepri, std::uint32_t faultmask) const;
  int execution_priority_unmasked() const;
  // The pending, enabled exception that arbitration selects (priority, then sub-priority,
  // then exception number), if any.
  std::optional<unsigned> best_pending() const;
  // The exception that pre-empts now, given the masks, if any.
  std::optional<unsigned> preempting(std::uint32_t primask, std::uint32_t basepri, std::uint32_t faultmask) const;
  bool any_pending() const { return pending_count_ != 0; }

  // Entry makes n active and clears its pending state; return deactivates it.
  void activate(unsigned n);
  void deactivate(unsigned n);
  unsigned active_count() const;
  void set_ipsr(unsigned n) { ipsr_ = n; }
  unsigned ipsr() const { return ipsr_; }

  std::uint32_t vtor() const { return vtor_; }
  bool sleep_on_exit() const { return scr_ & 2; }
  std::uint32_t shcsr_enables() const { return shcsr_ & 0x00070000; }
  // Fault status, as the faults set them.
  void record_fault(std::uint32_t cfsr_bits, std::optional<std::uint32_t> bfar, std::optional<std::uint32_t> mmfar);
  void record_hardfault(std::uint32_t hfsr_bits) { hfsr_ |= hfsr_bits; }
  std::uint32_t cfsr() const { return cfsr_; }
  std::uint32_t hfsr() const { return hfsr_; }
  bool take_reset_request() { return std::exchange(reset_request_, false); }

  SysTick& systick() { return systick_; }
  // Processes SysTick up to `cycle` (pends the exception on a wrap with TICKINT).
  void advance(std::uint64_t cycle);

 private:
  void set_pending_bits(unsigned first, std::uint32_t bits, bool set);
  std::uint32_t icsr() const;

  std::function<std::uint64_t()> cycle_;
  std::function<void()> changed_;
  SysTick systick_;
  std::array<bool, exc::kCount> pending_{}, active_{}, enabled_{};
  std::array<bool, exc::kIrqLines> level_{};
  std::array<std::uint8_t, exc::kCount> priority_{};
  unsigned pending_count_ = 0;
  unsigned ipsr_ = 0;
  unsigned prigroup_ = 0;
  std::uint32_t vtor_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0, cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0;
  std::uint32_t fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0, actlr_ = 0, csselr_ = 0;
  bool reset_request_ = false;
};

}  // namespace sim
