// The Cortex-M7's data watchpoint and trace unit (DWT, 0xE0001000), as far as software counts
// with it: the cycle counter CYCCNT (ARMv7-M ARM, "The Data Watchpoint and Trace unit"; Cortex-M7
// TRM, DWT). The comparators, the profiling counters and trace are kept as registers and
// reported once when used; the debugger's watchpoints are the board's own (Machine).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/peripheral.h"
#include "core/register_table.h"

namespace sim {

namespace dwt {
inline constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004, kCpicnt = 0x008, kExccnt = 0x00C, kSleepcnt = 0x010,
                               kLsucnt = 0x014, kFoldcnt = 0x018, kPcsr = 0x01C, kComp0 = 0x020, kLar = 0xFB0,
                               kLsr = 0xFB4;
inline constexpr std::uint32_t kLarKey = 0xC5ACCE55;  // the CoreSight software-lock key

using enum regs::Access;
using regs::bits;
using regs::flag;
inline constexpr regs::Field kCtrlCyccntena = flag("CYCCNTENA", 0);
inline constexpr std::array kCtrlFields = {kCtrlCyccntena,
                                           bits("POSTPRESET", 4, 1).not_modelled(),
                                           bits("POSTINIT", 8, 5).not_modelled(),
                                           flag("CYCTAP", 9).not_modelled(),
                                           bits("SYNCTAP", 11, 10).not_modelled(),
                                           flag("PCSAMPLENA", 12).not_modelled(),
                                           flag("EXCTRCENA", 16).not_modelled(),
                                           flag("CPIEVTENA", 17).not_modelled(),
                                           flag("EXCEVTENA", 18).not_modelled(),
                                           flag("SLEEPEVTENA", 19).not_modelled(),
                                           flag("LSUEVTENA", 20).not_modelled(),
                                           flag("FOLDEVTENA", 21).not_modelled(),
                                           flag("CYCEVTENA", 22).not_modelled(),
                                           flag("NOPRFCNT", 24, ReadOnly),
                                           flag("NOCYCCNT", 25, ReadOnly),
                                           flag("NOEXTTRIG", 26, ReadOnly),
                                           flag("NOTRCPKT", 27, ReadOnly),
                                           bits("NUMCOMP", 31, 28, ReadOnly)};
inline constexpr std::array kCyccntFields = {bits("CYCCNT", 31, 0)};
}  // namespace dwt

class Dwt final : public Peripheral {
 public:
  // `cycle`: the core's clock cycles so far (not those slept); `trace_enabled`: DEMCR.TRCENA, the
  // unit's global enable; `report`: messages for the user.
  Dwt(std::function<std::uint64_t()> cycle, std::function<bool()> trace_enabled,
      std::function<void(const std::string&)> report);

  std::string_view name() const override { return "DWT"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  bool read_is_stable(std::uint32_t offset) const override { return offset != dwt::kCyccnt; }

  // A system reset: the unit's registers back to their reset values, locked again.
  void reset();

 private:
  std::uint32_t cyccnt() const;
  bool counting() const;
  void notice(std::uint32_t offset, const std::string& what);

  std::function<std::uint64_t()> cycle_;
  std::function<bool()> trace_enabled_;
  std::function<void(const std::string&)> report_;
  std::uint32_t ctrl_ = 0;
  // CYCCNT while stopped; while counting, CYCCNT = base_value_ + (cycle - base_cycle_)
  std::uint32_t held_ = 0;
  std::uint64_t base_cycle_ = 0;
  bool counting_ = false;
  bool locked_ = true;
  std::array<std::uint32_t, 12> comparators_{};  // COMP, MASK, FUNCTION of comparators 0..3
  std::set<std::uint32_t> reported_;
};

}  // namespace sim
