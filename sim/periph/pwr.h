// PWR: the power controller of the STM32F746 (RM0385 section 4), as far as the clock set-up
// sees it: the regulator's voltage scale and its over-drive mode with their ready flags.
//
// The voltage scale programmed in CR1 VOS takes effect only while the main PLL is on (with the
// PLL off the regulator runs in scale 3), so the model follows the RCC's PLLON: VOSRDY rises
// after the PLL is switched on; over-drive (ODEN -> ODRDY) is available only in scale 1; the
// switch to it (ODSWEN -> ODSWRDY) only once ODRDY is set. Each flag is a scheduled event.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "periph/core_interface.h"
#include "periph/rcc.h"
#include "periph/register_table.h"

namespace sim::periph {

inline constexpr std::uint32_t kPwrBase = 0x40007000;  // RM0385 memory map (APB1)
inline constexpr std::uint32_t kPwrSize = 0x400;

namespace pwr {
inline constexpr std::uint32_t kCr1 = 0x00;
inline constexpr std::uint32_t kCsr1 = 0x04;
inline constexpr std::uint32_t kCr2 = 0x08;
inline constexpr std::uint32_t kCsr2 = 0x0C;

// CR1 bits.
inline constexpr std::uint32_t kCr1Csbf = bit(3);  // clear standby flag (write-only)
inline constexpr std::uint32_t kCr1Dbp = bit(8);
inline constexpr unsigned kCr1VosShift = 14;
inline constexpr std::uint32_t kCr1Vos = field_mask(15, 14);  // 01 scale 3, 10 scale 2, 11 scale 1
inline constexpr std::uint32_t kCr1Oden = bit(16);
inline constexpr std::uint32_t kCr1Odswen = bit(17);
// CSR1 bits.
inline constexpr std::uint32_t kCsr1Sbf = bit(1);
inline constexpr std::uint32_t kCsr1Vosrdy = bit(14);
inline constexpr std::uint32_t kCsr1Odrdy = bit(16);
inline constexpr std::uint32_t kCsr1Odswrdy = bit(17);
inline constexpr std::uint32_t kCsr1Udrdy = field_mask(19, 18);  // write 1 to clear
}  // namespace pwr

// Failures of the regulator, for testing the firmware's time-outs.
struct PwrFaults {
  bool overdrive_stuck = false;  // ODRDY never rises
  bool odswitch_stuck = false;   // ODSWRDY never rises
};

class Pwr final : public Peripheral {
 public:
  explicit Pwr(Scheduler& scheduler);
  Pwr(const Pwr&) = delete;
  Pwr& operator=(const Pwr&) = delete;

  std::string_view name() const override { return "PWR"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // The state of the main PLL (RCC CR PLLON), which decides whether the programmed voltage
  // scale is in force. Off at reset.
  void set_pll_enabled(bool on);
  // Whether the system clock runs from the PLL: ODEN and ODSWEN can be changed only while
  // HSI or HSE is the system clock. Without it they can always be changed.
  void set_sysclk_from_pll(std::function<bool()> from_pll);
  // Wires set_pll_enabled to the RCC's PLLON (and takes its present state) and
  // set_sysclk_from_pll to its SWS, and makes the RCC's backup domain register (BDCR) writable
  // only while CR1 DBP is set.
  void follow(Rcc& rcc);

  // 1, 2 or 3: the scale in force (3 while the PLL is off).
  unsigned voltage_scale() const;
  bool overdrive_ready() const;   // CSR1 ODRDY
  bool overdrive_active() const;  // CSR1 ODSWRDY: the regulator runs in over-drive

  // A system reset: registers to their reset values, pending flag changes dropped. The PLL state
  // comes from the RCC (which its own reset switches off).
  void reset();

  PwrFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 4;
  using Table = std::array<Register<Pwr>, kRegisterCount>;
  static const Table kTable;

  // A CSR1 flag that follows a condition, each change after its own delay.
  struct Flag {
    std::uint32_t bit;
    std::optional<Scheduler::EventId> event;
    bool rises = false;
  };
  enum FlagIndex { kVosRdy, kOdRdy, kOdSwRdy, kFlagCount };

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_csr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  bool condition(FlagIndex f) const;
  bool allowed(FlagIndex f) const;  // fault switches, checked when the flag would rise
  Time rise_delay(FlagIndex f) const;
  Time fall_delay(FlagIndex f) const;
  void update();
  void update_flag(FlagIndex f);

  Scheduler& scheduler_;
  RegisterFile<Pwr, kRegisterCount> regs_;
  std::array<Flag, kFlagCount> flags_;
  bool pll_on_ = false;
  std::function<bool()> sysclk_from_pll_;
};

}  // namespace sim::periph
