// PWR: the power controller of the STM32F746 (RM0385 section 4): the regulator's voltage scale
// and its over-drive mode with their ready flags, and the low-power modes.
//
// The voltage scale programmed in CR1 VOS is in force only while the main PLL is on (with the
// PLL off the regulator runs in scale 3): VOSRDY rises after the PLL is switched on, and VOS can
// be written only while the PLL is off. Over-drive (ODEN -> ODRDY) needs scale 1 or 2 programmed,
// whether or not the PLL runs (see pwr.cpp for the evidence); the switch to it (ODSWEN ->
// ODSWRDY) needs ODRDY. The backup regulator (BRE -> BRR) keeps its enable over every reset.
// Each flag is a scheduled event. Following the RCC's clocks, the model says once on stderr when
// HCLK runs above what the voltage scale in force allows.
//
// Low-power modes (RM0385 4.3): the core's SLEEPING and SLEEPDEEP outputs say how it sleeps.
// Without SLEEPDEEP the chip is in Sleep (the RCC's LPENR gates apply). With it and CR1 PDDS 0
// it is in Stop: every clock of the 1.2 V domain stops (the RCC turns the PLLs and the HSE off
// and takes its clocks away); the core's own wake-up (an EXTI line in interrupt or event mode,
// through the NVIC or RXEV) ends it, and the clocks come back on the HSI after the datasheet's
// wake-up time for the regulator and flash modes of CR1. With PDDS 1 it is in Standby: the 1.2 V
// domain is off (the chip loses its RAM and registers), and a wake-up pin (CSR2 EWUPx, CR2 WUPPx
// edges, WUPFx), the RTC's events (CSR1 EIWUP, WUIF) or a reset end it, with a power reset after
// the wake-up time (SBF set). The debugger's DBG_STOP and DBG_STANDBY (DBGMCU) keep FCLK and
// HCLK on the HSI, and in Standby the supply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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
// LPDS: the low-power regulator in Stop (else the main one); PDDS: Standby (else Stop) on deep
// sleep; FPDS: the flash powered down in Stop; LPUDS, MRUDS: the low-power or main regulator in
// under-drive in Stop, with UDEN 11. The regulator and flash modes are below the board but for
// the wake-up time they give.
inline constexpr Field kCr1Lpds = flag("LPDS", 0);
inline constexpr Field kCr1Pdds = flag("PDDS", 1);
inline constexpr Field kCr1Csbf = flag("CSBF", 3, WriteOnly);  // clears SBF
// The board's supply is a steady 3.3 V: above every internal PVD level (2.0 .. 2.9 V), so PVDO
// stays 0 and EXTI line 16 never moves. PLS 111 compares the external PVD_IN pin instead,
// which the model does not (reported once).
inline constexpr Field kCr1Pvde = flag("PVDE", 4);
inline constexpr Field kCr1Pls = bits("PLS", 7, 5);
inline constexpr std::uint32_t kPlsPvdIn = 0x7;
inline constexpr Field kCr1Dbp = flag("DBP", 8);
inline constexpr Field kCr1Fpds = flag("FPDS", 9);
inline constexpr Field kCr1Lpuds = flag("LPUDS", 10);
inline constexpr Field kCr1Mruds = flag("MRUDS", 11);
inline constexpr Field kCr1Adcdc1 = flag("ADCDC1", 13).not_modelled();
inline constexpr Field kCr1Vos = bits("VOS", 15, 14).locked_by(kWhilePllOn);  // 01 scale 3, 10 scale 2, 11 scale 1
inline constexpr Field kCr1Oden = flag("ODEN", 16).locked_by(kWhileSysclkFromPll);
inline constexpr Field kCr1Odswen = flag("ODSWEN", 17).locked_by(kWhileSysclkFromPll);
inline constexpr Field kCr1Uden = bits("UDEN", 19, 18);  // 11: under-drive in Stop mode; 01, 10 reserved
inline constexpr std::uint32_t kUdenOn = 0x3;
inline constexpr std::array kCr1Fields = {kCr1Lpds,  kCr1Pdds,  kCr1Csbf,   kCr1Pvde, kCr1Pls,  kCr1Dbp,    kCr1Fpds,
                                          kCr1Lpuds, kCr1Mruds, kCr1Adcdc1, kCr1Vos,  kCr1Oden, kCr1Odswen, kCr1Uden};
// CSR1 (reset 0).
inline constexpr Field kCsr1Wuif = flag("WUIF", 0, ReadOnly);
inline constexpr Field kCsr1Sbf = flag("SBF", 1, ReadOnly);
inline constexpr Field kCsr1Pvdo = flag("PVDO", 2, ReadOnly);
inline constexpr Field kCsr1Brr = flag("BRR", 3, ReadOnly);
// EIWUP: the internal wake-up line (the RTC's alarms, wake-up timer, tamper and timestamp
// events) wakes the chip from Standby; WUIF shows that line.
inline constexpr Field kCsr1Eiwup = flag("EIWUP", 8);
// BRE powers the backup SRAM's regulator in Standby and VBAT mode (without it the backup SRAM
// loses its contents there); BRR says it is ready. Both belong to the backup domain: no system
// reset touches them.
inline constexpr Field kCsr1Bre = flag("BRE", 9);
inline constexpr Field kCsr1Vosrdy = flag("VOSRDY", 14, ReadOnly);
inline constexpr Field kCsr1Odrdy = flag("ODRDY", 16, ReadOnly);
inline constexpr Field kCsr1Odswrdy = flag("ODSWRDY", 17, ReadOnly);
inline constexpr Field kCsr1Udrdy = bits("UDRDY", 19, 18, ClearOnOne);
inline constexpr std::array kCsr1Fields = {kCsr1Wuif, kCsr1Sbf,    kCsr1Pvdo,  kCsr1Brr,     kCsr1Eiwup,
                                           kCsr1Bre,  kCsr1Vosrdy, kCsr1Odrdy, kCsr1Odswrdy, kCsr1Udrdy};
// CR2 and CSR2: the wake-up pins WKUP1..WKUP6 (PA0, PA2, PC1, PC13, PI8, PI11; reset 0). EWUPx
// enables pin x, WUPPx selects its falling edge (else the rising one); an edge of an enabled pin
// sets WUPFx and wakes the chip from Standby; CWUPFx clears WUPFx.
inline constexpr Field kCr2Cwupf = bits("CWUPF", 5, 0, WriteOnly);  // clear WUPF1..6
inline constexpr Field kCr2Wupp = bits("WUPP", 13, 8);
inline constexpr std::array kCr2Fields = {kCr2Cwupf, kCr2Wupp};
inline constexpr Field kCsr2Wupf = bits("WUPF", 5, 0, ReadOnly);
inline constexpr Field kCsr2Ewup = bits("EWUP", 13, 8);
inline constexpr std::array kCsr2Fields = {kCsr2Wupf, kCsr2Ewup};
inline constexpr unsigned kWakeupPins = 6;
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

  // --- the low-power modes ---
  enum class Mode { Run, Sleep, Stop, Standby };
  Mode mode() const { return mode_; }
  // Inputs: the core's SLEEPING and SLEEPDEEP (SLEEPDEEP leads into a deep sleep and trails out
  // of it); DBGMCU's DBG_STOP and DBG_STANDBY; any EXTI line pending (EXTI_PR not 0, which
  // keeps the chip out of Stop); the internal wake-up line (the RTC's events, with their
  // interrupt enables); the levels of the wake-up pins WKUP1..WKUP6 (n = 1..6; std::out_of_range
  // for another).
  Line& core_sleeping() { return core_sleeping_; }
  Line& core_sleep_deep() { return core_sleep_deep_; }
  Line& debug_stop() { return debug_stop_; }
  Line& debug_standby() { return debug_standby_; }
  Line& exti_pending() { return exti_pending_; }
  Line& internal_wakeup() { return internal_wakeup_; }
  Line& wakeup_pin(unsigned n);
  // Outputs: Sleep mode (the RCC's Sleep-mode clock gates); Stop or Standby (the RCC stops the
  // 1.2 V domain's clocks: PLLs and HSE off, the HSI the system clock again at the end); FCLK
  // and HCLK kept on the HSI meanwhile for a debugger; Standby with the 1.2 V domain off; and a
  // pulse at the end of a Standby: the power reset that follows.
  Line& sleep_mode() { return sleep_mode_; }
  Line& stop_mode() { return stop_mode_; }
  Line& debug_clock() { return debug_clock_; }
  Line& standby() { return standby_; }
  Line& standby_exit() { return standby_exit_; }
  // The time from a wake-up to the first instruction (Stop) or the reset (Standby) for the
  // regulator and flash modes CR1 selects (datasheet).
  Time stop_wakeup_time() const;
  static Time standby_wakeup_time();
  // The backup regulator's enable and ready bits (CSR1 BRE, BRR), as a battery keeps them over a
  // power cycle, and their return at the next power-on.
  std::uint32_t backup_regulator() const;
  void restore_backup_regulator(std::uint32_t bre_brr);

  // 1, 2 or 3: the scale in force (3 while the PLL is off).
  unsigned voltage_scale() const;
  bool overdrive_ready() const;   // CSR1 ODRDY
  bool overdrive_active() const;  // CSR1 ODSWRDY: the regulator runs in over-drive

  // A system reset or the RCC's PWR reset: registers to their reset values, pending flag changes
  // dropped, except the backup domain's BRE and BRR and SBF (cleared only by a power-on or CSBF);
  // the chip is in Run. The reset that ends a Standby also keeps CSR1's EIWUP and CSR2 (the
  // flags that tell what woke the chip). The PLL state comes from the RCC (which its own reset
  // switches off).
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
  void write_csr2(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  // the low-power modes
  void core_changed();
  void enter_deep_sleep();
  void enter_sleep();
  void leave_stop();
  void wake_from_standby();
  bool pin_active(unsigned pin) const;  // at the level its edge (WUPP) leads to
  void pin_changed(unsigned pin);
  void internal_wakeup_changed();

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

  Mode mode_ = Mode::Run;
  std::optional<Scheduler::EventId> wake_event_;  // the end of a wake-up time
  Time stop_wakeup_ = 0;                          // of the Stop in force
  Line core_sleeping_{"SLEEPING"}, core_sleep_deep_{"SLEEPDEEP"};
  Line debug_stop_{"DBG_STOP"}, debug_standby_{"DBG_STANDBY"};
  Line exti_pending_{"EXTI pending"}, internal_wakeup_{"internal wake-up"};
  std::array<Line, pwr::kWakeupPins> wakeup_pins_{Line{"WKUP1"}, Line{"WKUP2"}, Line{"WKUP3"},
                                                  Line{"WKUP4"}, Line{"WKUP5"}, Line{"WKUP6"}};
  Line sleep_mode_{"Sleep mode"}, stop_mode_{"Stop mode"}, debug_clock_{"debug clock"};
  Line standby_{"Standby"}, standby_exit_{"Standby exit"};
};

}  // namespace sim::periph
