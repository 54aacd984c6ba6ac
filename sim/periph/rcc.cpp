#include "periph/rcc.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

namespace sim::periph {

using namespace rcc;

namespace {

// --- timing of the clock sources (datasheet DS10916 typical values, RM0385 5.3.1) ---
// HSI start-up time after HSION: 2.2 us typical (datasheet, at most 4 us).
constexpr Time kHsiStartup = 2200 * kNs;
// HSE start-up time of an 8 MHz crystal: 2 ms typical (datasheet, VDD = 3.3 V).
constexpr Time kHseStartup = 2 * kMs;
// Main PLL (and PLLI2S, PLLSAI) lock time: 100 us typical at a 432 MHz VCO (datasheet, at most 300 us).
constexpr Time kPllLock = 100 * kUs;
// With HSEBYP an external clock drives OSC_IN: there is no crystal to start, HSERDY rises once
// the clock is seen; the RM gives no figure, the model takes 6 cycles of it (as for the stop).
// The same for LSEBYP and LSERDY.
constexpr std::uint64_t kBypassReadyCycles = 6;
// LSE (32.768 kHz crystal) start-up time: 2 s typical (datasheet).
constexpr Time kLseStartup = 2 * kS;
// LSI start-up time: 15 us typical (datasheet, at most 40 us).
constexpr Time kLsiStartup = 15 * kUs;
// After an oscillator's enable bit is cleared its ready bit goes low after 6 of its clock cycles
// (RM0385, CR HSIRDY / HSERDY). The RM gives no figure for the PLLs; the model takes 6 cycles of
// the PLL input clock.
constexpr std::uint64_t kStopCycles = 6;
// The system clock switch is synchronised to both clocks; the RM gives no figure. The model
// takes 2 cycles of the old clock plus 2 cycles of the new one.
constexpr std::uint64_t kSwitchCycles = 2;

// HSICAL: factory calibration of this simulated part (read-only).
constexpr std::uint32_t kHsiCalibration = 0x00;
constexpr std::uint32_t kHsiTrimReset = 16;  // HSITRIM reset value: mid-range

constexpr std::uint32_t kCrReset =
    kCrHsion | kCrHsirdy | kCrHsitrim.put(kHsiTrimReset) | kCrHsical.put(kHsiCalibration);
// PLLCFGR reset 0x24003010: PLLM 16, PLLN 192, PLLP /2, PLLSRC HSI, PLLQ 4, reserved bit 29 set.
constexpr std::uint32_t kPllcfgrReset = 0x24003010;
constexpr std::uint32_t kAhb1enrReset = bit(kAhb1DtcmRam);  // DTCMRAMEN: the DTCM is clocked at reset
// Clock enables in Sleep mode: every implemented bit set at reset (the peripherals stay clocked
// in Sleep unless software says otherwise).
constexpr std::uint32_t all_of(std::span<const Field> fields) {
  std::uint32_t m = 0;
  for (const Field& f : fields) m |= f.mask();
  return m;
}
// CSR reset after power-on (0x0E000000): BORRSTF, PINRSTF, PORRSTF set.
constexpr std::uint32_t kCsrReset = kCsrBorrstf | kCsrPinrstf | kCsrPorrstf;
static_assert(kCsrReset == 0x0E000000);
// PLLI2SCFGR / PLLSAICFGR reset 0x24003000: N 192, Q 4, R 2 (P /2).
constexpr std::uint32_t kPlli2scfgrReset = 0x24003000;
constexpr std::uint32_t kPllsaicfgrReset = 0x24003000;

// PLL register ranges (RM0385 PLLCFGR): 2 <= PLLM <= 63, 50 <= PLLN <= 432 (PLLI2SN and PLLSAIN
// the same); the manual calls every other code a "wrong configuration", and the model's PLL does
// not lock on one.
constexpr std::uint32_t kPllmMin = 2;
constexpr std::uint32_t kPllnMin = 50;
constexpr std::uint32_t kPllnMax = 432;
// The frequencies the manual asks software to keep (PLLM and PLLN "Caution"): VCO input 1 to
// 2 MHz, VCO output 100 to 432 MHz. Outside them the chip is outside its datasheet limits, not
// stopped: parts are widely run with VCOs above the range and lock. So the model's PLL locks at
// the frequency its dividers give and says once on stderr that the setting is out of range,
// which neither hangs code that works on silicon nor lets a wrong setting pass in silence.
constexpr std::uint64_t kVcoInMinHz = 1'000'000;
constexpr std::uint64_t kVcoInMaxHz = 2'000'000;
constexpr std::uint64_t kVcoOutMinHz = 100'000'000;
constexpr std::uint64_t kVcoOutMaxHz = 432'000'000;

std::string mhz(std::uint64_t hz) {
  const std::uint64_t khz = hz / 1000;
  std::string s = std::to_string(khz / 1000);
  if (khz % 1000 != 0) {
    std::string frac = std::to_string(1000 + khz % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + " MHz";
}

std::uint64_t ahb_divider(std::uint32_t hpre) {
  // 0xxx: /1; 1000 /2, 1001 /4, 1010 /8, 1011 /16, 1100 /64, 1101 /128, 1110 /256, 1111 /512.
  static constexpr std::uint64_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 0x8) ? kDiv[hpre & 0x7] : 1;
}

// The registers of one kind (RSTR, ENR, LPENR) lie in the same order for every bus: AHB1, AHB2,
// AHB3, a reserved word, APB1, APB2. The offset of `bus`'s register from AHB1's; the other
// buses (the private peripheral bus, the flash's interfaces) have no such registers.
constexpr std::uint32_t bus_offset(chip::Bus bus) {
  switch (bus) {
    case chip::Bus::Ahb1: return 0x00;
    case chip::Bus::Ahb2: return 0x04;
    case chip::Bus::Ahb3: return 0x08;
    case chip::Bus::Apb1: return 0x10;
    case chip::Bus::Apb2: return 0x14;
    default: throw std::invalid_argument("RCC: no enable or reset register for that bus");
  }
}
static_assert(kAhb1rstr + bus_offset(chip::Bus::Apb2) == kApb2rstr &&
              kAhb1enr + bus_offset(chip::Bus::Apb1) == kApb1enr && kAhb1enr + bus_offset(chip::Bus::Ahb3) == kAhb3enr);

std::uint64_t apb_divider(std::uint32_t ppre) {
  // 0xx: /1; 100 /2, 101 /4, 110 /8, 111 /16.
  return (ppre & 0x4) ? (std::uint64_t{2} << (ppre & 0x3)) : 1;
}

}  // namespace

const Rcc::Table Rcc::kTable = {{
    {kCr, "CR", kCrReset, kCrFields, &Rcc::write_cr},
    {kPllcfgr, "PLLCFGR", kPllcfgrReset, kPllcfgrFields},
    {kCfgr, "CFGR", 0, kCfgrFields, &Rcc::write_cfgr},
    {kCir, "CIR", 0, kCirFields, &Rcc::write_cir},
    {kAhb1rstr, "AHB1RSTR", 0, kAhb1Resets, &Rcc::write_rstr<chip::Bus::Ahb1>},
    {kAhb2rstr, "AHB2RSTR", 0, kAhb2Resets, &Rcc::write_rstr<chip::Bus::Ahb2>},
    {kAhb3rstr, "AHB3RSTR", 0, kAhb3Resets, &Rcc::write_rstr<chip::Bus::Ahb3>},
    {kApb1rstr, "APB1RSTR", 0, kApb1Resets, &Rcc::write_rstr<chip::Bus::Apb1>},
    {kApb2rstr, "APB2RSTR", 0, kApb2Resets, &Rcc::write_rstr<chip::Bus::Apb2>},
    {kAhb1enr, "AHB1ENR", kAhb1enrReset, kAhb1Enables, &Rcc::write_enr<chip::Bus::Ahb1>},
    {kAhb2enr, "AHB2ENR", 0, kAhb2Enables, &Rcc::write_enr<chip::Bus::Ahb2>},
    {kAhb3enr, "AHB3ENR", 0, kAhb3Enables, &Rcc::write_enr<chip::Bus::Ahb3>},
    {kApb1enr, "APB1ENR", 0, kApb1Enables, &Rcc::write_enr<chip::Bus::Apb1>},
    {kApb2enr, "APB2ENR", 0, kApb2Enables, &Rcc::write_enr<chip::Bus::Apb2>},
    {kAhb1lpenr, "AHB1LPENR", all_of(kAhb1SleepEnables), kAhb1SleepEnables, &Rcc::write_lpenr},
    {kAhb2lpenr, "AHB2LPENR", all_of(kAhb2SleepEnables), kAhb2SleepEnables, &Rcc::write_lpenr},
    {kAhb3lpenr, "AHB3LPENR", all_of(kAhb3SleepEnables), kAhb3SleepEnables, &Rcc::write_lpenr},
    {kApb1lpenr, "APB1LPENR", all_of(kApb1SleepEnables), kApb1SleepEnables, &Rcc::write_lpenr},
    {kApb2lpenr, "APB2LPENR", all_of(kApb2SleepEnables), kApb2SleepEnables, &Rcc::write_lpenr},
    {kBdcr, "BDCR", 0, kBdcrFields, &Rcc::write_bdcr},
    {kCsr, "CSR", kCsrReset, kCsrFields, &Rcc::write_csr},
    {kSscgr, "SSCGR", 0, kSscgrFields},
    {kPlli2scfgr, "PLLI2SCFGR", kPlli2scfgrReset, kPlli2scfgrFields},
    {kPllsaicfgr, "PLLSAICFGR", kPllsaicfgrReset, kPllsaicfgrFields},
    {kDckcfgr1, "DCKCFGR1", 0, kDckcfgr1Fields, &Rcc::write_dckcfgr},
    {kDckcfgr2, "DCKCFGR2", 0, kDckcfgr2Fields, &Rcc::write_dckcfgr},
}};

Rcc::Rcc(Scheduler& scheduler, std::uint64_t hse_hz, OscillatorInputs inputs)
    : scheduler_(scheduler), hse_hz_(hse_hz), inputs_(inputs), regs_(kTable, kSize) {
  if (hse_hz == 0) throw std::invalid_argument("RCC: the HSE frequency must not be 0");
  sources_[kHsi] = {kCr, kCrHsion, kCrHsirdy, kCirHsi, {}};
  sources_[kHse] = {kCr, kCrHseon, kCrHserdy, kCirHse, {}};
  sources_[kPll] = {kCr, kCrPllon, kCrPllrdy, kCirPll, {}};
  sources_[kPlli2s] = {kCr, kCrPlli2son, kCrPlli2srdy, kCirPlli2s, {}};
  sources_[kPllsai] = {kCr, kCrPllsaion, kCrPllsairdy, kCirPllsai, {}};
  sources_[kLse] = {kBdcr, kBdcrLseon, kBdcrLserdy, kCirLse, {}};
  sources_[kLsi] = {kCsr, kCsrLsion, kCsrLsirdy, kCirLsi, {}};
  lsi_forced_.subscribe([this](bool) { update_source(kLsi); });
  for (unsigned n = 1; n <= usart_clocks_.size(); ++n)
    usart_clocks_[n - 1] = std::make_unique<Clock>(std::string(chip::kUsartNames[n - 1]) + " kernel clock");
  for (unsigned n = 1; n <= i2c_clocks_.size(); ++n)
    i2c_clocks_[n - 1] = std::make_unique<Clock>("I2C" + std::to_string(n) + " kernel clock");
  update_clock_ports();
  sleep_mode_in_.subscribe([this](bool) { sleep_mode_changed(); });
  stop_mode_in_.subscribe([this](bool stop) { stop ? enter_stop() : leave_stop(); });
}

std::uint32_t Rcc::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Rcc::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Rcc::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Rcc::reset(ResetCause cause) {
  const bool power_on = cause == ResetCause::PowerOn;
  clocks_stopped_ = false;
  for (auto& src : sources_) {
    if (&src == &sources_[kLse] && !power_on) continue;  // the backup domain keeps running
    src.ready_flag.cancel(scheduler_);
  }
  if (switch_event_) scheduler_.cancel(*switch_event_);
  switch_event_.reset();
  const bool pll_was_on = is_on(kPll);
  const std::uint32_t bdcr = regs_[kBdcr];
  const std::uint32_t flags = regs_[kCsr] & kCsrResetFlags;
  regs_.reset();  // CSR: the power-on flags
  for (const BitLines& b : bit_lines_) update_lines(b.offset);
  if (!power_on) {
    regs_[kBdcr] = bdcr;
    // RM0385 RCC_CSR: the flags are cleared only by RMVF or a power reset; each reset adds its
    // own. The chip's reset circuit drives NRST low for every internal reset (the pulse
    // generator of the reset diagram), and the pin's own detector then sees a pin reset too:
    // silicon reads SFTRSTF and PINRSTF together after SYSRESETREQ. The choice follows it.
    std::uint32_t own = kCsrPinrstf;
    if (cause == ResetCause::Software) own |= kCsrSftrstf;
    if (cause == ResetCause::IndependentWatchdog) own |= kCsrIwdgrstf;
    if (cause == ResetCause::WindowWatchdog) own |= kCsrWwdgrstf;
    // leaving Standby is a power reset: CSR keeps the reset value regs_.reset() gave it
    if (cause != ResetCause::Standby) regs_[kCsr] = flags | own;
  }
  update_irq();
  update_all();
  if (pll_was_on) pll_on_.lower();
  notify_clocks();
  update_outputs();
  backup_reset_.set((regs_[kBdcr] & kBdcrBdrst) != 0);
}

// --- register side effects ---

void Rcc::write_cr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& cr = regs_[kCr];
  // An oscillator or PLL that runs the system clock, directly or through the PLL, cannot be
  // stopped, unless SW already selects another, ready source: the switch away from it is then
  // under way, the stop is taken, and the source keeps running until the switch completes (so
  // that start-up code may stop the PLL right after selecting the HSI).
  const std::pair<SourceIndex, std::uint32_t> in_use[] = {{kHsi, kCrHsion}, {kHse, kCrHseon}, {kPll, kCrPllon}};
  for (const auto& [source, on_bit] : in_use) {
    const bool leaving = switch_event_ && !used_by_source(switch_target_, source);
    if (used_by_sysclk(source) && !leaving) cr |= on_bit;
  }
  (void)old;
  update_all();
  pll_on_.set((cr & kCrPllon) != 0);
}

bool Rcc::locked(std::uint8_t lock) const {
  const std::uint32_t cr = regs_[kCr];
  // The manual's "can be written only if/when ... is disabled" reads as a hardware lock: a write
  // while it holds keeps the old value. "Disabled" is the enable bit: the ready bit follows a few
  // cycles later, and the usual way to leave bypass (clear HSEON, then HSEBYP, one write after
  // the other) must not lose its second write.
  switch (lock) {
    // CR HSEBYP: "can be written only if the HSE oscillator is disabled".
    case kWhileHseOn: return (cr & kCrHseon) != 0;
    // PLLCFGR: "written only when the PLL is disabled" (PLLON clear). PLLM and PLLSRC also feed
    // PLLI2S and PLLSAI: they need all three off.
    case kWhilePllOn: return (cr & kCrPllon) != 0;
    case kWhileAnyPllOn: return (cr & (kCrPllon | kCrPlli2son | kCrPllsaion)) != 0;
    case kWhilePlli2sOn: return (cr & kCrPlli2son) != 0;
    case kWhilePllsaiOn: return (cr & kCrPllsaion) != 0;
    // BDCR LSEBYP: "can be written only when the external 32 kHz oscillator is disabled".
    case kWhileLseOn: return (regs_[kBdcr] & kBdcrLseon) != 0;
    default: return false;
  }
}

void Rcc::write_cfgr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  // The RM lets a new AHB or APB prescaler take effect within 1 to 16 AHB cycles of the write;
  // no flag reports it, so the model applies it with the write (the bus asks for the new HCLK
  // before the core runs on).
  const std::uint32_t prescalers = kCfgrHpre | kCfgrPpre1 | kCfgrPpre2;
  if ((old ^ regs_[kCfgr]) & prescalers) notify_clocks();
  update_switch();
  update_rtc_clock();
}

void Rcc::write_cir(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // The clear bits (LSIRDYC .. CSSC) clear their flags; they are not stored.
  const std::uint32_t clear = (value >> kCirClearShift) & 0xFF;
  regs_[kCir] &= ~clear;
  update_irq();
}

template <chip::Bus B>
void Rcc::write_rstr(std::uint32_t, std::uint32_t, std::uint32_t) {
  // A bit set resets its block (its line rises), which stays in reset until the bit is cleared.
  update_lines(kAhb1rstr + bus_offset(B));
}

void Rcc::write_bdcr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& bdcr = regs_[kBdcr];
  // The backup domain is write-protected after reset until PWR CR1 DBP is set.
  if (!backup_writable_.level()) {
    bdcr = old;
    return;
  }
  if (bdcr & kBdcrBdrst) {
    // Backup domain reset: every field of BDCR returns to 0, the LSE stops at once; the rest of
    // the domain (the RTC and its backup registers) follows the BDRST line.
    bdcr = kBdcrBdrst;
    sources_[kLse].ready_flag.cancel(scheduler_);
    update_rtc_clock();
    backup_reset_.raise();
    return;
  }
  // RTCSEL, once set, only changes through a backup domain reset.
  if (old & kBdcrRtcsel) bdcr = (bdcr & ~kBdcrRtcsel) | (old & kBdcrRtcsel);
  update_source(kLse);
  update_rtc_clock();
  backup_reset_.lower();
}

void Rcc::write_csr(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // RMVF clears the reset flags; it is not stored.
  if (value & kCsrRmvf) regs_[kCsr] &= ~kCsrResetFlags;
  update_source(kLsi);
}

void Rcc::write_dckcfgr(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  if ((old ^ value) & mask) notify_clocks();
  update_outputs();
}

template <chip::Bus B>
void Rcc::write_enr(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  // An enable bit gates its peripheral's clock: a timer stops counting while it is off.
  update_lines(kAhb1enr + bus_offset(B));
  if ((old ^ value) & mask) notify_clocks();
}

void Rcc::write_lpenr(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  if (((old ^ value) & mask) && sleep_mode_in_.level()) notify_clocks();  // (a debugger's write)
}

void Rcc::sleep_mode_changed() {
  // The clocks change only where an enabled block's Sleep-mode enable is clear: with LPENR as
  // at reset, entering and leaving Sleep tells no one.
  constexpr chip::Bus kBuses[] = {chip::Bus::Ahb1, chip::Bus::Ahb2, chip::Bus::Ahb3, chip::Bus::Apb1, chip::Bus::Apb2};
  for (const chip::Bus bus : kBuses)
    if (regs_[kAhb1enr + bus_offset(bus)] & ~regs_[kAhb1lpenr + bus_offset(bus)]) return notify_clocks();
}

// --- Stop and Standby (RM0385 5.3.1 RCC_CR, 4.3.6 "Exiting Stop mode") ---

void Rcc::enter_stop() {
  // "HSEON: Cleared by hardware to stop the HSE oscillator when entering Stop or Standby mode";
  // PLLON, PLLI2SON, PLLSAION the same. Their oscillators stop with the domain's clocks: the
  // ready bits fall at once.
  for (const SourceIndex s : {kHse, kPll, kPlli2s, kPllsai, kHsi}) sources_[s].ready_flag.cancel(scheduler_);
  if (switch_event_) scheduler_.cancel(*switch_event_);
  switch_event_.reset();
  const bool pll_was_on = is_on(kPll);
  regs_[kCr] &=
      ~(kCrHseon | kCrHserdy | kCrPllon | kCrPllrdy | kCrPlli2son | kCrPlli2srdy | kCrPllsaion | kCrPllsairdy);
  // the system clock is the HSI from here on (the one it has after the wake-up); without a
  // debugger's clock it stops too
  regs_[kCfgr] = (regs_[kCfgr] & ~(kCfgrSw | kCfgrSws)) | kCfgrSw.put(kSwHsi) | kCfgrSws.put(kSwHsi);
  clocks_stopped_ = !debug_clock_in_.level();
  if (clocks_stopped_)
    regs_[kCr] &= ~kCrHsirdy.mask();
  else
    regs_[kCr] |= kCrHsion | kCrHsirdy;
  if (pll_was_on) pll_on_.lower();
  notify_clocks();
  update_outputs();
}

void Rcc::leave_stop() {
  // "HSION: Set by hardware to force the HSI oscillator ON when leaving the Stop or Standby mode"
  if (!clocks_stopped_ && (regs_[kCr] & kCrHsirdy)) return;  // (a debugger kept it running)
  clocks_stopped_ = false;
  sources_[kHsi].ready_flag.cancel(scheduler_);
  regs_[kCr] |= kCrHsion;
  set_ready(kHsi, true);
}

// --- oscillators and PLLs ---

bool Rcc::is_on(SourceIndex s) const { return (regs_[sources_[s].reg] & sources_[s].on) != 0; }
bool Rcc::is_ready(SourceIndex s) const { return (regs_[sources_[s].reg] & sources_[s].ready) != 0; }

bool Rcc::used_by_sysclk(SourceIndex s) const { return used_by_source(kCfgrSws.get(regs_[kCfgr]), s); }

// Whether the system clock source with SW/SWS code `sw` runs from oscillator or PLL `s`.
bool Rcc::used_by_source(std::uint32_t sw, SourceIndex s) const {
  const bool pll_from_hse = (regs_[kPllcfgr] & kPllcfgrPllsrc) != 0;
  switch (s) {
    case kHsi: return sw == kSwHsi || (sw == kSwPll && !pll_from_hse);
    case kHse: return sw == kSwHse || (sw == kSwPll && pll_from_hse);
    case kPll: return sw == kSwPll;
    default: return false;
  }
}

// A crystal oscillates only with its amplifier running; in bypass mode the pin expects a clock.
// With the wrong mode for what the board has there is no clock, and the ready bit never rises
// (an external clock through the running amplifier does come through: boards that feed OSC_IN
// from another chip's clock output run that way).
static bool clock_arrives(OscillatorInput input, bool bypass) { return !(bypass && input == OscillatorInput::Crystal); }

bool Rcc::can_become_ready(SourceIndex s) const {
  const std::uint32_t cfg = regs_[kPllcfgr];
  const std::uint32_t m = cfg & kPllcfgrPllm;
  // A divider outside the ranges the RM allows gives no usable VCO: the PLL does not lock.
  const auto pll_ok = [m](std::uint32_t n) { return m >= kPllmMin && n >= kPllnMin && n <= kPllnMax; };
  switch (s) {
    case kHse: return !faults.no_hse && clock_arrives(inputs_.hse, (regs_[kCr] & kCrHsebyp) != 0);
    case kLse: return inputs_.lse_hz != 0 && clock_arrives(inputs_.lse, (regs_[kBdcr] & kBdcrLsebyp) != 0);
    case kPll: return !faults.pll_no_lock && pll_ok(kPllcfgrPlln.get(cfg));
    case kPlli2s: return pll_ok(bits("N", 14, 6).get(regs_[kPlli2scfgr]));
    case kPllsai: return pll_ok(bits("N", 14, 6).get(regs_[kPllsaicfgr]));
    default: return true;
  }
}

void Rcc::check_pll_ranges(SourceIndex s) {
  const std::uint64_t in = pll_input_hz();
  const std::uint32_t m = regs_[kPllcfgr] & kPllcfgrPllm;
  if (in == 0 || m < kPllmMin) return;
  const std::uint32_t cfg = s == kPll ? regs_[kPllcfgr] : s == kPlli2s ? regs_[kPlli2scfgr] : regs_[kPllsaicfgr];
  const std::uint32_t n = kPllcfgrPlln.get(cfg);
  if (n < kPllnMin || n > kPllnMax) return;  // a wrong configuration: it does not lock at all
  const std::string pll = s == kPll ? "PLL" : s == kPlli2s ? "PLLI2S" : "PLLSAI";
  const std::uint64_t vco_in = in / m;
  const std::uint64_t vco_out = in * n / m;
  if (vco_in < kVcoInMinHz || vco_in > kVcoInMaxHz)
    notice_once(pll + " VCO input", pll + ": VCO input " + mhz(vco_in) + " (PLLM " + std::to_string(m) +
                                        ") is outside the 1 to 2 MHz the manual allows; the model locks all the same");
  if (vco_out < kVcoOutMinHz || vco_out > kVcoOutMaxHz)
    notice_once(pll + " VCO output",
                pll + ": VCO output " + mhz(vco_out) + " (N " + std::to_string(n) +
                    ") is outside the 100 to 432 MHz the manual allows; the model locks all the same");
}

Time Rcc::start_time(SourceIndex s) const {
  switch (s) {
    case kHsi: return kHsiStartup;
    case kHse: return (regs_[kCr] & kCrHsebyp) ? cycles_to_time(kBypassReadyCycles, hse_hz_) : kHseStartup;
    case kLse:
      return (regs_[kBdcr] & kBdcrLsebyp) && inputs_.lse_hz != 0 ? cycles_to_time(kBypassReadyCycles, inputs_.lse_hz)
                                                                 : kLseStartup;
    case kLsi: return kLsiStartup;
    default: return kPllLock;
  }
}

Time Rcc::stop_time(SourceIndex s) const {
  switch (s) {
    case kHsi: return cycles_to_time(kStopCycles, kHsiHz);
    case kHse: return cycles_to_time(kStopCycles, hse_hz_);
    case kLse: return cycles_to_time(kStopCycles, inputs_.lse_hz != 0 ? inputs_.lse_hz : kLseHz);
    case kLsi: return cycles_to_time(kStopCycles, kLsiHz);
    default: {
      const std::uint64_t in = pll_input_hz();
      return cycles_to_time(kStopCycles, in != 0 ? in : kHsiHz);
    }
  }
}

void Rcc::update_source(SourceIndex s) {
  Source& src = sources_[s];
  bool want = is_on(s) || (s == kLsi && lsi_forced_.level());
  if (clocks_stopped_ && s != kLse && s != kLsi) want = false;  // Stop, Standby: the 1.2 V domain's stand still
  // A PLL runs (and locks) only while its input oscillator is ready.
  if (s == kPll || s == kPlli2s || s == kPllsai) want = want && pll_input_hz() != 0;
  if (!src.ready_flag.must_change(scheduler_, want, is_ready(s))) return;
  if (!want && used_by_sysclk(s)) return;  // stopped while the switch away is still under way
  if (want && (s == kPll || s == kPlli2s || s == kPllsai)) check_pll_ranges(s);
  if (want && s == kHse && !clock_arrives(inputs_.hse, (regs_[kCr] & kCrHsebyp) != 0))
    notice_once("HSE bypass",
                "CR.HSEBYP: the HSE is in bypass mode but the board has a crystal on OSC_IN: no clock, HSERDY stays 0");
  if (want && s == kLse && !clock_arrives(inputs_.lse, (regs_[kBdcr] & kBdcrLsebyp) != 0))
    notice_once(
        "LSE bypass",
        "BDCR.LSEBYP: the LSE is in bypass mode but the board has a crystal on OSC32_IN: no clock, LSERDY stays 0");
  src.ready_flag.change(
      scheduler_, want, want ? start_time(s) : stop_time(s), [this, s] { return can_become_ready(s); },
      [this, s](bool rise) { set_ready(s, rise); });
}

void Rcc::set_ready(SourceIndex s, bool ready) {
  const Source& src = sources_[s];
  std::uint32_t& reg = regs_[src.reg];
  if (ready) {
    reg |= src.ready;
    // The ready interrupt flag is set only while its interrupt is enabled (RM0385 CIR).
    if (regs_[kCir] & bit(src.cir_flag + kCirIeShift)) regs_[kCir] |= bit(src.cir_flag);
  } else {
    reg &= ~src.ready;
  }
  update_irq();
  update_all();
  // The U(S)ARTs' kernel clocks may be the HSI or the LSE themselves (DCKCFGR2).
  if (s == kHsi || s == kLse) notify_clocks();
  update_outputs();
}

void Rcc::update_outputs() {
  ck48_clock_.set(ck48_hz());
  lsi_clock_.set(lsi_hz());
  update_rtc_clock();
  update_block_clocks();  // the RNG's behind its enable bit
}

void Rcc::update_all() {
  for (int s = 0; s < kSourceCount; ++s) update_source(static_cast<SourceIndex>(s));
  update_switch();
}

// --- system clock switch ---

bool Rcc::switch_target_ready(std::uint32_t sw) const {
  switch (sw) {
    case kSwHsi: return is_ready(kHsi);
    case kSwHse: return is_ready(kHse);
    case kSwPll: return is_ready(kPll);
    default: return false;  // 11: not allowed
  }
}

void Rcc::update_switch() {
  const std::uint32_t cfgr = regs_[kCfgr];
  const std::uint32_t sw = cfgr & kCfgrSw;
  const std::uint32_t sws = kCfgrSws.get(cfgr);
  if (switch_event_ && switch_target_ == sw) return;
  if (switch_event_) {
    scheduler_.cancel(*switch_event_);
    switch_event_.reset();
  }
  // A switch happens only to a ready source; one requested before its source is ready happens
  // when it becomes ready (RM0385 5.2.6).
  if (sw == sws || !switch_target_ready(sw)) return;
  switch_target_ = sw;
  const Time delay = cycles_to_time(kSwitchCycles, source_hz(sws)) + cycles_to_time(kSwitchCycles, source_hz(sw));
  switch_event_ = scheduler_.after(delay, [this] {
    switch_event_.reset();
    const std::uint32_t target = switch_target_;
    if ((regs_[kCfgr] & kCfgrSw) != target || !switch_target_ready(target)) return;
    if (target == kSwPll && faults.switch_stuck) return;
    regs_[kCfgr] = (regs_[kCfgr] & ~kCfgrSws) | kCfgrSws.put(target);
    notify_clocks();
    update_all();  // a source stopped during the switch may stop now
  });
}

void Rcc::update_irq() {
  const std::uint32_t cir = regs_[kCir];
  const bool level = (cir & (cir >> kCirIeShift) & 0x7F) != 0;
  if (level == irq_.level()) return;
  irq_.set(level);
  if (level) scheduler_.request_attention();
}

void Rcc::notify_clocks() {
  scheduler_.request_attention();
  update_clock_ports();
}

void Rcc::update_clock_ports() {
  // SWS first, then HCLK before SYSCLK: what follows SYSCLK (PWR's limits) reads both of the
  // others when it changes.
  sysclk_from_pll_.set(sysclk_source() == SysclkSource::Pll);
  hclk_.set(hclk_hz());
  sysclk_.set(sysclk_hz());
  pclk1_.set(pclk1_hz());
  pclk2_.set(pclk2_hz());
  timer_clocks_[0].set(timer_clock_hz(chip::Bus::Apb1));
  timer_clocks_[1].set(timer_clock_hz(chip::Bus::Apb2));
  for (unsigned n = 1; n <= usart_clocks_.size(); ++n) usart_clocks_[n - 1]->set(usart_kernel_hz(n));
  for (unsigned n = 1; n <= i2c_clocks_.size(); ++n) i2c_clocks_[n - 1]->set(i2c_kernel_hz(n));
  update_block_clocks();
}

void Rcc::update_block_clocks() {
  for (const BlockClock& b : block_clocks_) b.clock->set(enabled(b.bus, b.enable) ? b.source->hz() : 0);
}

void Rcc::update_lines(std::uint32_t offset) {
  for (const BitLines& b : bit_lines_) {
    if (b.offset != offset) continue;
    for (unsigned n = 0; n < b.lines.size(); ++n)
      if (b.lines[n]) b.lines[n]->set((regs_[offset] & bit(n)) != 0);
  }
}

// --- clock tree ---

Rcc::SysclkSource Rcc::sysclk_source() const {
  switch (kCfgrSws.get(regs_[kCfgr])) {
    case kSwHse: return SysclkSource::Hse;
    case kSwPll: return SysclkSource::Pll;
    default: return SysclkSource::Hsi;
  }
}

std::uint64_t Rcc::pll_input_hz() const {
  if (regs_[kPllcfgr] & kPllcfgrPllsrc) return is_ready(kHse) ? hse_hz_ : 0;
  return is_ready(kHsi) ? kHsiHz : 0;
}

std::uint64_t Rcc::pll_p_hz() const {
  const std::uint32_t cfg = regs_[kPllcfgr];
  const std::uint64_t m = cfg & kPllcfgrPllm;
  const std::uint64_t n = kPllcfgrPlln.get(cfg);
  const std::uint64_t p = 2 * (kPllcfgrPllp.get(cfg) + 1);  // 00 /2, 01 /4, 10 /6, 11 /8
  const std::uint64_t source = (cfg & kPllcfgrPllsrc) ? hse_hz_ : kHsiHz;
  if (m == 0) return 0;
  return source * n / (m * p);
}

std::uint64_t Rcc::pll_q_hz() const {
  const std::uint32_t cfg = regs_[kPllcfgr];
  const std::uint64_t m = cfg & kPllcfgrPllm;
  const std::uint64_t n = kPllcfgrPlln.get(cfg);
  const std::uint64_t q = kPllcfgrPllq.get(cfg);
  const std::uint64_t source = (cfg & kPllcfgrPllsrc) ? hse_hz_ : kHsiHz;
  if (m == 0 || q < 2) return 0;  // PLLQ 0 and 1 are wrong settings
  return source * n / (m * q);
}

std::uint64_t Rcc::ck48_hz() const {
  if (!(regs_[kDckcfgr2] & kDckcfgr2Ck48msel)) return is_ready(kPll) ? pll_q_hz() : 0;
  if (!is_ready(kPllsai)) return 0;
  const std::uint32_t cfg = regs_[kPllsaicfgr];
  const std::uint64_t m = regs_[kPllcfgr] & kPllcfgrPllm;  // shared with the main PLL
  const std::uint64_t n = kPllsaicfgrPllsain.get(cfg);
  const std::uint64_t p = 2 * (kPllsaicfgrPllsaip.get(cfg) + 1);  // 00 /2, 01 /4, 10 /6, 11 /8
  return m == 0 ? 0 : pll_input_hz() * n / (m * p);
}

std::uint64_t Rcc::lsi_hz() const { return is_ready(kLsi) ? kLsiHz : 0; }

std::uint64_t Rcc::source_hz(std::uint32_t code) const {
  switch (code) {
    case kSwHsi: return kHsiHz;
    case kSwHse: return hse_hz_;
    case kSwPll: return pll_p_hz();
    default: return 0;
  }
}

std::uint64_t Rcc::sysclk_hz() const { return clocks_stopped_ ? 0 : source_hz(kCfgrSws.get(regs_[kCfgr])); }

std::uint64_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider(kCfgrHpre.get(regs_[kCfgr])); }

std::uint64_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider(kCfgrPpre1.get(regs_[kCfgr])); }

std::uint64_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider(kCfgrPpre2.get(regs_[kCfgr])); }

std::uint64_t Rcc::usart_kernel_hz(unsigned n) const {
  if (n < 1 || n > 8) throw std::out_of_range("RCC: no U(S)ART" + std::to_string(n) + " (1..8)");
  // In Stop the kernel clocks stop with the domain's, the LSE's too: this part's U(S)ARTs do not
  // run in Stop (their UESM bit is reserved)
  if (clocks_stopped_) return 0;
  const std::uint32_t sel = (regs_[kDckcfgr2] >> (2 * (n - 1))) & 0x3;
  switch (sel) {
    case 0: return (n == 1 || n == 6) ? pclk2_hz() : pclk1_hz();  // USART1 and USART6 sit on APB2
    case 1: return sysclk_hz();
    case 2: return is_ready(kHsi) ? kHsiHz : 0;
    default: return is_ready(kLse) ? inputs_.lse_hz : 0;
  }
}

std::uint64_t Rcc::i2c_kernel_hz(unsigned n) const {
  if (n < 1 || n > 4) throw std::out_of_range("RCC: no I2C" + std::to_string(n) + " (1..4)");
  const std::uint32_t sel = (regs_[kDckcfgr2] >> (16 + 2 * (n - 1))) & 0x3;
  switch (sel) {
    case 0: return pclk1_hz();  // all four sit on APB1
    case 1: return sysclk_hz();
    case 2: return is_ready(kHsi) ? kHsiHz : 0;
    default: return 0;
  }
}

std::uint64_t Rcc::timer_clock_hz(chip::Bus bus) const {
  if (bus != chip::Bus::Apb1 && bus != chip::Bus::Apb2)
    throw std::invalid_argument("RCC: timers sit on APB1 and APB2 only");
  const std::uint32_t cfgr = regs_[kCfgr];
  const std::uint64_t divider = apb_divider(bus == chip::Bus::Apb1 ? kCfgrPpre1.get(cfgr) : kCfgrPpre2.get(cfgr));
  const std::uint64_t pclk = hclk_hz() / divider;
  // RM0385 5.3.25, DCKCFGR1 TIMPRE.
  if (regs_[kDckcfgr1] & kDckcfgr1Timpre) return divider <= 4 ? hclk_hz() : 4 * pclk;
  return divider == 1 ? pclk : 2 * pclk;
}

// --- gates ---

bool Rcc::enabled(chip::Bus bus, unsigned b) const {
  if (b > 31) throw std::out_of_range("RCC: enable bit " + std::to_string(b) + " beyond 31");
  const std::uint32_t on = regs_[kAhb1enr + bus_offset(bus)];
  return (on & bit(b)) != 0 && (!sleep_mode_in_.level() || (regs_[kAhb1lpenr + bus_offset(bus)] & bit(b)) != 0);
}

bool Rcc::held_in_reset(chip::Bus bus, unsigned b) const {
  if (b > 31) throw std::out_of_range("RCC: reset bit " + std::to_string(b) + " beyond 31");
  return (regs_[kAhb1rstr + bus_offset(bus)] & bit(b)) != 0;
}

bool Rcc::hsi_ready() const { return is_ready(kHsi); }
bool Rcc::hse_ready() const { return is_ready(kHse); }
bool Rcc::pll_ready() const { return is_ready(kPll); }
bool Rcc::pll_enabled() const { return is_on(kPll); }

void Rcc::update_rtc_clock() {
  const std::uint32_t bdcr = regs_[kBdcr];
  std::uint64_t hz = 0;
  if (bdcr & kBdcrRtcen) {
    switch (kBdcrRtcsel.get(bdcr)) {
      case 1: hz = is_ready(kLse) ? inputs_.lse_hz : 0; break;
      case 2: hz = is_ready(kLsi) ? kLsiHz : 0; break;
      case 3: {
        // HSE / RTCPRE: "the RTC clock must be 1 MHz" at most; 0 and 1 give no clock.
        const std::uint32_t pre = kCfgrRtcpre.get(regs_[kCfgr]);
        hz = is_ready(kHse) && pre >= 2 ? hse_hz_ / pre : 0;
        if (hz > 1'000'000)
          notice_once("RTCPRE", "RTCCLK from HSE / RTCPRE is " + std::to_string(hz) +
                                    " Hz, above the 1 MHz the manual allows; the model runs on");
        break;
      }
      default: break;
    }
  }
  rtc_clock_.set(hz);
}

std::uint32_t Rcc::backup_domain() const { return regs_[kBdcr]; }

void Rcc::restore_backup_domain(std::uint32_t bdcr) {
  const std::uint32_t keep = kBdcrLseon | kBdcrLserdy | kBdcrLsebyp | kBdcrLsedrv | kBdcrRtcsel | kBdcrRtcen;
  sources_[kLse].ready_flag.cancel(scheduler_);
  // An LSE that was ready stays ready only while it is still on.
  if (!(bdcr & kBdcrLseon)) bdcr &= ~kBdcrLserdy;
  regs_[kBdcr] = bdcr & keep;
  update_source(kLse);
  update_rtc_clock();
  backup_reset_.lower();
  notify_clocks();
}

// --- ports ---

Clock& Rcc::timer_clock(chip::Bus apb) {
  if (apb != chip::Bus::Apb1 && apb != chip::Bus::Apb2)
    throw std::invalid_argument("RCC: timers sit on APB1 and APB2 only");
  return timer_clocks_[apb == chip::Bus::Apb1 ? 0 : 1];
}

Clock& Rcc::usart_kernel_clock(unsigned n) {
  if (n < 1 || n > usart_clocks_.size()) throw std::out_of_range("RCC: no U(S)ART" + std::to_string(n) + " (1..8)");
  return *usart_clocks_[n - 1];
}

Clock& Rcc::i2c_kernel_clock(unsigned n) {
  if (n < 1 || n > i2c_clocks_.size()) throw std::out_of_range("RCC: no I2C" + std::to_string(n) + " (1..4)");
  return *i2c_clocks_[n - 1];
}

Clock& Rcc::block_clock(const chip::BlockInfo& block) {
  if (block.enable < 0 || !chip::has_rcc_bits(block.bus))
    throw std::invalid_argument("RCC: " + std::string(block.name) + " has no enable bit");
  // RM0385 clock tree: the U(S)ARTs and the I2Cs count their kernel clock (DCKCFGR2), the timers
  // TIMxCLK of their APB (DCKCFGR1 TIMPRE), the RNG the 48 MHz clock, every other block its bus
  // clock.
  Clock* source = block.bus == chip::Bus::Apb1 ? &pclk1_ : block.bus == chip::Bus::Apb2 ? &pclk2_ : &hclk_;
  for (unsigned n = 1; n <= chip::kUsartNames.size(); ++n)
    if (block.name == chip::kUsartNames[n - 1]) source = usart_clocks_[n - 1].get();
  for (unsigned n = 1; n <= i2c_clocks_.size(); ++n)
    if (block.name == "I2C" + std::to_string(n)) source = i2c_clocks_[n - 1].get();
  if (block.name.starts_with("TIM")) source = &timer_clock(block.bus);
  if (block.name == "RNG") source = &ck48_clock_;
  return gated_clock(block.bus, static_cast<unsigned>(block.enable), *source);
}

Clock& Rcc::gated_clock(chip::Bus bus, unsigned bit, Clock& source) {
  const bool on = enabled(bus, bit);  // checks the bus and the bit
  for (const BlockClock& b : block_clocks_)
    if (b.bus == bus && b.enable == bit && b.source == &source) return *b.clock;
  auto clock =
      std::make_unique<Clock>(source.name() + " behind " + std::string(regs_.name_at(kAhb1enr + bus_offset(bus))) +
                                  "[" + std::to_string(bit) + "]",
                              on ? source.hz() : 0);
  Clock& out = *clock;
  block_clocks_.push_back({bus, bit, &source, std::move(clock)});
  return out;
}

Line& Rcc::enable_line(chip::Bus bus, unsigned b) {
  if (b > 31) throw std::out_of_range("RCC: enable bit " + std::to_string(b) + " beyond 31");
  return bit_line(kAhb1enr + bus_offset(bus), b);
}

Line& Rcc::reset_line(chip::Bus bus, unsigned b) {
  if (b > 31) throw std::out_of_range("RCC: reset bit " + std::to_string(b) + " beyond 31");
  return bit_line(kAhb1rstr + bus_offset(bus), b);
}

Line& Rcc::bit_line(std::uint32_t offset, unsigned b) {
  auto it = std::find_if(bit_lines_.begin(), bit_lines_.end(), [&](const BitLines& l) { return l.offset == offset; });
  if (it == bit_lines_.end()) it = bit_lines_.insert(bit_lines_.end(), BitLines{offset, {}});
  auto& line = it->lines[b];
  if (!line)
    line = std::make_unique<Line>("RCC " + std::string(regs_.name_at(offset)) + "[" + std::to_string(b) + "]",
                                  (regs_[offset] & bit(b)) != 0);
  return *line;
}

}  // namespace sim::periph
