#include "core/dwt.h"

#include <cstdio>

namespace sim {

using namespace dwt;

namespace {

// CTRL reset: NUMCOMP 4 (the Cortex-M7 has four comparators), every feature present, every
// enable clear.
constexpr std::uint32_t kCtrlReset = bits("NUMCOMP", 31, 28).put(4);
constexpr std::uint32_t kCtrlWritable = regs::mask_of(kCtrlFields, ReadWrite);
constexpr std::uint32_t kCtrlUnmodelled = [] {
  std::uint32_t m = 0;
  for (const auto& f : kCtrlFields)
    if (!f.modelled) m |= f.mask();
  return m;
}();

std::string hex(std::uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

}  // namespace

Dwt::Dwt(std::function<std::uint64_t()> cycle, std::function<bool()> trace_enabled,
         std::function<void(const std::string&)> report)
    : cycle_(std::move(cycle)), trace_enabled_(std::move(trace_enabled)), report_(std::move(report)) {
  reset();
}

void Dwt::reset() {
  ctrl_ = kCtrlReset;
  held_ = 0;
  base_cycle_ = 0;
  counting_ = false;
  locked_ = true;
  comparators_.fill(0);
}

bool Dwt::counting() const { return counting_; }

std::uint32_t Dwt::cyccnt() const {
  if (!counting_) return held_;
  return static_cast<std::uint32_t>(held_ + (cycle_() - base_cycle_));  // wraps at 2^32, as CYCCNT does
}

void Dwt::notice(std::uint32_t offset, const std::string& what) {
  if (reported_.count(offset) || !report_ || DebuggerRead::holds_notice()) return;
  reported_.insert(offset);
  report_("DWT " + what + " (" + hex(0xE0001000 + offset) + ") is not modelled");
}

std::uint32_t Dwt::read(std::uint32_t offset) {
  switch (offset) {
    case kCtrl: return ctrl_;
    case kCyccnt: return cyccnt();
    case kLsr: return locked_ ? 0x3u : 0x1u;  // SLI (a lock is implemented), SLK (locked)
    case kCpicnt:
    case kExccnt:
    case kSleepcnt:
    case kLsucnt:
    case kFoldcnt:
    case kPcsr: notice(offset, "the profiling counters and PC sampling: read 0,"); return 0;
    default:
      if (offset >= kComp0 && offset < kComp0 + 4 * 16 && (offset & 0xF) <= 0x8)
        return comparators_[(offset - kComp0) / 16 * 3 + (offset & 0xF) / 4];
      return 0;
  }
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  if (offset == kLar) {
    // The CoreSight software lock (Cortex-M7 TRM: the DWT implements LAR/LSR and is locked out
    // of reset): the key unlocks it for the core's writes, any other value locks it again.
    if (mask == 0xFFFFFFFF) locked_ = value != kLarKey;
    return;
  }
  if (locked_) {
    // Accounts of Cortex-M7 parts agree that CYCCNT does not start until LAR is written with
    // the key; the model drops such a write and says so, so that a counter that never starts is
    // not a silent hang.
    if (!reported_.insert(0xFB0).second || !report_) return;
    report_("DWT write to " + hex(0xE0001000 + offset) +
            " ignored: the unit is locked (write 0xC5ACCE55 to DWT_LAR at " + hex(0xE0001000 + kLar) + " first)");
    return;
  }
  switch (offset) {
    case kCtrl: {
      const std::uint32_t now = cyccnt();
      const std::uint32_t old = ctrl_;
      ctrl_ = merge(ctrl_, value, mask & kCtrlWritable);
      if (((ctrl_ ^ old) & kCtrlUnmodelled) && (ctrl_ & kCtrlUnmodelled))
        notice(kCtrl, "CTRL's event counters, sampling and trace");
      held_ = now;
      base_cycle_ = cycle_();
      // CYCCNT counts while CYCCNTENA is set and DEMCR.TRCENA enables the unit; TRCENA is read
      // when CTRL is written (a later change of TRCENA alone is not followed).
      counting_ = (ctrl_ & kCtrlCyccntena) && trace_enabled_();
      return;
    }
    case kCyccnt:
      held_ = merge(cyccnt(), value, mask);
      base_cycle_ = cycle_();
      return;
    default:
      if (offset >= kComp0 && offset < kComp0 + 4 * 16 && (offset & 0xF) <= 0x8) {
        std::uint32_t& reg = comparators_[(offset - kComp0) / 16 * 3 + (offset & 0xF) / 4];
        reg = merge(reg, value, mask);
        if (reg != 0) notice(kComp0, "the comparators (the board's debugger has its own watchpoints)");
      }
      return;
  }
}

}  // namespace sim
