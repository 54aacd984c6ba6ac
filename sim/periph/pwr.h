// PWR: the power controller of the STM32F746 (RM0385 section 4), as far as the clock set-up
// sees it: the regulator's voltage scale and its over-drive mode with their ready flags.
//
// The voltage scale programmed in CR1 VOS is in force only while the main PLL is on (with the
// PLL off the regulator runs in scale 3): VOSRDY rises after the PLL is switched on, and VOS can
// be written only while the PLL is off. Over-drive (ODEN -> ODRDY) needs scale 1 or 2 programmed,
// whether or not the PLL runs (see pwr.cpp for the evidence); the switch to it (ODSWEN ->
// ODSWRDY) needs ODRDY. The backup regulator (BRE -> BRR) keeps its enable over every reset.
// Each flag is a scheduled event. Following the RCC's clocks, the model says once on stderr when
// HCLK runs above what the voltage scale in force allows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/ready_flag.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace pwr {
inline constexpr std::uint32_t kCr1 = 0x00;
inline constexpr std::uint32_t kCsr1 = 0x04;
inline constexpr std::uint32_t kCr2 = 0x08;
inline constexpr std::uint32_t kCsr2 = 0x0C;

// Write locks of CR1's fields (Pwr::locked).
enum Lock : std::uint8_t { kWhilePllOn = 1, kWhileSysclkFromPll };

using enum Access;
// CR1 (reset 0x0000C000: VOS scale 1).
inline constexpr Field kCr1Lpds = flag("LPDS", 0).not_modelled();  // low-power modes: the
inline constexpr Field kCr1Pdds = flag("PDDS", 1).not_modelled();  // core never sleeps deeper
inline constexpr Field kCr1Csbf = flag("CSBF", 3, WriteOnly);      // clears SBF
// The board's supply is a steady 3.3 V: above every internal PVD level (2.0 .. 2.9 V), so PVDO
// stays 0 and EXTI line 16 never moves. PLS 111 compares the external PVD_IN pin instead,
// which the model does not (reported once).
inline constexpr Field kCr1Pvde = flag("PVDE", 4);
inline constexpr Field kCr1Pls = bits("PLS", 7, 5);
inline constexpr std::uint32_t kPlsPvdIn = 0x7;
inline constexpr Field kCr1Dbp = flag("DBP", 8);
inline constexpr Field kCr1Fpds = flag("FPDS", 9).not_modelled();
inline constexpr Field kCr1Lpuds = flag("LPUDS", 10).not_modelled();
inline constexpr Field kCr1Mruds = flag("MRUDS", 11).not_modelled();
inline constexpr Field kCr1Adcdc1 = flag("ADCDC1", 13).not_modelled();
inline constexpr Field kCr1Vos = bits("VOS", 15, 14).locked_by(kWhilePllOn);  // 01 scale 3, 10 scale 2, 11 scale 1
inline constexpr Field kCr1Oden = flag("ODEN", 16).locked_by(kWhileSysclkFromPll);
inline constexpr Field kCr1Odswen = flag("ODSWEN", 17).locked_by(kWhileSysclkFromPll);
inline constexpr Field kCr1Uden = bits("UDEN", 19, 18).not_modelled();  // under-drive in Stop mode
inline constexpr std::array kCr1Fields = {kCr1Lpds,  kCr1Pdds,  kCr1Csbf,   kCr1Pvde, kCr1Pls,  kCr1Dbp,    kCr1Fpds,
                                          kCr1Lpuds, kCr1Mruds, kCr1Adcdc1, kCr1Vos,  kCr1Oden, kCr1Odswen, kCr1Uden};
// CSR1 (reset 0).
inline constexpr Field kCsr1Wuif = flag("WUIF", 0, ReadOnly);
inline constexpr Field kCsr1Sbf = flag("SBF", 1, ReadOnly);
inline constexpr Field kCsr1Pvdo = flag("PVDO", 2, ReadOnly);
inline constexpr Field kCsr1Brr = flag("BRR", 3, ReadOnly);
inline constexpr Field kCsr1Eiwup = flag("EIWUP", 8).not_modelled();
// BRE powers the backup SRAM's regulator in Standby and VBAT mode (which the board never enters);
// BRR says it is ready. Both belong to the backup domain: no system reset touches them.
inline constexpr Field kCsr1Bre = flag("BRE", 9);
inline constexpr Field kCsr1Vosrdy = flag("VOSRDY", 14, ReadOnly);
inline constexpr Field kCsr1Odrdy = flag("ODRDY", 16, ReadOnly);
inline constexpr Field kCsr1Odswrdy = flag("ODSWRDY", 17, ReadOnly);
inline constexpr Field kCsr1Udrdy = bits("UDRDY", 19, 18, ClearOnOne);
inline constexpr std::array kCsr1Fields = {kCsr1Wuif, kCsr1Sbf,    kCsr1Pvdo,  kCsr1Brr,     kCsr1Eiwup,
                                           kCsr1Bre,  kCsr1Vosrdy, kCsr1Odrdy, kCsr1Odswrdy, kCsr1Udrdy};
// CR2 and CSR2: the wake-up pins (reset 0). The core never enters Standby, so nothing wakes it.
inline constexpr Field kCr2Cwupf = bits("CWUPF", 5, 0, WriteOnly);  // clear WUPF1..6
inline constexpr Field kCr2Wupp = bits("WUPP", 13, 8).not_modelled();
inline constexpr std::array kCr2Fields = {kCr2Cwupf, kCr2Wupp};
inline constexpr Field kCsr2Wupf = bits("WUPF", 5, 0, ReadOnly);
inline constexpr Field kCsr2Ewup = bits("EWUP", 13, 8).not_modelled();
inline constexpr std::array kCsr2Fields = {kCsr2Wupf, kCsr2Ewup};
}  // namespace pwr

// Failures of the regulator, for testing the firmware's time-outs.
struct PwrFaults {
  bool overdrive_stuck = false;  // ODRDY never rises
  bool odswitch_stuck = false;   // ODSWRDY never rises
};

class Pwr final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  explicit Pwr(Scheduler& scheduler);
  Pwr(const Pwr&) = delete;
  Pwr& operator=(const Pwr&) = delete;

  std::string_view name() const override { return "PWR"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // --- ports ---
  // Inputs from the RCC: the main PLL's enable (CR PLLON), which decides whether the programmed
  // voltage scale is in force (low until connected); whether the system clock runs from the PLL
  // (SWS: ODEN and ODSWEN can be changed only while HSI or HSE is the system clock); SYSCLK and
  // HCLK, checked against the limits of the scale in force (0 until connected: nothing to check).
  Line& pll_on() { return pll_on_; }
  Line& sysclk_from_pll() { return sysclk_from_pll_; }
  Clock& sysclk() { return sysclk_; }
  Clock& hclk() { return hclk_; }
  // Output: CR1 DBP, high while the backup domain (BDCR, the RTC, its backup registers, the
  // backup SRAM) takes writes.
  Line& backup_access() { return backup_access_; }

  // The backup regulator's enable and ready bits (CSR1 BRE, BRR), as a battery keeps them over a
  // power cycle, and their return at the next power-on.
  std::uint32_t backup_regulator() const;
  void restore_backup_regulator(std::uint32_t bre_brr);

  // 1, 2 or 3: the scale in force (3 while the PLL is off).
  unsigned voltage_scale() const;
  bool overdrive_ready() const;   // CSR1 ODRDY
  bool overdrive_active() const;  // CSR1 ODSWRDY: the regulator runs in over-drive

  // A system reset or the RCC's PWR reset: registers to their reset values, pending flag changes
  // dropped, except the backup domain's BRE and BRR. The PLL state comes from the RCC (which its
  // own reset switches off).
  void reset() override;

  // The field locks of CR1 (pwr::Lock).
  bool locked(std::uint8_t lock) const;

  PwrFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 4;
  using Table = std::array<Register<Pwr>, kRegisterCount>;
  static const Table kTable;

  // A CSR1 flag that follows a condition, each change after its own delay.
  struct Flag {
    std::uint32_t bit;
    ReadyFlag ready;
  };
  enum FlagIndex { kVosRdy, kOdRdy, kOdSwRdy, kBrr, kFlagCount };

  void write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_csr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  bool condition(FlagIndex f) const;
  bool allowed(FlagIndex f) const;  // fault switches, checked when the flag would rise
  Time rise_delay(FlagIndex f) const;
  Time fall_delay(FlagIndex f) const;
  void update();
  void update_flag(FlagIndex f);
  void check_clock();                 // HCLK against the scale in force
  unsigned programmed_scale() const;  // per VOS

  Scheduler& scheduler_;
  RegisterFile<Pwr, kRegisterCount> regs_;
  std::array<Flag, kFlagCount> flags_;
  Line pll_on_{"PLLON"};
  Line sysclk_from_pll_{"SWS=PLL"};
  Clock sysclk_{"SYSCLK"}, hclk_{"HCLK"};
  Line backup_access_{"DBP"};
};

}  // namespace sim::periph
