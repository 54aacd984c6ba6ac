#include "periph/wwdg.h"

#include <string>

namespace sim::periph {

using namespace wwdg;

const Wwdg::Table Wwdg::kTable = {{
    {kCr, "CR", 0x7F, kCrFields, &Wwdg::write_cr},
    {kCfr, "CFR", 0x7F, kCfrFields, &Wwdg::write_cfr},
    {kSr, "SR", 0, kSrFields, &Wwdg::write_sr},
}};

Wwdg::Wwdg(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kSize) {
  cycles_.start(scheduler_.now(), 0, 1);
  pclk_.subscribe([this](std::uint64_t hz) {
    cycles_.retime(scheduler_.now(), hz, 1);
    schedule();
  });
}

std::uint32_t Wwdg::read(std::uint32_t offset) {
  if (offset == kCr) regs_[kCr] = (regs_[kCr] & kCrWdga) | counter();
  return regs_.read(*this, offset);
}

void Wwdg::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Wwdg::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Wwdg::reset() {
  if (event_) scheduler_.cancel(*event_);
  event_.reset();
  regs_.reset();
  cycles_.start(scheduler_.now(), pclk_.hz(), 1);
  divider_ = kPclkDivider;
  load(0x7F);
  irq_.lower();
  reset_request_.lower();
}

std::uint64_t Wwdg::periods_gone() const {
  const std::uint64_t c = cycles_.count(scheduler_.now());
  return gone_ + c / divider_ - ref_ / divider_;
}

// The 7-bit counter wraps from 0x00 to 0x7F while it runs without WDGA.
std::uint32_t Wwdg::counter() const { return static_cast<std::uint32_t>((loaded_ - periods_gone()) & kCrT.mask()); }

void Wwdg::load(std::uint32_t t) {
  loaded_ = t & kCrT;
  ref_ = cycles_.count(scheduler_.now());
  gone_ = 0;
  schedule();
}

// RM0385 WWDG: "If the software reloads the counter while the counter is greater than the value
// stored in the window register, then a reset is generated", and a write with WDGA set and T6
// clear resets at once. The window is checked against the counter before the write, while the
// watchdog is already active (the write that first sets WDGA is no refresh). WDGA stays once set.
void Wwdg::write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  std::uint32_t& cr = regs_[kCr];
  if (!(mask & 0xFF)) {
    cr = (old & kCrWdga) | counter();
    return;
  }
  const std::uint32_t before = counter();
  const std::uint32_t window = regs_[kCfr] & kCfrW;
  cr |= old & kCrWdga;
  load(value & kCrT);
  if (old & kCrWdga) {
    if (before > window) {
      reset_chip("refreshed at " + hex(before) + ", above the window " + hex(window));
      return;
    }
  }
  if ((cr & kCrWdga) && !(value & kT6)) reset_chip("written with T6 clear");
}

void Wwdg::write_cfr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& cfr = regs_[kCfr];
  cfr |= old & kCfrEwi;  // EWI: cleared only by a reset
  const std::uint64_t divider = kPclkDivider << kCfrWdgtb.get(cfr);
  if (divider != divider_) {
    gone_ = periods_gone();
    ref_ = cycles_.count(scheduler_.now());
    divider_ = divider;
    schedule();
  }
  update_irq();
}

void Wwdg::write_sr(std::uint32_t, std::uint32_t, std::uint32_t) { update_irq(); }

void Wwdg::activate() {
  regs_[kCr] |= kCrWdga;
  schedule();
}

// The next period at which the count reaches 0x40 (EWIF) or falls to 0x3F (the reset, with
// WDGA); each is at most 128 periods away, as the counter wraps.
void Wwdg::schedule() {
  if (event_) scheduler_.cancel(*event_);
  event_.reset();
  const std::uint32_t now = counter();
  const auto periods_to = [now](std::uint32_t value) -> std::uint64_t {
    const std::uint32_t d = (now - value) & kCrT.mask();
    return d == 0 ? 128 : d;
  };
  const std::uint64_t d = std::min(periods_to(kEarlyWakeup), periods_to(kEarlyWakeup - 1));
  const std::uint64_t target = periods_gone() + d;  // periods since the reference
  const std::uint64_t cycle = (ref_ / divider_ + target - gone_) * divider_;
  if (const auto t = cycles_.time_of(cycle))
    event_ = scheduler_.at(*t, [this] {
      event_.reset();
      count_reached();
    });
}

void Wwdg::count_reached() {
  const std::uint32_t now = counter();
  if (now == kEarlyWakeup) {
    // RM0385 WWDG_SR: EWIF "is also set if the interrupt is not enabled".
    regs_[kSr] |= kSrEwif;
    update_irq();
  }
  if (now == kEarlyWakeup - 1 && (regs_[kCr] & kCrWdga)) {
    reset_chip("counted past 0x40 (T6 fell)");
    return;
  }
  schedule();
}

void Wwdg::reset_chip(const std::string& why) {
  notify("WWDG " + why + ": the watchdog resets the chip");
  reset_request_.raise();
}

void Wwdg::update_irq() { irq_.set((regs_[kSr] & kSrEwif) && (regs_[kCfr] & kCfrEwi)); }

}  // namespace sim::periph
