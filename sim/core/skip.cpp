// Skipping ahead over provably idle spinning, from the block hook: clean blocks counted, the
// loop head's state taken, one iteration verified inside the same run of the engine, and the
// count moved on by whole iterations to the last boundary before the deadline, with the bus
// reads of the skipped iterations replayed to the trace at their own times.
#include "core/machine_impl.h"

namespace sim {

auto Machine::Impl::snapshot(std::uint32_t head_pc) const -> Snapshot {
  Snapshot s{};
  std::array<void*, kSnapshotRegs> ptrs{};
  for (std::size_t i = 0; i < kSnapshotRegs; ++i) ptrs[i] = &s[i];
  uc_reg_read_batch(uc, const_cast<int*>(kSnapshotIds.data()), ptrs.data(), kCoreSnapshotRegs);
  if (s[static_cast<std::size_t>(Reg::CONTROL)] & kControlFpca)
    uc_reg_read_batch(uc, const_cast<int*>(kSnapshotIds.data()) + kCoreSnapshotRegs, ptrs.data() + kCoreSnapshotRegs,
                      static_cast<int>(kSnapshotRegs) - kCoreSnapshotRegs);
  s[static_cast<std::size_t>(Reg::PC)] = head_pc;
  return s;
}

auto Machine::Impl::track(std::uint32_t addr, const BlockInfo& b) -> void {
  const bool dirty = skip_dirty || (b.effects & (thumb::kStore | thumb::kSleep));
  skip_dirty = false;
  if (skip == SkipState::Verify) {
    if (dirty || ++verify_blocks > 4096) {
      skip = SkipState::Watch;
      clean_blocks = 0;
      return;
    }
    if (addr == head && verify_blocks > 1) return finish_skip_verification(addr);
    if (b.effects & kBreakpointInside) loop_has_breakpoint = true;
    return;
  }
  if (dirty) {
    clean_blocks = 0;
    head_arrivals = 0;
    return;
  }
  // a head proven before is tried again at its second arrival (the first iteration after an
  // interrupt still loads what the interrupt changed): the loop it left comes round to it
  const bool known = addr == proven_head && ++head_arrivals >= 2;
  if (++clean_blocks < skip_threshold && !known) return;
  clean_blocks = 0;
  head = addr;
  ++stats.loop_candidates;
  head_state = snapshot(addr);
  head_cycle = cycles;
  loop_has_breakpoint = (b.effects & kBreakpointInside) != 0;
  recorded.clear();
  verify_blocks = 1;
  skip = SkipState::Verify;
}

auto Machine::Impl::finish_skip_verification(std::uint32_t head_pc) -> void {
  skip = SkipState::Watch;
  const Snapshot now_state = snapshot(head_pc);
  const std::uint64_t period = cycles - head_cycle;
  const bool same = now_state == head_state && period > 0;
  if (!same || loop_has_breakpoint) {
    if (head_pc == proven_head) proven_head = 1;
    skip_failures = std::min(skip_failures + 1, 12u);
    skip_threshold = kSkipThreshold << skip_failures;
    return;
  }
  skip_failures = 0;
  skip_threshold = kSkipThreshold;
  proven_head = head_pc;
  const std::uint64_t d = stop_at;
  if (d <= cycles + 1) return;
  const std::uint64_t k = (d - cycles - 1) / period;
  if (k == 0) return;
  if (self.on_access && !recorded.empty()) {
    for (std::uint64_t j = 0; j < k; ++j) {
      const std::uint64_t base = cycles + j * period;
      for (const auto& r : recorded) {
        BusAccess a = r.access;
        a.time = time_of(base + r.offset);
        self.on_access(a);
      }
    }
  }
  cycles += k * period;
  skipped += k * period;
  ++stats.skips;
}

}  // namespace sim
