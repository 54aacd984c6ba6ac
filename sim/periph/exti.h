// EXTI: the extended interrupt and event controller of the STM32F746 (RM0385 section 10.9).
//
// Each of the 24 lines has an input level (lines 0..15 from the GPIO pin SYSCFG selects, the
// others from internal sources) and an edge detector: a rising edge with RTSR set or a falling
// edge with FTSR set, or a 0 -> 1 write to SWIER, is the line's trigger. A trigger makes the line
// pending in PR only while its interrupt is unmasked (IMR), and makes an event while its event is
// unmasked (EMR). The pending bits are the interrupt requests: each is a line of its own, high
// until cleared, which the chip ORs into its NVIC line (EXTI0..4 on their own lines, 5..9 and
// 10..15 shared: chip::kExtiLineIrq).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

inline constexpr unsigned kExtiLineCount = 24;

namespace exti {
inline constexpr std::uint32_t kImr = 0x00;
inline constexpr std::uint32_t kEmr = 0x04;
inline constexpr std::uint32_t kRtsr = 0x08;
inline constexpr std::uint32_t kFtsr = 0x0C;
inline constexpr std::uint32_t kSwier = 0x10;
inline constexpr std::uint32_t kPr = 0x14;

using enum Access;
// One bit per line, lines 0..23; every register resets to 0.
inline constexpr Field kLines = bits("MR", 23, 0);
inline constexpr std::array kImrFields = {bits("MR", 23, 0)};
inline constexpr std::array kEmrFields = {bits("MR", 23, 0)};
inline constexpr std::array kRtsrFields = {bits("TR", 23, 0)};
inline constexpr std::array kFtsrFields = {bits("TR", 23, 0)};
inline constexpr std::array kSwierFields = {bits("SWIER", 23, 0)};
inline constexpr std::array kPrFields = {bits("PR", 23, 0, ClearOnOne)};
}  // namespace exti

class Exti final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  explicit Exti(Scheduler& scheduler);
  Exti(const Exti&) = delete;
  Exti& operator=(const Exti&) = delete;

  std::string_view name() const override { return "EXTI"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  bool pending(unsigned line) const;  // PR (line 0..23; std::out_of_range for another)

  // --- ports (line 0..23; std::out_of_range for another) ---
  // The input of the line: a change of level is an edge (SYSCFG's multiplexer drives lines
  // 0..15 from the pins).
  Line& input(unsigned line);
  // The line's interrupt request: its pending bit.
  Line& request(unsigned line);
  // The line's event (EMR), for the core's WFE: a pulse, high and at once low again, at each
  // trigger of the line while its event is unmasked.
  Line& event(unsigned line);

  // A system reset: registers to their reset values, every request withdrawn. The line inputs
  // keep their levels.
  void reset() override;

 private:
  static constexpr std::size_t kRegisterCount = 6;
  using Table = std::array<Register<Exti>, kRegisterCount>;
  static const Table kTable;

  void write_swier(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_pr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  static void check_line(unsigned line);
  void input_changed(unsigned line, bool level);
  void trigger(std::uint32_t lines);  // the lines saw their selected edge (or software trigger)
  void update_irqs();

  Scheduler& scheduler_;
  RegisterFile<Exti, kRegisterCount> regs_;
  std::array<std::unique_ptr<Line>, kExtiLineCount> inputs_, requests_, events_;
};

}  // namespace sim::periph
