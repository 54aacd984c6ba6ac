// Data watchpoints on the RAM: the four comparators, the engine memory hooks on each range and
// the instruction hook while one exists, and the stop right after the accessing instruction.
#include "core/machine_impl.h"

namespace sim {

auto Machine::Impl::on_code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) -> void {
  auto& m = *static_cast<Impl*>(user);
  const auto a = static_cast<std::uint32_t>(address);
  if (m.stop_before_insn.load(std::memory_order_relaxed)) {
    std::uint32_t index = 0;
    bool in_it = false;
    if (m.block_counted) index = m.index_in_block(a, in_it);
    // the engine cannot restart inside an IT block: the stop waits for its end
    if (!in_it) {
      m.stop_before_insn.store(false, std::memory_order_relaxed);
      if (m.block_counted) {
        m.cycles = m.block_start + index;
        m.block_counted = false;
      }
      uc_emu_stop(uc);
      return;
    }
  }
  if (a == m.cut_at) return m.cut_hit(uc);  // a deadline inside the block
  m.current_insn = a;
}

auto Machine::Impl::index_in_block(std::uint32_t a, bool& in_it) -> std::uint32_t {
  const auto p = thumb::walk(
      block_addr, block_size, Halfwords{this}, [a](std::uint32_t p, std::uint32_t) { return p < a; }, false);
  in_it = p.in_it;
  return p.index;
}

auto Machine::Impl::on_watch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user)
    -> void {
  auto& m = *static_cast<Impl*>(user);
  if (m.pending_hit) return;  // the first access of the instruction counts
  const bool write = type == UC_MEM_WRITE;
  const auto a = static_cast<std::uint32_t>(address);
  const auto n = static_cast<std::uint32_t>(size);
  for (const Watch& w : m.installed_watches) {
    if (w.kind == (write ? WatchKind::Read : WatchKind::Write)) continue;
    if (a - w.address >= w.length && w.address - a >= n) continue;  // no overlap
    m.pending_hit = WatchHit{std::max(a, w.address), write, n, m.current_insn, w.address, w.length, w.kind};
    // the instruction completes; the engine stops before the next one
    m.stop_before_insn.store(true, std::memory_order_relaxed);
    return;
  }
}

auto Machine::Impl::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) -> bool {
  if (!comparator_can_watch(address, length)) return false;
  if (!chip::in_ram(address) || length > chip::kRamSize || address - chip::kRamBase > chip::kRamSize - length)
    return false;
  if (watches.size() >= kWatchComparators) return false;
  watches.push_back(Watch{address, length, kind, 0, 0});
  return true;
}

auto Machine::Impl::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) -> bool {
  const auto it = std::find_if(watches.begin(), watches.end(), [&](const Watch& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == watches.end()) return false;
  watches.erase(it);
  return true;
}

auto Machine::Impl::install_watch_hooks() -> void {
  const auto same = [](const Watch& a, const Watch& b) {
    return a.address == b.address && a.length == b.length && a.kind == b.kind;
  };
  // The instruction hook: while a watchpoint is set, or while the accesses' instructions are
  // wanted (Machine::access_pc, the register trace).
  const bool want_code_hook = !watches.empty() || self.access_pc;
  if (std::equal(watches.begin(), watches.end(), installed_watches.begin(), installed_watches.end(), same) &&
      want_code_hook == (code_hook_id != 0))
    return;
  for (const Watch& w : installed_watches) {
    if (w.write_hook) uc_hook_del(uc, w.write_hook);
    if (w.read_hook) uc_hook_del(uc, w.read_hook);
  }
  installed_watches.clear();
  for (Watch w : watches) {
    // the engine hands a hook only the accesses that start in its range: an access of up to
    // eight bytes that starts below the watched bytes may still reach them (on_watch checks)
    const std::uint64_t first = std::max<std::uint64_t>(chip::kRamBase, std::uint64_t{w.address} - 7);
    const std::uint64_t last = std::uint64_t{w.address} + w.length - 1;
    w.read_hook = w.write_hook = 0;
    if (w.kind != WatchKind::Read)
      check(uc_hook_add(uc, &w.write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_watch), this, first, last),
            "add a watchpoint");
    if (w.kind != WatchKind::Write)
      check(uc_hook_add(uc, &w.read_hook, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&on_watch), this, first, last),
            "add a watchpoint");
    installed_watches.push_back(w);
  }
  if (want_code_hook && !code_hook_id)
    check(uc_hook_add(uc, &code_hook_id, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
          "add the instruction hook");
  if (!want_code_hook && code_hook_id) {
    uc_hook_del(uc, code_hook_id);
    code_hook_id = 0;
    stop_before_insn = false;
  }
  ++stats.watch_flushes;
  invalidate_all_code();
}

}  // namespace sim
