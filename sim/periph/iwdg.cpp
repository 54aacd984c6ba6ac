#include "periph/iwdg.h"

#include <string>

namespace sim::periph {

using namespace iwdg;

const Iwdg::Table Iwdg::kTable = {{
    {kKr, "KR", 0, kKrFields, &Iwdg::write_kr},
    {kPr, "PR", 0, kPrFields, &Iwdg::write_value<kPrUpdate>},
    {kRlr, "RLR", kCounterMax, kRlrFields, &Iwdg::write_value<kRlrUpdate>},
    {kSr, "SR", 0, kSrFields},
    {kWinr, "WINR", kCounterMax, kWinrFields, &Iwdg::write_value<kWinrUpdate>},
}};

Iwdg::Iwdg(Scheduler& scheduler) : scheduler_(scheduler), regs_(kTable, kSize) {
  updates_[kPrUpdate].offset = kPr;
  updates_[kPrUpdate].flag = kSrPvu;
  updates_[kRlrUpdate].offset = kRlr;
  updates_[kRlrUpdate].flag = kSrRvu;
  updates_[kWinrUpdate].offset = kWinr;
  updates_[kWinrUpdate].flag = kSrWvu;
  lsi_.subscribe([this](std::uint64_t) { lsi_changed(); });
}

std::uint32_t Iwdg::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Iwdg::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Iwdg::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

bool Iwdg::locked(std::uint8_t lock) const { return lock == kWhileProtected && !unprotected_; }

void Iwdg::reset() {
  for (Update& u : updates_) {
    if (u.event) scheduler_.cancel(*u.event);
    u.event.reset();
    u.pending = false;
  }
  if (timeout_event_) scheduler_.cancel(*timeout_event_);
  timeout_event_.reset();
  regs_.reset();
  unprotected_ = false;
  running_ = false;
  loaded_ = kCounterMax;
  divider_ = divider(0);
  lsi_request_.lower();
  reset_request_.lower();
}

// KR: 0x5555 opens PR, RLR and WINR to writes; any other key closes them again (RM0385 IWDG
// "Register access protection"), 0xAAAA and 0xCCCC included.
void Iwdg::write_kr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  if ((mask & 0xFFFF) != 0xFFFF) {
    // A byte write cannot carry a key: the chip's answer is not documented; the model takes
    // the lanes written as the key's low bits and so closes the registers.
    notice_once("narrow KR", "KR written by a byte: a key is 16 bits; taken as a wrong key");
  }
  const std::uint32_t key = value & mask & 0xFFFF;
  unprotected_ = key == kKeyAccess;
  if (key == kKeyStart) start();
  if (key == kKeyReload && running_) reload();
}

void Iwdg::start() {
  if (running_) return;
  running_ = true;
  lsi_cycles_.start(scheduler_.now(), lsi_.hz(), 1);
  divider_ = divider(regs_[kPr] & kPrPr);
  load(kCounterMax);
  lsi_request_.raise();  // the RCC starts the LSI: lsi_changed() follows when it runs
}

std::uint64_t Iwdg::periods_gone() const {
  const std::uint64_t c = lsi_cycles_.count(scheduler_.now());
  return gone_ + c / divider_ - ref_ / divider_;
}

std::uint32_t Iwdg::counter() const {
  if (!running_) return loaded_;
  const std::uint64_t gone = periods_gone();
  return gone >= loaded_ ? 0 : static_cast<std::uint32_t>(loaded_ - gone);
}

void Iwdg::load(std::uint32_t value) {
  loaded_ = value;
  ref_ = lsi_cycles_.count(scheduler_.now());
  gone_ = 0;
  schedule_timeout();
}

// RM0385 IWDG "Window option": a reload while the counter is above WINR resets the chip.
void Iwdg::reload() {
  const std::uint32_t now = counter();
  const std::uint32_t window = regs_[kWinr] & kWinrWin;
  if (now > window) {
    time_out("reloaded at " + std::to_string(now) + ", above the window " + std::to_string(window));
    return;
  }
  load(regs_[kRlr] & kRlrRl);
}

// The counter counts (RL + 1) periods from a reload to the reset: RL 0 gives one period, 0xFFF
// 4096 (the datasheet's minimum and maximum time-outs, 4 / f_LSI and 4096 x 256 / f_LSI).
void Iwdg::schedule_timeout() {
  if (timeout_event_) scheduler_.cancel(*timeout_event_);
  timeout_event_.reset();
  if (!running_) return;
  // the LSI cycle of the (loaded + 1)-th period since the reference
  const std::uint64_t cycle = (ref_ / divider_ + (std::uint64_t{loaded_} + 1 - gone_)) * divider_;
  if (const auto t = lsi_cycles_.time_of(cycle))
    timeout_event_ = scheduler_.at(*t, [this] {
      timeout_event_.reset();
      time_out("ran out");
    });
}

void Iwdg::time_out(std::string_view why) {
  notify("IWDG " + std::string(why) + ": the watchdog resets the chip");
  reset_request_.raise();
}

void Iwdg::lsi_changed() {
  const Time now = scheduler_.now();
  if (running_) {
    lsi_cycles_.retime(now, lsi_.hz(), 1);
    schedule_timeout();
  }
  for (int u = 0; u < kUpdateCount; ++u)
    if (updates_[u].pending) {
      updates_[u].cycles.retime(now, lsi_.hz(), kUpdateCycles);
      schedule_update(static_cast<UpdateIndex>(u));
    }
}

// A write of PR, RLR or WINR (let through while unprotected): the register keeps the value in
// force and the write travels to the LSI domain with its busy flag set. A write while the flag
// is still set is lost: the manual allows an update only while it is clear.
template <Iwdg::UpdateIndex U>
void Iwdg::write_value(std::uint32_t old, std::uint32_t, std::uint32_t) {
  Update& u = updates_[U];
  std::uint32_t& reg = regs_[u.offset];
  const std::uint32_t written = reg;
  reg = old;
  if (!unprotected_) return;
  if (u.pending) {
    notice_once(std::string(regs_.name_at(u.offset)) + " busy",
                std::string(regs_.name_at(u.offset)) +
                    " written while its update flag is set: the manual allows a new value only once the last one "
                    "has reached the watchdog; this write is lost");
    return;
  }
  u.pending = true;
  u.value = written;
  regs_[kSr] |= u.flag;
  u.cycles.start(scheduler_.now(), lsi_.hz(), kUpdateCycles);
  schedule_update(U);
}

void Iwdg::schedule_update(UpdateIndex index) {
  Update& u = updates_[index];
  if (u.event) scheduler_.cancel(*u.event);
  u.event.reset();
  if (const auto t = u.cycles.time_of(1))
    u.event = scheduler_.at(*t, [this, index] {
      updates_[index].event.reset();
      update_done(index);
    });
}

void Iwdg::update_done(UpdateIndex index) {
  Update& u = updates_[index];
  u.pending = false;
  regs_[u.offset] = u.value;
  regs_[kSr] &= ~u.flag;
  switch (index) {
    case kPrUpdate:
      if (running_) {
        gone_ = periods_gone();
        ref_ = lsi_cycles_.count(scheduler_.now());
      }
      divider_ = divider(u.value);
      schedule_timeout();
      break;
    case kWinrUpdate:
      // "As soon as the window value is changed, a reload operation is performed": the counter
      // takes RLR (no window check: it is not software's reload).
      if (running_) load(regs_[kRlr] & kRlrRl);
      break;
    case kRlrUpdate:
    case kUpdateCount: break;
  }
}

}  // namespace sim::periph
