// The run loop and its clock. The cycle count is the one measure of progress; virtual time is
// derived from it exactly with the clock rate in force. The block hook counts each block before it
// runs and stops the engine before a block that would start past the next deadline; a deadline
// inside a block is reached by a code hook on that block, armed with the instruction where it
// falls (the engine's until is the fallback for hot blocks). Between runs the loop fires the
// events that are due and takes pending exceptions. Breakpoints stop it the same way.
#include <malloc.h>

#include "core/machine_impl.h"

namespace sim {

auto Machine::Impl::invalidate_code(std::uint32_t a, std::uint32_t len) -> void {
  remove_translations(a, std::uint64_t{a} + len);
  if (coverage) coverage->retire(a, std::uint64_t{a} + len);  // before the blocks forget their runs
  forget_blocks();
}

auto Machine::Impl::invalidate_all_code() -> void {
  for (const auto& [base, size] : kCodeMemories) {
    remove_translations(base, std::uint64_t{base} + size);
    if (coverage) coverage->retire(base, std::uint64_t{base} + size);
  }
  forget_blocks();
}

auto Machine::Impl::remove_translations(std::uint64_t begin, std::uint64_t end) -> void {
  ++stats.cache_removals;
  uc_ctl_remove_cache(uc, begin, end);
}

auto Machine::Impl::on_translation(uc_engine*, uc_tb*, uc_tb*, void* user) -> void {
  auto& m = *static_cast<Impl*>(user);
  ++m.stats.translations;
  if (!m.fast_store->on()) m.translated();  // else the redirected translator tells of every one
}

auto Machine::Impl::translated() -> void {
  // a run of the engine may translate without end (code that rewrites itself at every turn,
  // between deadlines far apart): it stops at the next block, for the flush
  if (++translations_since_flush >= kTranslationsPerFlush) stop_at = std::min(stop_at, cycles);
}

auto Machine::Impl::recycle_code_buffer() -> void {
  if (translations_since_flush < kTranslationsPerFlush) return;
  translations_since_flush = 0;
  ++stats.code_buffer_flushes;
  uc_ctl_flush_tlb(uc);    // UC_CTL_TB_FLUSH: every translation goes, the buffer starts empty
  inline_blocks->clear();  // and with them their slots
  slot_facts.clear();
  code_buffer.release_after_flush();  // the flush wrote zeros over all of it
  malloc_trim(0);                     // and the heap what the engine freed with the translations
}

auto Machine::Impl::cycles_for(Time t) const -> std::uint64_t {
  if (t <= time_of(cycles)) return cycles;
  if (hz == 0) return ~std::uint64_t{0};  // no cycle count reaches it while the clock stands
  const Wide num = static_cast<Wide>(t - t_base) * hz;
  const Wide c = (num + kS - 1) / kS;
  const Wide total = c + c_base;
  return total > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(total);
}

auto Machine::Impl::update_clock() -> void {
  const std::uint64_t at = std::min(attention_cycle.value_or(cycles), cycles);
  attention_cycle.reset();
  const std::uint64_t f = core_clock.hz();  // 0: the core's clock is stopped (Stop, Standby)
  if (f == hz) return;
  t_base = time_of(at);
  c_base = at;
  hz = f;
  time_cache_cycle = ~std::uint64_t{0};
}

auto Machine::Impl::block_info(std::uint32_t addr, std::uint32_t size) -> BlockInfo& {
  const bool cacheable = chip::in_flash(addr) || chip::in_itcm_flash(addr);
  BlockInfo& e = cacheable ? block_cache[cache_index(addr, size)] : scratch_block;
  if (cacheable && e.addr == addr && e.size == size) return e;
  ++stats.block_decodes;
  if (cacheable) mark_flash_code(addr, size);
  if (chip::in_ram(addr)) {
    // code in RAM, which a bus master may overwrite (master_wrote)
    const std::uint32_t first = addr - chip::kRamBase;
    const std::uint32_t last =
        std::min<std::uint32_t>(first + std::max<std::uint32_t>(size, 1) - 1, chip::kRamSize - 1);
    for (std::uint32_t p = first / chip::kPage; p <= last / chip::kPage; ++p) code_pages[p] = true;
  }
  e = BlockInfo{addr, size, 0, 0, 0, {}};
  for (std::uint32_t a = addr; a - addr < size;) {
    const std::uint16_t h = half(a);
    const std::uint16_t h2 = thumb::is_wide(h) ? half(a + 2) : 0;
    e.effects |= thumb::classify(h, h2);
    for (unsigned n = thumb::device_accesses(h, h2); n > 0 && e.accesses < kAccessSlots; --n)
      e.access_insn[e.accesses++] = static_cast<std::uint8_t>(std::min<std::uint32_t>(e.count, 255));
    ++e.count;
    a += thumb::width(h);
  }
  if (e.effects & thumb::kFpu) scs.floating_point_code(addr);  // CPACR's gate, reported where not enforced
  if (breakpoint_in(addr, addr + size) && breakpoint_position(addr, size, false, 0).index < e.count)
    e.effects |= kBreakpointInside;
  if (cacheable) {
    const auto slot = static_cast<std::uint32_t>(&e - block_cache.data());
    const std::uint32_t first = addr / chip::kPage, last = (addr + size - 1) / chip::kPage;
    for (std::uint32_t page = first; page <= last; ++page) {
      std::vector<std::uint32_t>* slots = blocks_of_page(page * chip::kPage);
      if (slots != nullptr && slots->size() >= kMaxPageBlocks) {
        const BlockInfo facts = e;
        forget_blocks();
        e = facts;
      }
    }
    for (std::uint32_t page = first; page <= last; ++page)
      if (std::vector<std::uint32_t>* slots = blocks_of_page(page * chip::kPage)) slots->push_back(slot);
  }
  return e;
}

auto Machine::Impl::arm(engine::InlineBlocks::Slot& s, std::uint32_t addr, std::uint32_t size) -> void {
  // a block the hook's common case serves: cached (the flash), no breakpoint in it, no
  // floating-point instruction (a deferred FP save may be due); one that may change the masks
  // is counted by the code only while nothing is pending
  if (s.kind != engine::InlineBlocks::kCall || s.pc != addr || s.size != size) return;
  const BlockInfo& e = block_cache[cache_index(addr, size)];
  if (e.addr != addr || e.size != size || (e.effects & (kBreakpointInside | thumb::kFpu))) return;
  if (slot_facts.size() <= s.index) slot_facts.resize(s.index + 1);
  slot_facts[s.index] = e;
  s.count = e.count;
  s.running = &slot_facts[s.index];
  s.mask = (e.effects & thumb::kMaskChange) ? 1 : 0;
  s.kind = (e.effects & (thumb::kStore | thumb::kSleep)) ? engine::InlineBlocks::kResets : engine::InlineBlocks::kClean;
}

auto Machine::Impl::inline_fields() -> engine::InlineBlocks::Fields {
  static_assert(sizeof(SkipState) == 4 && sizeof(halt_request) == 1 && sizeof(bool) == 1 && sizeof(unsigned) == 4);
  const auto at = [this](const void* p) { return static_cast<const char*>(p) - reinterpret_cast<const char*>(this); };
  engine::InlineBlocks::Fields f;
  f.base = this;
  f.cycles = at(&cycles), f.stop_at = at(&stop_at), f.block_start = at(&block_start);
  f.skip = at(&skip), f.clean_blocks = at(&clean_blocks), f.head_arrivals = at(&head_arrivals);
  f.skip_threshold = at(&skip_threshold), f.proven_head = at(&proven_head), f.block_addr = at(&block_addr);
  f.block_size = at(&block_size), f.block_accesses = at(&block_accesses), f.coverage = at(&inline_coverage);
  f.halt = at(&halt_request), f.skip_ahead = at(&inline_skip_ahead), f.skip_dirty = at(&skip_dirty);
  f.block_counted = at(&block_counted), f.running = at(&running), f.cut_at = at(&cut_at);
  f.pending = at(&scs.pending_count());
  return f;
}

auto Machine::Impl::blocks_of_page(std::uint32_t a) -> std::vector<std::uint32_t>* {
  if (chip::in_flash(a)) return &page_blocks[(a - chip::kFlashBase) / chip::kPage];
  if (chip::in_itcm_flash(a)) return &page_blocks[kFlashPages + (a - chip::kItcmFlashBase) / chip::kPage];
  return nullptr;  // the blocks elsewhere are not cached
}

auto Machine::Impl::forget_blocks_at(std::uint32_t a) -> void {
  std::vector<std::uint32_t>* slots = blocks_of_page(a);
  if (slots == nullptr) return;
  inline_blocks->disarm_all();  // (rare: a breakpoint's insert or removal)
  std::erase_if(*slots, [&](std::uint32_t slot) {
    BlockInfo& b = block_cache[slot];
    if (a - b.addr >= b.size) return false;
    b = BlockInfo{};
    return true;
  });
}

auto Machine::Impl::deadline_position(std::uint32_t addr, std::uint32_t size, std::uint32_t k, std::uint32_t it_left)
    -> thumb::Position {
  return thumb::walk(
      addr, size, Halfwords{this}, [k](std::uint32_t, std::uint32_t i) { return i < k; }, !exact_stop, it_left);
}

auto Machine::Impl::breakpoint_position(std::uint32_t addr, std::uint32_t size, bool resuming, std::uint32_t it_left)
    -> thumb::Position {
  return thumb::walk(
      addr, size, Halfwords{this},
      [&](std::uint32_t a, std::uint32_t i) { return (resuming && i == 0) || !breakpoint_refs.count(a); }, false,
      it_left);
}

auto Machine::Impl::entry_it_left(std::uint32_t addr) const -> std::uint32_t {
  if (addr != engine_start_pc || cycles != engine_start_cycles) return 0;
  return thumb::it_remaining(thumb::itstate_of_xpsr(rd(UC_ARM_REG_XPSR)));
}

auto Machine::Impl::stop_engine(std::uint32_t addr) -> void {
  stop_requested = true;
  stop_pc = addr;
  uc_emu_stop(uc);
}

auto Machine::Impl::stop_engine_in_intr() -> void {
  stop_requested = true;
  uc_emu_stop(uc);
}

auto Machine::Impl::cut_for(std::uint32_t a) const -> Cut* {
  for (const auto& c : cuts)
    if (c->addr == a) return c.get();
  return nullptr;
}

auto Machine::Impl::on_cut(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) -> void {
  auto& c = *static_cast<Cut*>(user);
  Impl& m = *c.impl;
  const auto a = static_cast<std::uint32_t>(address);
  if (a != c.addr) return;  // the engine calls every code hook for a hooked instruction
  if (a == m.cut_at) return m.cut_hit(uc);
  // run too often for the deadlines it serves: the engine stops before the next block (a stop
  // inside the block would cut it where a run without this hook does not) and the hook goes
  if (++c.calls > kHotCalls && !m.demote_request) {
    m.demote_request = a;
    m.stop_at = std::min(m.stop_at, m.cycles);
  }
}

auto Machine::Impl::on_inline_cut(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) -> void {
  Impl& m = *static_cast<Impl*>(user);
  if (address != m.cut_at) return;  // (the engine's helper, where it calls one, tests no address)
  m.stop_pc = m.cut_at;             // the instruction has not run; the engine's PC may be behind it
  m.cut_hit(uc);
}

auto Machine::Impl::cut_hit(uc_engine* engine) -> void {
  cut_at = 1;
  cycles = cut_cycles;
  block_counted = false;
  stop_requested = true;
  uc_emu_stop(engine);
}

auto Machine::Impl::add_cut(std::uint32_t a) -> void {
  if (cuts.size() >= (inline_cut_hook_id ? kMaxInlineCuts : kMaxCuts)) {
    const auto oldest = std::min_element(cuts.begin(), cuts.end(),
                                         [](const auto& x, const auto& y) { return x->last_armed < y->last_armed; });
    remove_cut((*oldest)->addr);
  }
  if (!inline_cut_tried && inline_blocks->on()) {
    // the one code hook of all cuts, in no instruction's range until a translation gets one
    inline_cut_tried = true;
    check(uc_hook_add(uc, &inline_cut_hook_id, UC_HOOK_CODE, reinterpret_cast<void*>(&on_inline_cut), this,
                      engine::InlineBlocks::kNowhere, engine::InlineBlocks::kNowhere),
          "add the cuts' code hook");
    if (!inline_blocks->take_cut_hook(inline_cut_hook_id, reinterpret_cast<void*>(&on_inline_cut), this)) {
      uc_hook_del(uc, inline_cut_hook_id);
      inline_cut_hook_id = 0;
    }
  }
  auto c = std::make_unique<Cut>();
  c->impl = this;
  c->addr = a;
  c->last_armed = armings;
  if (inline_cut_hook_id)
    inline_blocks->add_cut(a);
  else
    check(uc_hook_add(uc, &c->hook, UC_HOOK_CODE, reinterpret_cast<void*>(&on_cut), c.get(), a, a), "add a code hook");
  cuts.push_back(std::move(c));
  remove_translations(a, std::uint64_t{a} + 2);  // every translation holding the instruction
}

auto Machine::Impl::remove_cut(std::uint32_t a) -> void {
  const auto it = std::find_if(cuts.begin(), cuts.end(), [&](const auto& c) { return c->addr == a; });
  if (it == cuts.end()) return;
  if ((*it)->hook)
    uc_hook_del(uc, (*it)->hook);
  else
    inline_blocks->remove_cut(a);
  cuts.erase(it);
  remove_translations(a, std::uint64_t{a} + 2);  // the call goes with the translations
}

auto Machine::Impl::demote(std::uint32_t a) -> void {
  if (!cut_for(a)) return;
  remove_cut(a);
  if (hot_insns.size() < kMaxHot) hot_insns.push_back(a);
}

auto Machine::Impl::hot(std::uint32_t a) const -> bool {
  return std::find(hot_insns.begin(), hot_insns.end(), a) != hot_insns.end();
}

auto Machine::Impl::block(std::uint32_t addr, std::uint32_t size) -> void {
  block_counted = false;
  cut_at = 1;
  BlockInfo& b = block_info(addr, size);
  const bool resuming = resume_skip == addr;
  resume_skip.reset();
  const std::uint32_t it_left = entry_it_left(addr);
  // the first instruction of the block with a breakpoint on it (none: the block's count)
  thumb::Position breakpoint{addr + size, b.count, false};
  if (b.effects & kBreakpointInside) {
    breakpoint = breakpoint_position(addr, size, resuming, it_left);
    if (breakpoint.index == 0) {
      hit_breakpoint = addr;
      return stop_engine(addr);
    }
  }
  if (halt_request.load(std::memory_order_relaxed) || cycles >= stop_at) return stop_engine(addr);
  // skipping ahead first: a skip moves the count on, towards the deadline
  if (self.skip_ahead) track(addr, b);
  if (cycles >= stop_at) return stop_engine(addr);
  // where the block must stop: the deadline's instruction, or a breakpoint's before it
  thumb::Position until = breakpoint;
  if (cycles + b.count > stop_at) {
    const auto p = deadline_position(addr, size, static_cast<std::uint32_t>(stop_at - cycles), it_left);
    if (p.index < until.index) until = p;
  }
  if (until.index < b.count) {
    if (skip == SkipState::Verify) skip = SkipState::Watch;  // the iteration does not run whole
    Cut* const c = until.in_it || code_hook_id ? nullptr : cut_for(until.address);
    if (!until.in_it && (c || code_hook_id)) {
      // the code hook stops before `until`; the block runs (and is counted) up to there
      cut_at = until.address;
      cut_cycles = cycles + until.index;
      if (c) {
        // a hook that ran many times since its last deadline costs more than the fallback
        if (c->calls > kHotCalls) demote_request = until.address;
        c->calls = 0;
        c->last_armed = ++armings;
      }
    } else if (!until.in_it && !hot(until.address) && hot_insns.size() < kMaxHot) {
      cut_request = until.address;  // a hook for this instruction, then the block again
      return stop_engine(addr);
    } else {
      // the rare rest, and every stop inside an IT block (the code hooks cannot stop there): the
      // engine's `until`, with a translation; the engine ends the translation before `until`
      // and keeps the IT state there, whether the instruction's condition passes or not
      partial_until = until.address;
      partial_block = addr;
      partial_size = size;
      return stop_engine(addr);
    }
  }
  // the first floating-point instruction since an entry that deferred the FP state saves it
  // first; at the block's start, as no other instruction of a block touches that frame space
  if ((b.effects & thumb::kFpu) && scs.lazy_fp_active()) lazy_fp_save();
  if (b.effects & thumb::kSev) sev_counted(addr, size);
  block_start = cycles;
  block_addr = addr;
  block_size = size;
  running = &b;
  block_accesses = 0;
  cycles += b.count;
  block_counted = true;
  if (coverage) coverage_opened(b);
  if ((b.effects & thumb::kMaskChange) && scs.any_pending()) stop_at = std::min(stop_at, cycles);
}

auto Machine::Impl::coverage_close(std::optional<std::uint32_t> next) -> void {
  if (!coverage_open) return;
  coverage_open = false;
  const std::uint64_t ran = cycles > block_start ? cycles - block_start : 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(ran, coverage_count));
  // a whole run of a cached block: its run is kept with the block's facts (which forget_blocks
  // and a new block at the same place clear)
  BlockInfo* b = coverage_block;
  const bool whole = n == coverage_count && b != &scratch_block && b->addr == block_addr && b->size == block_size;
  if (whole && b->coverage_run) return coverage->count(*b->coverage_run, next);
  const bool cacheable = chip::in_flash(block_addr) || chip::in_itcm_flash(block_addr);
  coverage->record(
      block_addr, n, next, cacheable, [this](std::uint32_t a) { return half(a); }, whole ? &b->coverage_run : nullptr);
}

auto Machine::Impl::add_breakpoint(std::uint32_t a) -> void {
  a &= ~1u;
  if (breakpoint_refs[a]++ == 0) forget_blocks_at(a);
}

auto Machine::Impl::remove_breakpoint(std::uint32_t a) -> void {
  a &= ~1u;
  const auto it = breakpoint_refs.find(a);
  if (it == breakpoint_refs.end()) return;
  if (--it->second > 0) return;
  breakpoint_refs.erase(it);
  forget_blocks_at(a);
}

auto Machine::Impl::breakpoint_in(std::uint32_t lo, std::uint32_t hi) const -> bool {
  const auto it = breakpoint_refs.lower_bound(lo);
  return it != breakpoint_refs.end() && it->first < hi;
}

auto Machine::Impl::deadline(Time limit) -> std::uint64_t {
  std::uint64_t d = cycles_for(limit);
  stop_event = ~Time{0};
  if (const auto t = sched.next_time()) {
    stop_event = *t;
    d = std::min(d, cycles_for(*t));
  }
  if (const auto w = scs.systick().next_wrap()) d = std::min(d, std::max(*w, cycles));
  return d;
}

auto Machine::Impl::sync() -> void {
  if (sched.take_attention()) update_clock();
  for (int guard = 0; guard < 1000000; ++guard) {
    const auto t = sched.next_time();
    if (!t || *t > now()) break;
    sched.run_until(now());  // each event at its own time
    if (sched.take_attention()) update_clock();
  }
  sched.advance_to(now());
  scs.advance(cycles);
  const bool software = scs.take_reset_request();
  if (software) report("system reset requested (AIRCR.SYSRESETREQ)");
  if (software || reset_requested) self.system_reset();
}

auto Machine::Impl::wake_condition() -> bool {
  // WFE wakes for a WFE wake-up event, which sets the event register (it takes the event as it
  // completes), or an exception that would be taken now, PRIMASK included (ARMv7-M B1.5.18)
  if (sleep_kind == SleepKind::Wfe) return scs.take_event() || preempting().has_value();
  // WFI wakes for a pending exception that would pre-empt with PRIMASK ignored
  const auto best = scs.best_pending();
  if (!best) return false;
  std::uint32_t basepri = 0, faultmask = 0;
  (void)current_priority_masks(basepri, faultmask);
  return scs.group_priority(scs.priority(*best)) < scs.execution_priority(0, basepri, faultmask);
}

auto Machine::Impl::publish_sleep() -> void {
  // SLEEPDEEP leads SLEEPING into a deep sleep and trails it out of one, so that the chip never
  // sees a deep sleep as a shallow one
  if (sleeping) sleep_deep_out.set(sleep_deep);
  sleeping_out.set(sleeping);
  if (!sleeping) sleep_deep_out.lower();
}

auto Machine::Impl::idle_without_clock(Time limit) -> void {
  Time t = limit;
  if (const auto next = sched.next_time()) t = std::min(t, *next);
  t_base = std::max(t_base, t);
}

auto Machine::Impl::sev_counted(std::uint32_t addr, std::uint32_t size) -> void {
  if (sev_cycle) scs.send_event();  // the block that held the last one ran whole: a later one is counted
  const thumb::Position first = thumb::walk(
      addr, size, Halfwords{this},
      [this](std::uint32_t a, std::uint32_t) {
        const std::uint16_t h = half(a);
        return thumb::hint_of(h, thumb::is_wide(h) ? half(a + 2) : 0) != thumb::Hint::Sev;
      },
      false);
  sev_cycle = cycles + first.index;
}

auto Machine::Impl::hint_ending_block(std::uint32_t pc) -> thumb::Hint {
  std::uint32_t a = block_addr, last = block_addr;
  while (a - block_addr < block_size) {
    last = a;
    a += thumb::width(half(a));
  }
  if (block_size == 0 || a != pc) return thumb::Hint::None;
  const std::uint16_t h = half(last);
  return thumb::hint_of(h, thumb::is_wide(h) ? half(last + 2) : 0);
}

auto Machine::Impl::run(Time limit) -> StopReason {
  install_watch_hooks();
  for (;;) {
    sync();
    if (halt_request.exchange(false)) return StopReason::Halted;
    if (lockup && hz == 0) {
      if (now() >= limit) return StopReason::Lockup;
      idle_without_clock(limit);
      continue;
    }
    if (lockup) {
      // A locked-up core stays so until a reset; a watchdog that runs still gives one (the
      // board's time goes on to it, the core executing nothing).
      if (!self.lockup_ends_in_reset || !self.lockup_ends_in_reset() || now() >= limit) return StopReason::Lockup;
      stop_at = deadline(limit);
      slept += stop_at - cycles;
      cycles = stop_at;
      continue;
    }
    if (hit_breakpoint) {
      stopped_at_breakpoint = *hit_breakpoint;
      hit_breakpoint.reset();
      return StopReason::Breakpoint;
    }
    if (watch_stop) {
      watch_stop = false;
      return StopReason::Watchpoint;
    }
    if (now() >= limit) return StopReason::TimeReached;
    if (sleeping && wake_condition()) sleeping = false;
    // the chip follows the core's sleep, and may stop or start its clock
    publish_sleep();
    if (sched.take_attention()) update_clock();
    if (hz == 0) {
      // no clock, nothing runs (Stop, Standby): a wake-up restarts the clock after its time
      idle_without_clock(limit);
      continue;
    }
    if (const auto n = preempting()) {
      if (!enter(*n, rd(UC_ARM_REG_PC))) return StopReason::Lockup;
    }
    stop_at = deadline(limit);
    if (sleeping) {
      // the core's clock runs on in Sleep (SysTick counts it), no instruction executes
      slept += stop_at - cycles;
      cycles = stop_at;
      continue;
    }
    run_engine();
  }
}

auto Machine::Impl::run_engine() -> void {
  std::uint32_t until = 0;
  // resuming from a breakpoint: its instruction runs first (also when a deadline makes the
  // first block run in two parts)
  const std::uint32_t start_pc = rd(UC_ARM_REG_PC);
  const std::uint64_t start_cycles = cycles;
  const bool from_breakpoint = stopped_at_breakpoint == start_pc;
  stopped_at_breakpoint.reset();
  for (;;) {
    recycle_code_buffer();
    drop_code_written_by_masters();
    stop_requested = false;
    partial_until = 0;
    stop_pc.reset();
    cut_request.reset();
    demote_request.reset();
    cut_at = 1;
    const std::uint32_t pc = rd(UC_ARM_REG_PC);
    engine_start_pc = pc & ~1u;
    engine_start_cycles = cycles;
    resume_skip.reset();
    if (from_breakpoint && pc == start_pc && cycles == start_cycles) resume_skip = pc;
    in_engine = true;
    ++stats.engine_runs;
    if (until) ++stats.runs_to_a_deadline_in_a_block;
    stop_before_insn.store(false, std::memory_order_relaxed);
    inline_coverage = coverage != nullptr;
    inline_skip_ahead = self.skip_ahead;
    fast_store->enter();
    inline_blocks->enter();
    const uc_err err = uc_emu_start(uc, pc | 1, until != 0 ? until : kNoUntil, 0, 0);
    inline_blocks->leave();
    fast_store->leave();
    in_engine = false;
    settle_flash();
    stop_before_insn.store(false, std::memory_order_relaxed);
    if (stop_pc) wr(UC_ARM_REG_PC, *stop_pc | 1);  // the block did not run; the engine's PC may be stale
    // WFE and YIELD are hints: the engine stops after them with an invalid-instruction error
    const thumb::Hint hint = err == UC_ERR_INSN_INVALID || (err == UC_ERR_OK && !stop_requested)
                                 ? hint_ending_block(rd(UC_ARM_REG_PC))
                                 : thumb::Hint::None;
    const bool hinted = hint == thumb::Hint::Wfe || hint == thumb::Hint::Yield;
    if (coverage && (err == UC_ERR_OK || hinted)) coverage_close(rd(UC_ARM_REG_PC));
    if (err == UC_ERR_OK || hinted) resolve_sev();  // the count is final (a fault's is set below)
    if (hinted) {
      // WFE: a registered event is taken and the core goes on, else it sleeps; YIELD does
      // nothing on a single core
      if (hint == thumb::Hint::Wfe && !scs.take_event()) begin_sleep(SleepKind::Wfe);
      skip = SkipState::Watch;
      return;
    }
    if (pending_hit) {
      // stopped after the instruction that touched a watched range
      last_hit = pending_hit;
      pending_hit.reset();
      watch_stop = true;
      skip = SkipState::Watch;
      if (err == UC_ERR_OK) return;
    }
    if (err != UC_ERR_OK) {
      skip = SkipState::Watch;
      if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_FETCH_UNMAPPED ||
          err == UC_ERR_READ_PROT || err == UC_ERR_WRITE_PROT || err == UC_ERR_FETCH_PROT) {
        bus_fault(err);
      } else if (err == UC_ERR_INSN_INVALID) {
        invalid_instruction();
      } else {
        report(std::string("CPU engine error (") + uc_strerror(err) + ") at pc " + hex(rd(UC_ARM_REG_PC)) +
               ": HardFault");
        fault(kUndefInstr, rd(UC_ARM_REG_PC), std::nullopt);
      }
      if (coverage) coverage_close(std::nullopt);  // after the fault set the count back to what ran
      resolve_sev();
      return;
    }
    // a loop is proven only by one iteration inside one run of the engine
    if (skip == SkipState::Verify) skip = SkipState::Watch;
    if (demote_request) demote(*demote_request);
    if (cut_request) {
      add_cut(*cut_request);  // then the block again, with its hook
      until = 0;
      continue;
    }
    if (partial_until != 0) {
      until = partial_until;  // the deadline falls inside the next block: run up to it
      // the engine would find its translation of the whole block first
      remove_translations(partial_block, std::uint64_t{partial_block} + partial_size);
      continue;
    }
    if (!stop_requested && (until == 0 || rd(UC_ARM_REG_PC) != until)) {
      // the engine returns by itself after WFI
      if (hint == thumb::Hint::Wfi) begin_sleep(SleepKind::Wfi);
      skip = SkipState::Watch;
    }
    return;
  }
}

auto Machine::Impl::reset() -> void {
  scs.reset();
  lockup = sleeping = false;
  sev_cycle.reset();
  publish_sleep();
  reset_requested = false;
  hit_breakpoint.reset();
  pending_hit.reset();
  last_hit.reset();
  watch_stop = false;
  skip = SkipState::Watch;
  clean_blocks = 0;
  proven_head = 1;
  t_base = now();
  c_base = 0;
  cycles = slept = block_start = 0;
  time_cache_cycle = ~std::uint64_t{0};
  for (int i = 0; i <= 12; ++i) wr(UC_ARM_REG_R0 + i, 0);
  for (int i = 0; i < 32; ++i) wr(UC_ARM_REG_S0 + i, 0);
  wr(UC_ARM_REG_FPSCR, 0);
  wr(UC_ARM_REG_PRIMASK, 0);
  wr(UC_ARM_REG_BASEPRI, 0);
  wr(UC_ARM_REG_FAULTMASK, 0);
  wr(UC_ARM_REG_XPSR, kXpsrThumb);
  wr(UC_ARM_REG_CONTROL, 0);
  std::uint32_t sp = 0, pc = 0;
  load_word(chip::kFlashBase, sp);
  load_word(chip::kFlashBase + 4, pc);
  wr(UC_ARM_REG_MSP, sp & ~3u);
  wr(UC_ARM_REG_PSP, 0);
  wr(UC_ARM_REG_LR, 0xFFFFFFFF);
  if (unknown_values) randomize_unknown_registers();
  rebuild_flags();
  wr(UC_ARM_REG_PC, pc | 1);
  update_clock();
}

auto Machine::Impl::fill_unknown(std::vector<std::uint8_t>& memory) -> void {
  if (!unknown_values) return std::fill(memory.begin(), memory.end(), 0);
  for (std::size_t i = 0; i < memory.size(); i += 8) {
    const std::uint64_t v = (*unknown_values)();
    for (std::size_t k = 0; k < 8 && i + k < memory.size(); ++k)
      memory[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

auto Machine::Impl::randomize_unknown_registers() -> void {
  auto& g = *unknown_values;
  const auto word = [&g] { return static_cast<std::uint32_t>(g()); };
  for (int i = 0; i <= 12; ++i) wr(UC_ARM_REG_R0 + i, word());
  wr(UC_ARM_REG_PSP, word() & ~3u);  // bits 1:0 read as zero
  for (int i = 0; i < 32; ++i) wr(UC_ARM_REG_S0 + i, word());
  SystemControl::Unknown u;
  u.bfar = word();
  u.mmfar = word();
  u.syst_rvr = word();
  u.syst_cvr = word();
  scs.set_unknown(u);
}

}  // namespace sim
