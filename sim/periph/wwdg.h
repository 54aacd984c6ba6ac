// WWDG: the window watchdog of the STM32F746 (RM0385 section 28, "System window watchdog (WWDG)"): a 7-bit
// down-counter (CR T[6:0]) on PCLK1 / 4096 / 2^WDGTB, free-running while the block is clocked;
// once activated (WDGA, set-only) it resets the chip when T6 falls (the count passing from 0x40
// to 0x3F), when software refreshes it while the count is above the window (CFR W), or when a
// write clears T6 itself. At 0x40 it sets EWIF, and with EWI (set-only) raises the early wakeup
// interrupt on its NVIC line.
//
// The debugger: the board's time stands still while a debugger halts the core, so the counter
// stops then whatever DBGMCU's DBG_WWDG_STOP says (sim/periph/dbgmcu.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/period_counter.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace wwdg {
inline constexpr std::uint32_t kCr = 0x00;
inline constexpr std::uint32_t kCfr = 0x04;
inline constexpr std::uint32_t kSr = 0x08;

using enum Access;
// CR: T reads the counter as it counts; WDGA is set by software and cleared only by a reset.
inline constexpr Field kCrT = bits("T", 6, 0);
inline constexpr Field kCrWdga = flag("WDGA", 7);
inline constexpr std::array kCrFields = {kCrT, kCrWdga};
// CFR: W the window, WDGTB the timer base (PCLK1 / 4096 / 1, 2, 4, 8), EWI set-only.
inline constexpr Field kCfrW = bits("W", 6, 0);
inline constexpr Field kCfrWdgtb = bits("WDGTB", 8, 7);
inline constexpr Field kCfrEwi = flag("EWI", 9);
inline constexpr std::array kCfrFields = {kCfrW, kCfrWdgtb, kCfrEwi};
inline constexpr Field kSrEwif = flag("EWIF", 0, ClearOnZero);
inline constexpr std::array kSrFields = {kSrEwif};

inline constexpr std::uint32_t kEarlyWakeup = 0x40;  // EWIF when the count reaches it
inline constexpr std::uint32_t kT6 = 0x40;           // T6: the reset when it falls
inline constexpr std::uint64_t kPclkDivider = 4096;  // PCLK1 cycles per count at WDGTB 0
}  // namespace wwdg

class Wwdg final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  explicit Wwdg(Scheduler& scheduler);
  Wwdg(const Wwdg&) = delete;
  Wwdg& operator=(const Wwdg&) = delete;

  std::string_view name() const override { return "WWDG"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // CR's T changes with time, without an event.
  bool read_is_stable(std::uint32_t offset) const override { return offset != wwdg::kCr; }
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // WDGA set as a write would set it; the chip does so after a reset when the option bytes
  // select the hardware window watchdog (WWDG_SW 0).
  void activate();
  bool active() const { return (regs_[wwdg::kCr] & wwdg::kCrWdga) != 0; }  // WDGA
  std::uint32_t counter() const;                                           // T[6:0] now

  // --- ports ---
  Clock& pclk() { return pclk_; }                   // in: PCLK1 behind the block's enable bit
  Line& irq() { return irq_; }                      // out: the early wakeup interrupt (EWIF and EWI)
  Line& reset_request() { return reset_request_; }  // out: rises when the watchdog resets the chip
  Line* nvic_request(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  Clock* rcc_clock_input() override { return &pclk_; }  // the chip gives it PCLK1 behind WWDGEN

  // The block's reset (RCC WWDGRST) or a system reset: registers to their reset values, the
  // prescaler empty.
  void reset() override;

 private:
  static constexpr std::size_t kRegisterCount = 3;
  using Table = std::array<Register<Wwdg>, kRegisterCount>;
  static const Table kTable;

  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cfr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_sr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  std::uint64_t periods_gone() const;
  void load(std::uint32_t t);  // the counter takes `t` now
  void schedule();             // the next count that reaches 0x40 or 0x3F
  void count_reached();
  void reset_chip(const std::string& why);
  void update_irq();

  Scheduler& scheduler_;
  RegisterFile<Wwdg, kRegisterCount> regs_;
  Clock pclk_{"PCLK1"};
  Line irq_{"WWDG"};
  Line reset_request_{"WWDG reset"};
  // The prescaler: a free-running count of PCLK1 cycles since the block's reset; the counter
  // ticks at each multiple of the division WDGTB gives.
  PeriodCounter cycles_;
  std::uint64_t divider_ = wwdg::kPclkDivider;
  // The counter: `loaded_` at the last write of CR, `gone_` periods counted from there up to
  // PCLK1 cycle `ref_` (the write, or the last change of WDGTB).
  std::uint32_t loaded_ = 0x7F;
  std::uint64_t ref_ = 0;
  std::uint64_t gone_ = 0;
  std::optional<Scheduler::EventId> event_;
};

}  // namespace sim::periph
