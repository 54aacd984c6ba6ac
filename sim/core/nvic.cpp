// The NVIC (ARMv7-M B3.4) and the exception model it keeps: the pending, active and enabled
// state of every exception, the priorities and grouping, and the arbitration between them;
// the NVIC's registers and the software trigger (STIR).
#include <algorithm>

#include "core/system_control.h"

namespace sim {

using namespace scs;

bool SystemControl::enabled(unsigned n) const {
  switch (n) {
    case exc::kNmi:
    case exc::kHardFault:
    case exc::kSvCall:
    case exc::kPendSv:
    case exc::kSysTick: return true;
    case exc::kMemManage: return shcsr_enables_ & kShcsrMemFaultEna;
    case exc::kBusFault: return shcsr_enables_ & kShcsrBusFaultEna;
    case exc::kUsageFault: return shcsr_enables_ & kShcsrUsgFaultEna;
    case exc::kDebugMonitor: return regs_[kDemcr] & kDemcrMonEn;
    default: return n >= exc::kFirstIrq && n < exc::kCount && enabled_[n];
  }
}

void SystemControl::set_pending(unsigned n) {
  if (n == 0 || n >= exc::kCount || pending_[n]) return;
  pending_[n] = true;
  ++pending_count_;
  // SEVONPEND: "any exception entering the Pending state" is a WFE wake-up event, enabled or not
  // (ARMv7-M B1.5.18)
  if (regs_[kScr] & kScrSevOnPend) event_ = true;
}

void SystemControl::clear_pending(unsigned n) {
  if (n >= exc::kCount || !pending_[n]) return;
  pending_[n] = false;
  --pending_count_;
}

void SystemControl::set_irq_level(unsigned irq, bool asserted) {
  if (irq >= exc::kIrqLines) return;
  const bool rising = asserted && !level_[irq];
  level_[irq] = asserted;
  if (rising) {
    set_pending(exc::kFirstIrq + irq);
    if (changed_) changed_();
  }
}

int SystemControl::priority(unsigned n) const {
  if (n == exc::kReset) return -3;
  if (n == exc::kNmi) return -2;
  if (n == exc::kHardFault) return -1;
  return n < exc::kCount ? priority_[n] : 0;
}

int SystemControl::group_priority(int p) const {
  if (p < 0) return p;
  const unsigned mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
  return static_cast<int>(static_cast<unsigned>(p) & mask);
}

int SystemControl::execution_priority_unmasked() const {
  int exec = kThreadPriority;
  unsigned seen = 0;
  for (unsigned n = 1; n < exc::kCount && seen < active_count_; ++n) {
    if (!active_[n]) continue;
    ++seen;
    exec = std::min(exec, group_priority(priority(n)));
  }
  return exec;
}

int SystemControl::execution_priority(std::uint32_t primask, std::uint32_t basepri, std::uint32_t faultmask) const {
  int exec = execution_priority_unmasked();
  if (basepri & kPriorityBits) exec = std::min(exec, group_priority(static_cast<int>(basepri & kPriorityBits)));
  if (primask & 1) exec = std::min(exec, 0);
  if (faultmask & 1) exec = std::min(exec, -1);
  return exec;
}

std::optional<unsigned> SystemControl::best_pending() const {
  if (pending_count_ == 0) return std::nullopt;
  std::optional<unsigned> best;
  int best_priority = 0;
  unsigned seen = 0;
  for (unsigned n = 1; n < exc::kCount && seen < pending_count_; ++n) {
    if (!pending_[n]) continue;
    ++seen;
    if (!enabled(n)) continue;
    const int p = priority(n);
    if (!best || p < best_priority) {  // equal priority: the lower number (seen first) wins
      best = n;
      best_priority = p;
    }
  }
  return best;
}

std::optional<unsigned> SystemControl::preempting(std::uint32_t primask, std::uint32_t basepri,
                                                  std::uint32_t faultmask) const {
  const auto best = best_pending();
  if (!best) return std::nullopt;
  if (group_priority(priority(*best)) < execution_priority(primask, basepri, faultmask)) return best;
  return std::nullopt;
}

void SystemControl::set_active(unsigned n, bool active) {
  if (n >= exc::kCount || active_[n] == active) return;
  active_[n] = active;
  if (active)
    ++active_count_;
  else
    --active_count_;
}

void SystemControl::activate(unsigned n) {
  clear_pending(n);
  set_active(n, true);
}

void SystemControl::deactivate(unsigned n) {
  if (n >= exc::kCount) return;
  set_active(n, false);
  // a level-sensitive line still asserted pends again
  if (n >= exc::kFirstIrq && level_[n - exc::kFirstIrq]) set_pending(n);
}

unsigned SystemControl::active_count() const { return active_count_; }

// NVIC (ARMv7-M B3.4): one bit per line in ISER/ICER (enable), ISPR/ICPR (pending), IABR
// (active, read-only); a priority byte per line in IPR. Lines 98 and up do not exist here: their
// bits and bytes read 0 and ignore writes.
std::uint32_t SystemControl::nvic_read(std::uint32_t offset) const {
  if (offset - kIpr < kIprBytes) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned n = exc::kFirstIrq + (offset - kIpr) + i;
      if (n < exc::kCount) v |= std::uint32_t{priority_[n]} << (8 * i);
    }
    return v;
  }
  const std::uint32_t base = offset & ~0x7Fu;  // 0x100, 0x180, ... 0x300
  const auto& state = (base == kIser || base == kIcer) ? enabled_ : (base == kIabr) ? active_ : pending_;
  const unsigned first = exc::kFirstIrq + (offset - base) * 8;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 32 && first + i < exc::kCount; ++i)
    if (state[first + i]) v |= 1u << i;
  return v;
}

void SystemControl::nvic_write(std::uint32_t offset, std::uint32_t v, std::uint32_t mask) {
  if (offset - kIpr < kIprBytes) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned n = exc::kFirstIrq + (offset - kIpr) + i;
      if (((mask >> (8 * i)) & 0xFF) && n < exc::kCount) priority_[n] = (v >> (8 * i)) & kPriorityBits;
    }
    return;
  }
  const std::uint32_t base = offset & ~0x7Fu;
  const unsigned first = exc::kFirstIrq + (offset - base) * 8;
  if (base == kIspr || base == kIcpr) return set_pending_bits(first, v, base == kIspr);
  if (base == kIabr) return;  // read-only
  for (unsigned i = 0; i < 32; ++i)
    if ((v & (1u << i)) && first + i < exc::kCount) enabled_[first + i] = base == kIser;
}

void SystemControl::set_pending_bits(unsigned first, std::uint32_t bits, bool set) {
  for (unsigned i = 0; i < 32; ++i) {
    if (!(bits & (1u << i)) || first + i >= exc::kCount) continue;
    if (set) {
      set_pending(first + i);
    } else {
      clear_pending(first + i);
      // a level-sensitive line still asserted stays pending
      if (!active_[first + i] && level_[first + i - exc::kFirstIrq]) set_pending(first + i);
    }
  }
}

void SystemControl::stir_written(std::uint32_t, std::uint32_t value, std::uint32_t) {
  const std::uint32_t line = kStirIntId.get(value);
  if (line < exc::kIrqLines) set_pending(exc::kFirstIrq + line);
}

}  // namespace sim
