#include "periph/pwr.h"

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

constexpr std::uint32_t kVosScale3 = 0x1;
constexpr std::uint32_t kVosScale2 = 0x2;
constexpr std::uint32_t kVosScale1 = 0x3;

constexpr std::uint32_t kCr1Reset = kCr1Vos.put(kVosScale1);

}  // namespace

const Pwr::Table Pwr::kTable = {{
    {kCr1, "CR1", kCr1Reset, kCr1Fields, &Pwr::write_cr1},
    {kCsr1, "CSR1", 0, kCsr1Fields},
    {kCr2, "CR2", 0, kCr2Fields, &Pwr::write_cr2},
    {kCsr2, "CSR2", 0, kCsr2Fields},
}};

Pwr::Pwr(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kSize) {
  flags_[kVosRdy] = {kCsr1Vosrdy, {}, false};
  flags_[kOdRdy] = {kCsr1Odrdy, {}, false};
  flags_[kOdSwRdy] = {kCsr1Odswrdy, {}, false};
}

std::uint32_t Pwr::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Pwr::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Pwr::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Pwr::reset() {
  for (auto& flag : flags_) {
    if (flag.event) scheduler_.cancel(*flag.event);
    flag.event.reset();
  }
  regs_.reset();
  update();
}

bool Pwr::locked(std::uint8_t lock) const {
  switch (lock) {
    // RM0385 4.4.1, VOS: "can be modified only when the PLL is OFF".
    case kWhilePllOn: return pll_on_;
    // RM0385 4.4.1, ODEN and ODSWEN: "To set or reset the ODEN bit, the HSI or HSE must be
    // selected as system clock" (the same for ODSWEN). The RM states a rule of use; the model
    // drops such a write, so that firmware breaking the rule shows it instead of passing.
    case kWhileSysclkFromPll: return sysclk_from_pll_ && sysclk_from_pll_();
    default: return false;
  }
}

void Pwr::write_cr1(std::uint32_t, std::uint32_t value, std::uint32_t) {
  std::uint32_t& cr1 = regs_[kCr1];
  // ODSWEN "is cleared automatically by hardware ... when the ODEN bit is reset".
  if (!(cr1 & kCr1Oden)) cr1 &= ~kCr1Odswen;
  if (value & kCr1Csbf) regs_[kCsr1] &= ~kCsr1Sbf;
  update();
}

void Pwr::write_cr2(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // CWUPFx clears wake-up flag WUPFx in CSR2.
  regs_[kCsr2] &= ~(value & kCr2Cwupf);
}

void Pwr::set_pll_enabled(bool on) {
  if (on == pll_on_) return;
  pll_on_ = on;
  update();
}

void Pwr::follow(Rcc& rcc) {
  rcc.add_pll_listener([this](bool on) { set_pll_enabled(on); });
  rcc.set_backup_domain_access([this] { return (regs_[kCr1] & kCr1Dbp) != 0; });
  set_sysclk_from_pll([&rcc] { return rcc.sysclk_source() == Rcc::SysclkSource::Pll; });
  set_pll_enabled(rcc.pll_enabled());
}

void Pwr::set_sysclk_from_pll(std::function<bool()> from_pll) { sysclk_from_pll_ = std::move(from_pll); }

unsigned Pwr::voltage_scale() const {
  if (!pll_on_) return 3;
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
    case kVosRdy: return pll_on_;
    // Over-drive exists in scales 1 and 2 (datasheet). RM0385 4.1.4 has software turn the PLL on
    // first and suggests enabling over-drive during the PLL's lock phase, but no text makes
    // ODRDY wait for the PLL; firmware that sets ODEN and waits for ODRDY before PLLON is
    // reported to run at 216 MHz on silicon. So ODRDY follows ODEN at the programmed scale 1 or
    // 2, PLL or not.
    case kOdRdy: return (cr1 & kCr1Oden) && (vos == kVosScale1 || vos == kVosScale2);
    // The switch to over-drive needs ODRDY (the RM: set ODSWEN only once ODRDY is set).
    case kOdSwRdy: return (cr1 & kCr1Odswen) && (csr1 & kCsr1Odrdy);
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
    default: return kOverDriveSwitch;
  }
}

Time Pwr::fall_delay(FlagIndex f) const { return f == kVosRdy ? kVoltageScaleOff : kOverDriveOff; }

void Pwr::update() {
  for (int f = 0; f < kFlagCount; ++f) update_flag(static_cast<FlagIndex>(f));
}

void Pwr::update_flag(FlagIndex f) {
  Flag& flag = flags_[f];
  const bool want = condition(f);
  if (flag.event) {
    if (flag.rises == want) return;
    scheduler_.cancel(*flag.event);
    flag.event.reset();
  }
  const bool is_set = (regs_[kCsr1] & flag.bit) != 0;
  if (want == is_set) return;
  flag.rises = want;
  flag.event = scheduler_.after(want ? rise_delay(f) : fall_delay(f), [this, f] {
    Flag& fl = flags_[f];
    fl.event.reset();
    if (fl.rises && !allowed(f)) return;  // stuck: the flag never rises
    if (fl.rises)
      regs_[kCsr1] |= fl.bit;
    else
      regs_[kCsr1] &= ~fl.bit;
    update();  // ODSWRDY follows ODRDY
  });
}

}  // namespace sim::periph
