// DBGMCU: the MCU debug component of the STM32F746 on the private peripheral bus (RM0385
// section 40, "Debug support (DBG)"): the device and revision identifier (IDCODE), the debug behaviour of
// the low-power modes and the trace pins (CR), and the counters that stop while the core is
// halted by the debugger (APB1_FZ, APB2_FZ).
//
// CR and the freeze registers are reset by a power-on reset only (the manual: "not reset by
// system reset"): a system reset keeps them, as a debugger that set them before resetting the
// target expects. The model's power-on is its construction.
//
// While the debugger halts the core, virtual time stands still on this board (sim/debug): no
// block counts then, whatever the freeze bits say. A freeze bit set ("stopped when the core is
// halted") is therefore what the board does; a bit clear (the reset value: the counter keeps
// running while the core is halted) differs on the chip only in that time passes during the
// halt. The bits are stored and read back; `frozen(block)` gives a model its bit, for a board
// that lets time pass while the core is halted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace dbgmcu {
inline constexpr std::uint32_t kIdcode = 0x00;
inline constexpr std::uint32_t kCr = 0x04;
inline constexpr std::uint32_t kApb1Fz = 0x08;
inline constexpr std::uint32_t kApb2Fz = 0x0C;

using enum Access;
// IDCODE: read-only; the manual supports 32-bit accesses only (see dbgmcu.cpp for the others).
inline constexpr Field kIdcodeDevId = bits("DEV_ID", 11, 0, ReadOnly);
inline constexpr Field kIdcodeRevId = bits("REV_ID", 31, 16, ReadOnly);
inline constexpr std::array kIdcodeFields = {kIdcodeDevId, kIdcodeRevId};
inline constexpr std::uint32_t kDevId = 0x449;   // STM32F74xxx and STM32F75xxx
inline constexpr std::uint32_t kRevId = 0x1001;  // revision Z (dbgmcu.cpp gives the evidence)
inline constexpr std::uint32_t kIdcodeValue = kIdcodeRevId.put(kRevId) | kIdcodeDevId.put(kDevId);

// CR (power-on reset 0).
// DBG_SLEEP: HCLK keeps running in Sleep mode, so that a debugger reaches the bus. The board's
// Sleep stops nothing the firmware or the board's debugger can see (the debugger reaches memory
// in Sleep either way), so the bit has nothing to change here.
inline constexpr Field kCrDbgSleep = flag("DBG_SLEEP", 0);
// DBG_STOP: FCLK and HCLK run on the HSI in Stop (the core's clock, SysTick, the bus clocks),
// where the chip otherwise stops them all. DBG_STANDBY: the 1.2 V domain stays powered in
// Standby, with FCLK and HCLK on the HSI (the RAM and the registers keep their contents; the
// exit is a reset all the same). Both reach PWR (debug_stop(), debug_standby()).
inline constexpr Field kCrDbgStop = flag("DBG_STOP", 1);
inline constexpr Field kCrDbgStandby = flag("DBG_STANDBY", 2);
// TRACE_IOEN, TRACE_MODE: the trace port's pins and width; the board has no trace port.
inline constexpr Field kCrTraceIoen = flag("TRACE_IOEN", 5).not_modelled();
inline constexpr Field kCrTraceMode = bits("TRACE_MODE", 7, 6).not_modelled();
inline constexpr std::array kCrFields = {kCrDbgSleep, kCrDbgStop, kCrDbgStandby, kCrTraceIoen, kCrTraceMode};

// The freeze bits (power-on reset 0), each with the block it stops, by the name the chip's
// table gives that block. The I2C bits stop the SMBus time-out counters of their I2C.
struct Freeze {
  std::string_view block;
  std::uint32_t reg;  // kApb1Fz or kApb2Fz
  Field field;
};
inline constexpr std::array kFreezes = {
    Freeze{"TIM2", kApb1Fz, flag("DBG_TIM2_STOP", 0)},
    Freeze{"TIM3", kApb1Fz, flag("DBG_TIM3_STOP", 1)},
    Freeze{"TIM4", kApb1Fz, flag("DBG_TIM4_STOP", 2)},
    Freeze{"TIM5", kApb1Fz, flag("DBG_TIM5_STOP", 3)},
    Freeze{"TIM6", kApb1Fz, flag("DBG_TIM6_STOP", 4)},
    Freeze{"TIM7", kApb1Fz, flag("DBG_TIM7_STOP", 5)},
    Freeze{"TIM12", kApb1Fz, flag("DBG_TIM12_STOP", 6)},
    Freeze{"TIM13", kApb1Fz, flag("DBG_TIM13_STOP", 7)},
    Freeze{"TIM14", kApb1Fz, flag("DBG_TIM14_STOP", 8)},
    Freeze{"LPTIM1", kApb1Fz, flag("DBG_LPTIM1_STOP", 9)},
    Freeze{"RTC/BKP", kApb1Fz, flag("DBG_RTC_STOP", 10)},
    Freeze{"WWDG", kApb1Fz, flag("DBG_WWDG_STOP", 11)},
    Freeze{"IWDG", kApb1Fz, flag("DBG_IWDG_STOP", 12)},
    Freeze{"I2C1", kApb1Fz, flag("DBG_I2C1_SMBUS_TIMEOUT", 21)},
    Freeze{"I2C2", kApb1Fz, flag("DBG_I2C2_SMBUS_TIMEOUT", 22)},
    Freeze{"I2C3", kApb1Fz, flag("DBG_I2C3_SMBUS_TIMEOUT", 23)},
    Freeze{"I2C4", kApb1Fz, flag("DBG_I2C4_SMBUS_TIMEOUT", 24)},
    Freeze{"CAN1", kApb1Fz, flag("DBG_CAN1_STOP", 25)},
    Freeze{"CAN2", kApb1Fz, flag("DBG_CAN2_STOP", 26)},
    Freeze{"TIM1", kApb2Fz, flag("DBG_TIM1_STOP", 0)},
    Freeze{"TIM8", kApb2Fz, flag("DBG_TIM8_STOP", 1)},
    Freeze{"TIM9", kApb2Fz, flag("DBG_TIM9_STOP", 16)},
    Freeze{"TIM10", kApb2Fz, flag("DBG_TIM10_STOP", 17)},
    Freeze{"TIM11", kApb2Fz, flag("DBG_TIM11_STOP", 18)},
};

// The fields of one freeze register, from kFreezes.
template <std::uint32_t Reg>
constexpr auto freeze_fields() {
  constexpr std::size_t n = [] {
    std::size_t count = 0;
    for (const Freeze& f : kFreezes) count += f.reg == Reg;
    return count;
  }();
  std::array<Field, n> fields{};
  std::size_t i = 0;
  for (const Freeze& f : kFreezes)
    if (f.reg == Reg) fields[i++] = f.field;
  return fields;
}
inline constexpr auto kApb1FzFields = freeze_fields<kApb1Fz>();
inline constexpr auto kApb2FzFields = freeze_fields<kApb2Fz>();
}  // namespace dbgmcu

class Dbgmcu final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x1000;

  Dbgmcu();
  Dbgmcu(const Dbgmcu&) = delete;
  Dbgmcu& operator=(const Dbgmcu&) = delete;

  std::string_view name() const override { return "DBGMCU"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // True when the freeze bit of `block` (a name of the chip's block table: "TIM2", "IWDG") is
  // set: that block's counter stops while the core is halted by the debugger. False for a block
  // without a freeze bit.
  bool frozen(std::string_view block) const;

  // CR DBG_STOP and DBG_STANDBY as lines, for PWR.
  Line& debug_stop() { return debug_stop_; }
  Line& debug_standby() { return debug_standby_; }

  // A system reset: CR and the freeze registers keep their values (power-on reset only).
  void reset() override {}

 private:
  static constexpr std::size_t kRegisterCount = 4;
  using Table = std::array<Register<Dbgmcu>, kRegisterCount>;
  static const Table kTable;

  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  RegisterFile<Dbgmcu, kRegisterCount> regs_;
  bool narrow_write_reported_ = false;
  Line debug_stop_{"DBG_STOP"}, debug_standby_{"DBG_STANDBY"};
};

}  // namespace sim::periph
