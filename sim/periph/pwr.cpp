#include "periph/pwr.h"

#include <stdexcept>
#include <string>

namespace sim::periph {

using namespace pwr;

namespace {

// --- timing of the regulator ---
// VOSRDY after the PLL is switched on: the regulator moves to the programmed scale. Neither the
// RM nor the datasheet gives a figure; the model takes 10 us.
constexpr Time kVoltageScaleSettle = 10 * kUs;
// ODRDY after ODEN, and ODSWRDY after ODSWEN: the datasheet's over-drive switch enable time
// tOD_swen, 45 us typical (HSI as system clock). The RM gives no separate figure for ODRDY;
// the model takes the same time.
constexpr Time kOverDriveReady = 45 * kUs;
constexpr Time kOverDriveSwitch = 45 * kUs;
// The flags fall after the datasheet's over-drive switch disable time tOD_swdis, 20 us typical.
constexpr Time kOverDriveOff = 20 * kUs;
// VOSRDY falls when the PLL stops and the regulator returns to scale 3: the model takes the
// same 10 us as for the rise.
constexpr Time kVoltageScaleOff = 10 * kUs;
// BRR after BRE: neither the RM nor the datasheet gives a figure; the model takes 10 us, and as
// long again for BRR to fall after BRE is cleared.
constexpr Time kBackupRegulator = 10 * kUs;

// --- the low-power modes' wake-up times: from the wake-up event to the first instruction
// (Stop) or to the reset (Standby); the datasheet's typical values (DS10916, "Low-power mode
// wakeup timings", VDD 3.3 V), each including the HSI's start-up. Stop with the main regulator
// (LPDS 0) or the low-power one (LPDS 1), the flash in Stop mode (FPDS 0) or in deep power-down
// (FPDS 1); in under-drive (UDEN 11 with MRUDS or LPUDS) the flash is in deep power-down too.
constexpr Time kStopMainRegulator = 13 * kUs;
constexpr Time kStopMainRegulatorFlashDown = 105 * kUs;
constexpr Time kStopLowPowerRegulator = 22 * kUs;
constexpr Time kStopLowPowerRegulatorFlashDown = 112 * kUs;
constexpr Time kStopMainUnderDrive = 107 * kUs;
constexpr Time kStopLowPowerUnderDrive = 112 * kUs;
constexpr Time kStandbyWakeup = 308 * kUs;

// The highest HCLK of each voltage scale (datasheet, general operating conditions): scale 1
// 180 MHz (216 MHz in over-drive), scale 2 168 MHz (180 MHz in over-drive), scale 3 144 MHz; and
// SYSCLK at most 216 MHz (RM0385 PLLCFGR PLLP: "not to exceed 216 MHz on this domain"). Above
// them the chip is outside its datasheet limits, not stopped: the model runs on and says so once.
constexpr std::uint64_t kMHz = 1'000'000;
std::uint64_t hclk_limit(unsigned scale, bool overdrive) {
  switch (scale) {
    case 1: return (overdrive ? 216 : 180) * kMHz;
    case 2: return (overdrive ? 180 : 168) * kMHz;
    default: return 144 * kMHz;
  }
}
constexpr std::uint64_t kSysclkLimit = 216 * kMHz;

constexpr std::uint32_t kVosScale3 = 0x1;
constexpr std::uint32_t kVosScale2 = 0x2;
constexpr std::uint32_t kVosScale1 = 0x3;

constexpr std::uint32_t kCr1Reset = kCr1Vos.put(kVosScale1);

}  // namespace

const Pwr::Table Pwr::kTable = {{
    {kCr1, "CR1", kCr1Reset, kCr1Fields, &Pwr::write_cr1},
    {kCsr1, "CSR1", 0, kCsr1Fields, &Pwr::write_csr1},
    {kCr2, "CR2", 0, kCr2Fields, &Pwr::write_cr2},
    {kCsr2, "CSR2", 0, kCsr2Fields, &Pwr::write_csr2},
}};

Pwr::Pwr(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kSize) {
  flags_[kVosRdy] = {kCsr1Vosrdy, {}};
  flags_[kOdRdy] = {kCsr1Odrdy, {}};
  flags_[kOdSwRdy] = {kCsr1Odswrdy, {}};
  flags_[kBrr] = {kCsr1Brr, {}};
  pll_on_.subscribe([this](bool) { update(); });
  sysclk_.subscribe([this](std::uint64_t) { check_clock(); });
  hclk_.subscribe([this](std::uint64_t) { check_clock(); });
  core_sleeping_.subscribe([this](bool) { core_changed(); });
  core_sleep_deep_.subscribe([this](bool) { core_changed(); });
  internal_wakeup_.subscribe([this](bool) { internal_wakeup_changed(); });
  for (unsigned pin = 0; pin < kWakeupPins; ++pin) wakeup_pins_[pin].subscribe([this, pin](bool) { pin_changed(pin); });
}

Line& Pwr::wakeup_pin(unsigned n) {
  if (n < 1 || n > kWakeupPins) throw std::out_of_range("PWR: no wake-up pin WKUP" + std::to_string(n) + " (1..6)");
  return wakeup_pins_[n - 1];
}

std::uint32_t Pwr::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Pwr::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Pwr::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Pwr::reset() {
  const bool leaving_standby = mode_ == Mode::Standby;
  if (wake_event_) scheduler_.cancel(*wake_event_);
  wake_event_.reset();
  for (int f = 0; f < kFlagCount; ++f) {
    if (f == kBrr) continue;  // the backup regulator runs on
    flags_[f].ready.cancel(scheduler_);
  }
  // BRE: "not reset when the device wakes up from Standby mode, by a system reset, or by a power
  // reset" (RM0385 PWR_CSR1); BRR follows it.
  // SBF: "cleared only by a POR/PDR reset or by setting the CSBF bit". The Standby's own reset
  // keeps the wake-up flags and enables (CSR2, EIWUP: "not reset by wakeup from Standby mode").
  const std::uint32_t kept = kCsr1Bre | kCsr1Brr | kCsr1Sbf | (leaving_standby ? kCsr1Eiwup.mask() : 0);
  const std::uint32_t csr1 = regs_[kCsr1] & kept, csr2 = regs_[kCsr2];
  regs_.reset();
  regs_[kCsr1] |= csr1;
  if (leaving_standby) regs_[kCsr2] = csr2;
  if (internal_wakeup_.level()) regs_[kCsr1] |= kCsr1Wuif;
  backup_access_.lower();
  mode_ = Mode::Run;
  sleep_mode_.lower();
  standby_.lower();
  stop_mode_.lower();
  debug_clock_.lower();
  update();
}

std::uint32_t Pwr::backup_regulator() const { return regs_[kCsr1] & (kCsr1Bre | kCsr1Brr); }

void Pwr::restore_backup_regulator(std::uint32_t bre_brr) {
  // The regulator ran on through the power cycle (on VBAT): BRR as it was, no new start-up.
  flags_[kBrr].ready.cancel(scheduler_);
  regs_[kCsr1] = (regs_[kCsr1] & ~(kCsr1Bre | kCsr1Brr)) | (bre_brr & (kCsr1Bre | kCsr1Brr));
  update();
}

bool Pwr::locked(std::uint8_t lock) const {
  switch (lock) {
    // RM0385 4.4.1, VOS: "can be modified only when the PLL is OFF".
    case kWhilePllOn: return pll_on_.level();
    // RM0385 4.4.1, ODEN and ODSWEN: "To set or reset the ODEN bit, the HSI or HSE must be
    // selected as system clock" (the same for ODSWEN). The RM states a rule of use, and what
    // silicon does with a write that breaks it is not known. The model drops such a write (and
    // says so once, see write_cr1): firmware breaking the rule then waits for a flag that never
    // comes instead of passing, and correct firmware never meets the lock.
    case kWhileSysclkFromPll: return sysclk_from_pll_.level();
    default: return false;
  }
}

void Pwr::write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  std::uint32_t& cr1 = regs_[kCr1];
  const std::uint32_t od_bits = (kCr1Oden | kCr1Odswen) & mask;
  if (((value ^ cr1) & od_bits) != 0 && locked(kWhileSysclkFromPll))
    notice_once("ODEN while on the PLL",
                "CR1.ODEN/ODSWEN written while the PLL is the system clock: the manual asks for the HSI or HSE "
                "first; the model keeps the old value");
  // ODSWEN "is cleared automatically by hardware ... when the ODEN bit is reset".
  if (!(cr1 & kCr1Oden)) cr1 &= ~kCr1Odswen;
  // "The ODSWEN bit must only be set when the ODRDY flag is set": a rule of use. The model's
  // switch is the AND of the two levels (the switch starts once both hold), the plainest reading
  // of an enable bit; it says once that the order was broken.
  if ((cr1 & ~old & kCr1Odswen) && !(regs_[kCsr1] & kCsr1Odrdy))
    notice_once(
        "ODSWEN before ODRDY",
        "CR1.ODSWEN set before CSR1.ODRDY: the manual asks to wait for ODRDY; the model switches once it rises");
  if ((cr1 & kCr1Pvde) && kCr1Pls.get(cr1) == kPlsPvdIn)
    report_unmodelled("CR1", kCr1, Field{"PLS=111 (PVD_IN)", kCr1Pls.lsb, kCr1Pls.width});
  if (value & kCr1Csbf) regs_[kCsr1] &= ~kCsr1Sbf;
  backup_access_.set((cr1 & kCr1Dbp) != 0);
  update();
}

void Pwr::write_csr1(std::uint32_t, std::uint32_t, std::uint32_t) { update(); }  // BRE -> BRR

void Pwr::write_cr2(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // CWUPFx clears wake-up flag WUPFx in CSR2 (the manual: 2 system clock cycles after the write;
  // the board clears it with the write).
  regs_[kCsr2] &= ~(value & kCr2Cwupf);
}

void Pwr::write_csr2(std::uint32_t old, std::uint32_t, std::uint32_t) {
  // "An additional wakeup event is detected if WKUP pin is enabled (by setting the EWUPx bit)
  // when WKUP pin level is already high when WUPPx selects rising edge, or low when WUPPx
  // selects falling edge" (RM0385 PWR_CSR2).
  const std::uint32_t enabled = kCsr2Ewup.get(regs_[kCsr2] & ~old);
  for (unsigned pin = 0; pin < kWakeupPins; ++pin)
    if ((enabled & (1u << pin)) && pin_active(pin)) regs_[kCsr2] |= kCsr2Wupf.put(1u << pin);
}

// --- the low-power modes (RM0385 4.3) ---

Time Pwr::stop_wakeup_time() const {
  const std::uint32_t cr1 = regs_[kCr1];
  const bool low_power = cr1 & kCr1Lpds;
  const bool under_drive = kCr1Uden.get(cr1) == kUdenOn && (cr1 & (low_power ? kCr1Lpuds : kCr1Mruds));
  if (under_drive) return low_power ? kStopLowPowerUnderDrive : kStopMainUnderDrive;
  if (cr1 & kCr1Fpds) return low_power ? kStopLowPowerRegulatorFlashDown : kStopMainRegulatorFlashDown;
  return low_power ? kStopLowPowerRegulator : kStopMainRegulator;
}

Time Pwr::standby_wakeup_time() { return kStandbyWakeup; }

void Pwr::core_changed() {
  const bool sleeping = core_sleeping_.level(), deep = core_sleep_deep_.level();
  switch (mode_) {
    case Mode::Run:
      if (sleeping && deep) enter_deep_sleep();
      if (sleeping && !deep) enter_sleep();
      break;
    case Mode::Sleep:
      if (!sleeping) {
        mode_ = Mode::Run;
        sleep_mode_.lower();
      }
      break;
    case Mode::Stop:
      // The core woke (an EXTI line through the NVIC or RXEV): the regulator, the flash and the
      // HSI come back, then the clocks
      if (!sleeping && !wake_event_)
        wake_event_ = scheduler_.after(stop_wakeup_, [this] {
          wake_event_.reset();
          leave_stop();
        });
      break;
    case Mode::Standby: break;  // the core is off: only a wake-up pin, the RTC or a reset end it
  }
}

void Pwr::enter_sleep() {
  mode_ = Mode::Sleep;
  sleep_mode_.raise();
}

void Pwr::enter_deep_sleep() {
  std::uint32_t& cr1 = regs_[kCr1];
  if (cr1 & kCr1Pdds) {
    // RM0385 4.3.7, entering Standby: the wake-up flags (WUPFx) and the RTC's flags of the
    // wake-up sources must be cleared first. With one still set the chip does not enter Standby
    // (the board keeps it in Sleep, said once; the manual leaves what it does open).
    const bool flagged = kCsr2Wupf.get(regs_[kCsr2]) != 0 || ((regs_[kCsr1] & kCsr1Eiwup) && internal_wakeup_.level());
    if (flagged) {
      notice_once("Standby refused",
                  "Standby entered with a wake-up flag set (CSR2.WUPFx, or an RTC event while CSR1.EIWUP): the chip "
                  "stays in Sleep; clear the flags first");
      return enter_sleep();
    }
    mode_ = Mode::Standby;
    regs_[kCsr1] |= kCsr1Sbf;
    // DBG_STANDBY: "the digital part is not unpowered and FCLK and HCLK are provided by the
    // internal RC oscillator which remains active" (RM0385, DBGMCU_CR); the exit is a reset all
    // the same
    debug_clock_.set(debug_standby_.level());
    stop_mode_.raise();
    if (!debug_standby_.level()) standby_.raise();
    return;
  }
  // RM0385 4.3.6, entering Stop: "all EXTI Line pending bits ... must be reset. Otherwise, the
  // Stop mode entry procedure is ignored and program execution continues": the board keeps the
  // chip in Sleep (said once), where the pending line's interrupt, if enabled, wakes the core.
  if (exti_pending_.level()) {
    notice_once("Stop refused",
                "Stop entered with an EXTI line pending (EXTI_PR): the chip stays in Sleep; clear the pending bits "
                "first");
    return enter_sleep();
  }
  const std::uint32_t uden = kCr1Uden.get(cr1);
  if (uden != 0 && uden != kUdenOn)
    notice_once("UDEN", "CR1.UDEN " + std::to_string(uden) + " is reserved (11 enables under-drive): no under-drive");
  mode_ = Mode::Stop;
  stop_wakeup_ = stop_wakeup_time();
  // UDRDY: "set by hardware when MCU is in Stop Under-drive Mode"
  if (uden == kUdenOn && (cr1 & ((cr1 & kCr1Lpds) ? kCr1Lpuds : kCr1Mruds))) regs_[kCsr1] |= kCsr1Udrdy;
  // DBG_STOP: "FCLK and HCLK are provided by the internal RC oscillator which remains active in
  // STOP mode"
  debug_clock_.set(debug_stop_.level());
  stop_mode_.raise();
}

void Pwr::leave_stop() {
  mode_ = Mode::Run;
  // ODEN and ODSWEN are cleared by hardware when the chip leaves Stop (RM0385 PWR_CR1): the
  // regulator comes back without over-drive, its flags fall
  regs_[kCr1] &= ~(kCr1Oden | kCr1Odswen);
  update();
  stop_mode_.lower();  // the RCC: the HSI is the system clock, at once
  debug_clock_.lower();
  if (core_sleeping_.level() && !core_sleep_deep_.level()) enter_sleep();
}

void Pwr::wake_from_standby() {
  if (mode_ != Mode::Standby || wake_event_) return;
  wake_event_ = scheduler_.after(kStandbyWakeup, [this] {
    wake_event_.reset();
    standby_exit_.raise();  // the chip's power reset, which resets this block too (reset())
    standby_exit_.lower();
  });
}

bool Pwr::pin_active(unsigned pin) const {
  const bool falling = (kCr2Wupp.get(regs_[kCr2]) >> pin) & 1;
  return wakeup_pins_[pin].level() != falling;
}

void Pwr::pin_changed(unsigned pin) {
  // an edge the pin's WUPP selects, on an enabled pin: WUPFx, and the end of a Standby
  if (!((kCsr2Ewup.get(regs_[kCsr2]) >> pin) & 1) || !pin_active(pin)) return;
  regs_[kCsr2] |= kCsr2Wupf.put(1u << pin);
  wake_from_standby();
}

void Pwr::internal_wakeup_changed() {
  // WUIF: "set when a wakeup is detected on the internal wakeup line ... cleared when all
  // internal wakeup sources are cleared": it follows the line
  if (internal_wakeup_.level())
    regs_[kCsr1] |= kCsr1Wuif;
  else
    regs_[kCsr1] &= ~kCsr1Wuif.mask();
  if (internal_wakeup_.level() && (regs_[kCsr1] & kCsr1Eiwup)) wake_from_standby();
}

unsigned Pwr::voltage_scale() const { return pll_on_.level() ? programmed_scale() : 3; }

unsigned Pwr::programmed_scale() const {
  switch (kCr1Vos.get(regs_[kCr1])) {
    case kVosScale1: return 1;
    case kVosScale2: return 2;
    default: return 3;  // 01 scale 3; 00 is reserved and selects scale 3
  }
}

bool Pwr::overdrive_ready() const { return (regs_[kCsr1] & kCsr1Odrdy) != 0; }
bool Pwr::overdrive_active() const { return (regs_[kCsr1] & kCsr1Odswrdy) != 0; }

bool Pwr::condition(FlagIndex f) const {
  const std::uint32_t cr1 = regs_[kCr1];
  const std::uint32_t csr1 = regs_[kCsr1];
  const std::uint32_t vos = kCr1Vos.get(cr1);
  switch (f) {
    case kVosRdy: return pll_on_.level();
    // Over-drive exists in scales 1 and 2 (datasheet). RM0385 4.1.4 has software turn the PLL on
    // first and suggests enabling over-drive during the PLL's lock phase, but no text makes
    // ODRDY wait for the PLL; firmware that sets ODEN and waits for ODRDY before PLLON is
    // reported to run at 216 MHz on silicon. So ODRDY follows ODEN at the programmed scale 1 or
    // 2, PLL or not.
    case kOdRdy: return (cr1 & kCr1Oden) && (vos == kVosScale1 || vos == kVosScale2);
    // The switch to over-drive needs ODRDY (the RM: set ODSWEN only once ODRDY is set).
    case kOdSwRdy: return (cr1 & kCr1Odswen) && (csr1 & kCsr1Odrdy);
    case kBrr: return (csr1 & kCsr1Bre) != 0;
    default: return false;
  }
}

bool Pwr::allowed(FlagIndex f) const {
  if (f == kOdRdy) return !faults.overdrive_stuck;
  if (f == kOdSwRdy) return !faults.odswitch_stuck;
  return true;
}

Time Pwr::rise_delay(FlagIndex f) const {
  switch (f) {
    case kVosRdy: return kVoltageScaleSettle;
    case kOdRdy: return kOverDriveReady;
    case kBrr: return kBackupRegulator;
    default: return kOverDriveSwitch;
  }
}

Time Pwr::fall_delay(FlagIndex f) const {
  switch (f) {
    case kVosRdy: return kVoltageScaleOff;
    case kBrr: return kBackupRegulator;
    default: return kOverDriveOff;
  }
}

void Pwr::update() {
  for (int f = 0; f < kFlagCount; ++f) update_flag(static_cast<FlagIndex>(f));
  check_clock();
}

void Pwr::check_clock() {
  const auto mhz = [](std::uint64_t hz) { return std::to_string(hz / kMHz) + " MHz"; };
  const std::uint64_t hclk = hclk_.hz();
  // While the system clock still runs from the PLL, the PLL runs: PLLON may already be clear
  // during the switch away from it (the RCC takes that stop once the switch completes).
  const bool pll_on = pll_on_.level();
  const bool pll_runs = pll_on || sysclk_from_pll_.level();
  const unsigned scale = pll_runs && !pll_on ? programmed_scale() : voltage_scale();
  const bool od = overdrive_active();
  const std::uint64_t limit = hclk_limit(scale, od);
  if (hclk > limit)
    notice_once("HCLK above the scale",
                "HCLK " + mhz(hclk) + " is above the " + mhz(limit) + " of voltage scale " + std::to_string(scale) +
                    (scale == 3 ? ""
                     : od       ? " in over-drive"
                                : " without over-drive") +
                    " (datasheet); the chip is outside its datasheet limits, the model runs on");
  if (sysclk_.hz() > kSysclkLimit)
    notice_once("SYSCLK above 216 MHz",
                "SYSCLK " + mhz(sysclk_.hz()) + " is above the 216 MHz the manual allows; the model runs on");
}

void Pwr::update_flag(FlagIndex f) {
  Flag& flag = flags_[f];
  const bool want = condition(f);
  if (!flag.ready.must_change(scheduler_, want, (regs_[kCsr1] & flag.bit) != 0)) return;
  flag.ready.change(
      scheduler_, want, want ? rise_delay(f) : fall_delay(f), [this, f] { return allowed(f); },
      [this, f](bool rise) {
        if (rise)
          regs_[kCsr1] |= flags_[f].bit;
        else
          regs_[kCsr1] &= ~flags_[f].bit;
        update();  // ODSWRDY follows ODRDY
      });
}

}  // namespace sim::periph
