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

constexpr std::uint32_t kVosScale1 = 0x3;

// CR1 reset 0x0000C000: VOS scale 1. Writable: LPDS, PDDS, PVDE, PLS, DBP, FPDS, LPUDS, MRUDS,
// ADCDC1, VOS, ODEN, ODSWEN, UDEN (CSBF is a command bit that reads 0).
constexpr std::uint32_t kCr1Reset = 0x0000C000;
constexpr std::uint32_t kCr1Writable = 0x000FEFF3;
// CSR1: EIWUP and BRE are read/write, UDRDY write-1-to-clear, the rest read-only. Reset 0.
constexpr std::uint32_t kCsr1Writable = field_mask(9, 8);
// CR2: WUPP1..6 (13:8) read/write; CWUPF1..6 (5:0) are write-only commands.
constexpr std::uint32_t kCr2Writable = field_mask(13, 8);
// CSR2: EWUP1..6 (13:8) read/write; WUPF1..6 (5:0) read-only.
constexpr std::uint32_t kCsr2Writable = field_mask(13, 8);

}  // namespace

const Pwr::Table Pwr::kTable = {{
    {kCr1, "CR1", kCr1Reset, kCr1Writable, Write::Plain, &Pwr::write_cr1},
    {kCsr1, "CSR1", 0, kCsr1Writable, Write::Plain, &Pwr::write_csr1},
    {kCr2, "CR2", 0, kCr2Writable, Write::Plain, &Pwr::write_cr2},
    {kCsr2, "CSR2", 0, kCsr2Writable, Write::Plain},
}};

Pwr::Pwr(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kPwrSize) {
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

void Pwr::write_cr1(std::uint32_t old, std::uint32_t value, std::uint32_t) {
  std::uint32_t& cr1 = regs_[kCr1];
  // VOS can be modified only while the PLL is off; ODEN and ODSWEN only while HSI or HSE is
  // the system clock.
  if (pll_on_) cr1 = (cr1 & ~kCr1Vos) | (old & kCr1Vos);
  const std::uint32_t od = kCr1Oden | kCr1Odswen;
  if (sysclk_from_pll_ && sysclk_from_pll_()) cr1 = (cr1 & ~od) | (old & od);
  // Clearing ODEN also clears ODSWEN.
  if (!(cr1 & kCr1Oden)) cr1 &= ~kCr1Odswen;
  if (value & kCr1Csbf) regs_[kCsr1] &= ~kCsr1Sbf;
  update();
}

void Pwr::write_csr1(std::uint32_t, std::uint32_t value, std::uint32_t) {
  regs_[kCsr1] &= ~(value & kCsr1Udrdy);
}

void Pwr::write_cr2(std::uint32_t, std::uint32_t value, std::uint32_t) {
  // CWUPFx clears wake-up flag WUPFx in CSR2.
  regs_[kCsr2] &= ~(value & field_mask(5, 0));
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
  switch ((regs_[kCr1] & kCr1Vos) >> kCr1VosShift) {
    case 0x3: return 1;
    case 0x2: return 2;
    default: return 3;  // 01 scale 3; 00 is reserved and selects scale 3
  }
}

bool Pwr::overdrive_ready() const { return (regs_[kCsr1] & kCsr1Odrdy) != 0; }
bool Pwr::overdrive_active() const { return (regs_[kCsr1] & kCsr1Odswrdy) != 0; }

bool Pwr::condition(FlagIndex f) const {
  const std::uint32_t cr1 = regs_[kCr1];
  const std::uint32_t csr1 = regs_[kCsr1];
  switch (f) {
    case kVosRdy: return pll_on_;
    // Over-drive exists only in scale 1, which is in force only while the PLL runs.
    case kOdRdy: return (cr1 & kCr1Oden) && pll_on_ && ((cr1 & kCr1Vos) >> kCr1VosShift) == kVosScale1;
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
