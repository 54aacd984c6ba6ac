// The machine's inside, shared by the files that implement it along its seams:
//   bus.cpp          memory, register blocks (pages, clock gates, byte lanes, access stamps)
//   exceptions.cpp   exception entry and return, faults, the engine's interrupt hook
//   watchpoints.cpp  data watchpoints (engine memory hooks and an instruction hook)
//   skip.cpp         skipping ahead over provable spins
//   run_loop.cpp     the block hook, deadlines inside blocks, breakpoints, the run loop, time
//   machine.cpp      the engine's set-up and the public API
// Only these files include it.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chip/memory_map.h"
#include "core/coverage.h"
#include "core/dwt.h"
#include "core/engine_patch.h"
#include "core/machine.h"
#include "core/system_control.h"
#include "core/thumb.h"
#include "core/thumb_access.h"

namespace sim {
namespace {

inline std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Unicorn register ids for sim::Reg, in its order
constexpr int kRegIds[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,        UC_ARM_REG_R4,     UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,      UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,    UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,        UC_ARM_REG_XPSR,   UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
static_assert(std::size(kRegIds) == static_cast<std::size_t>(Reg::CONTROL) + 1);

// The state compared at a loop head to prove that the core spins: the core registers, the
// special registers and the floating-point registers.
constexpr std::size_t kSnapshotRegs = 23 + 32 + 1;
constexpr int kCoreSnapshotRegs = 23;
using Snapshot = std::array<std::uint32_t, kSnapshotRegs>;
constexpr std::array<int, kSnapshotRegs> snapshot_ids() {
  std::array<int, kSnapshotRegs> ids{};
  for (std::size_t i = 0; i < 23; ++i) ids[i] = kRegIds[i];
  for (std::size_t i = 0; i < 32; ++i) ids[23 + i] = UC_ARM_REG_S0 + static_cast<int>(i);
  ids[55] = UC_ARM_REG_FPSCR;
  return ids;
}
constexpr std::array<int, kSnapshotRegs> kSnapshotIds = snapshot_ids();

constexpr std::uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr std::uint32_t kXpsrAlign = 1u << 9, kXpsrThumb = 1u << 24;

// CFSR / HFSR / DFSR bits the faults set (declared with the registers: system_control.h)
constexpr std::uint32_t kIaccViol = scs::kCfsrIaccViol;
constexpr std::uint32_t kIbusErr = scs::kCfsrIbusErr, kPreciseErr = scs::kCfsrPreciseErr,
                        kImpreciseErr = scs::kCfsrImpreciseErr, kUnstkErr = scs::kCfsrUnstkErr,
                        kStkErr = scs::kCfsrStkErr;
constexpr std::uint32_t kUndefInstr = scs::kCfsrUndefInstr, kInvState = scs::kCfsrInvState, kInvPc = scs::kCfsrInvPc,
                        kNoCp = scs::kCfsrNoCp;
constexpr std::uint32_t kUnaligned = scs::kCfsrUnaligned;
constexpr std::uint32_t kHfsrVectTbl = scs::kHfsrVectTbl, kHfsrForced = scs::kHfsrForced,
                        kHfsrDebugEvt = scs::kHfsrDebugEvt, kDfsrBkpt = scs::kDfsrBkpt;

// QEMU's exception numbers as the INTR hook reports them
constexpr std::uint32_t kIntrUdef = 1, kIntrSwi = 2, kIntrPrefetchAbort = 3, kIntrDataAbort = 4, kIntrBkpt = 7,
                        kIntrExceptionExit = 8, kIntrNoCp = 17, kIntrInvState = 18, kIntrUnaligned = 22;

// The engine's `until` for a run that has none: an address the core never reaches (the engine
// takes `until` 0 at its word and stops at address 0, as a fetch abort, so that code in the ITCM
// RAM could not run).
constexpr std::uint64_t kNoUntil = ~std::uint64_t{0};

// Where call() returns to: the end of the flash, erased in any image this board can hold
// alongside it; the engine never executes it, the breakpoint there stops the run first.
constexpr std::uint32_t kCallReturn = chip::kFlashBase + chip::kFlashSize - 0x10;

}  // namespace

struct Machine::Impl {
  // One register block's address range, as one mapping in the engine.
  struct Page {
    Peripheral* model = nullptr;
    std::uint32_t model_base = 0;
    const Line* gate = nullptr;  // the block's clock gate (its RCC enable bit), or none
  };
  struct Region {
    Impl* impl = nullptr;
    std::string name;
    std::uint32_t base = 0, size = 0;
    bool reported = false;       // the firmware's first use of what is not modelled there, told
    bool debugger_told = false;  // the same for a debugger's reads
    std::vector<Page> pages;
  };
  static constexpr std::uint8_t kBreakpointInside = 1 << 7;  // BlockInfo effects of our own
  static constexpr unsigned kAccessSlots = 12;
  struct BlockInfo {
    std::uint32_t addr = 1;  // odd: matches no block
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    std::uint8_t effects = 0;
    // For the n-th register-block access the block makes: the index of its instruction
    std::uint8_t accesses = 0;
    std::array<std::uint8_t, kAccessSlots> access_insn{};
    Coverage::Run* coverage_run = nullptr;  // the block run whole, while coverage is recorded
  };
  struct Recorded {
    std::uint64_t offset;  // cycles from the loop head to the start of the accessing block
    BusAccess access;
  };
  enum class SkipState { Watch, Verify };

  Machine& self;
  Scheduler& sched;
  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> flash, ram, itcm;
  std::optional<std::mt19937_64> unknown_values;  // Machine::randomize_unknown
  void fill_unknown(std::vector<std::uint8_t>& memory);
  void randomize_unknown_registers();
  std::vector<std::unique_ptr<Region>> regions;
  SystemControl scs;
  Dwt dwt;
  Clock core_clock{"HCLK", 16'000'000};            // the core's clock input; its rate is taken in update_clock()
  std::vector<std::unique_ptr<AnyOf>> irq_inputs;  // the NVIC's inputs, device lines 0..97
  uc_hook block_hook_id = 0, intr_hook_id = 0, unmapped_hook_id = 0, translation_hook_id = 0;
  engine::CodeBuffer code_buffer;
  std::unique_ptr<engine::FastStore> fast_store;
  // The block hook's common case in the translated code (engine::InlineBlocks): the facts of
  // each armed translation's block (slot_facts[slot index], what `running` points at while it
  // runs), and what the translated code reads of the run, kept for each run of the engine.
  std::unique_ptr<engine::InlineBlocks> inline_blocks;
  std::deque<BlockInfo> slot_facts;
  bool inline_coverage = false, inline_skip_ahead = true;
  void arm(engine::InlineBlocks::Slot& s, std::uint32_t addr, std::uint32_t size);

  // time
  std::uint64_t hz = 16'000'000;  // HSI, the clock after reset
  Time t_base = 0;
  std::uint64_t c_base = 0;
  std::uint64_t cycles = 0, slept = 0, skipped = 0;
  std::uint64_t block_start = 0;  // cycle count at the start of the running block
  std::uint32_t block_addr = 0, block_size = 0;
  const BlockInfo* running = nullptr;            // the running block
  unsigned block_accesses = 0;                   // register-block accesses it made so far
  std::uint64_t access_cycle = 0;                // cycle of the instruction making the current access
  std::optional<std::uint64_t> attention_cycle;  // where a model asked for attention
  bool in_engine = false;

  // run control
  std::uint64_t stop_at = 0;
  Time stop_event = ~Time{0};                                             // the event time stop_at was computed for
  std::uint64_t time_cache_cycle = ~std::uint64_t{0}, time_cache_hz = 0;  // access_time() of the current block
  Time time_cache = 0;
  bool stop_requested = false;
  std::uint32_t partial_until = 0;  // fallback for a deadline inside a block: run up to this instruction
  std::uint32_t partial_block = 0, partial_size = 0;  // ... of this block
  std::optional<std::uint32_t> stop_pc;               // the block hook stopped the engine before this block
  // Deadlines inside a block: instructions that carry an engine code hook of their own, each
  // put where a deadline (or a breakpoint) once fell. The block hook arms `cut_at` with the
  // instruction where the deadline falls; the code hook stops there. A hook costs a call each
  // time its instruction runs, so one that runs often between the deadlines it serves (an
  // instruction of a hot loop, in compute-bound code) goes again: its deadlines take the fallback.
  struct Cut {
    Impl* impl = nullptr;
    std::uint32_t addr = 0;  // the instruction
    uc_hook hook = 0;
    std::uint64_t calls = 0;       // runs of the instruction since the hook was last armed
    std::uint64_t last_armed = 0;  // when (in armings), for eviction
  };
  // With the counting code on (engine::InlineBlocks) the cuts share one code hook whose calls
  // the translated code makes only at the armed instruction: a cut then costs a compare, and
  // no cut's hook is ever too costly to keep.
  static constexpr std::size_t kMaxCuts = 16, kMaxInlineCuts = 256;
  std::vector<std::unique_ptr<Cut>> cuts;
  uc_hook inline_cut_hook_id = 0;
  bool inline_cut_tried = false;
  static void on_inline_cut(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  std::uint64_t armings = 0;
  std::uint32_t cut_at = 1;                     // odd: nothing armed
  std::uint64_t cut_cycles = 0;                 // the cycle count at that instruction
  std::optional<std::uint32_t> cut_request;     // an instruction to give a hook
  std::optional<std::uint32_t> demote_request;  // an instruction whose hook costs too much
  // runs of a hooked instruction between two armings above which its hook goes (about the cost
  // of one fallback: two or three translations)
  static constexpr std::uint64_t kHotCalls = 2'000;
  static constexpr std::size_t kMaxHot = 1024;
  std::vector<std::uint32_t> hot_insns;  // demoted instructions
  std::uint64_t translations_since_flush = 0;
  std::atomic<bool> halt_request{false};
  bool sleeping = false, lockup = false;
  // The core's sleep (ARMv7-M B1.5.18, "Power management"): WFI and sleep-on-exit wake for an
  // exception that would pre-empt with PRIMASK ignored; WFE for a WFE wake-up event (the event
  // register) or an exception that would be taken. `sleep_deep`: SCR.SLEEPDEEP when the sleep
  // began. The core's SLEEPING and SLEEPDEEP outputs follow them for the chip (publish_sleep),
  // and its RXEV input sets the event register.
  enum class SleepKind : std::uint8_t { Wfi, Wfe };
  SleepKind sleep_kind = SleepKind::Wfi;
  bool sleep_deep = false;
  Line sleeping_out{"SLEEPING"}, sleep_deep_out{"SLEEPDEEP"}, rxev_in{"RXEV"};
  void begin_sleep(SleepKind kind) {
    sleeping = true;
    sleep_kind = kind;
    sleep_deep = scs.sleep_deep();
    stop_at = std::min(stop_at, cycles);
  }
  void publish_sleep();
  // SEV runs as a no-op in the engine: the block that holds one leaves here the cycle count at
  // which its first SEV executes, and once the count has gone past it the event register is set
  // (at the engine's return, or when a later block is counted). A SEV under an IT block counts
  // whether its condition passes or not (a spurious event, which WFE tolerates: it may complete
  // for no reason at all, ARMv7-M B1.5.18).
  std::optional<std::uint64_t> sev_cycle;
  void sev_counted(std::uint32_t addr, std::uint32_t size);
  void resolve_sev() {
    if (sev_cycle && cycles > *sev_cycle) scs.send_event();
    sev_cycle.reset();
  }
  // The hint that ended the block that ran last, the engine's PC right after it (WFI, WFE and
  // YIELD end a translated block; WFE and YIELD make the engine stop with an invalid-instruction
  // error, which is no error here).
  thumb::Hint hint_ending_block(std::uint32_t pc);
  bool reset_requested = false;  // a model asked for a system reset (request_system_reset)
  std::optional<std::uint32_t> hit_breakpoint;
  std::optional<std::uint32_t> resume_skip;
  std::optional<std::uint32_t> stopped_at_breakpoint;  // PC of the last stop at a breakpoint
  std::uint32_t engine_start_pc = 1;                   // where the current run of the engine started
  std::uint64_t engine_start_cycles = 0;               // ... and the cycle count there
  bool exact_stop = false;                             // stepping: a deadline stops at its instruction
  std::map<std::uint32_t, unsigned> breakpoint_refs;

  // watchpoints: engine memory hooks on their ranges, and an instruction hook that knows
  // which instruction is running and stops the engine between two instructions
  struct Watch {
    std::uint32_t address = 0, length = 0;
    WatchKind kind = WatchKind::Write;
    uc_hook read_hook = 0, write_hook = 0;
  };
  std::vector<Watch> watches;            // the set, as the debugger left it
  std::vector<Watch> installed_watches;  // the set the engine hooks are for
  uc_hook code_hook_id = 0;
  std::uint32_t current_insn = 0;             // address of the running instruction (while watching)
  std::atomic<bool> stop_before_insn{false};  // the instruction hook stops before the next one
  bool block_counted = false;                 // the block hook counted the running block's instructions
  std::optional<WatchHit> pending_hit, last_hit;
  bool watch_stop = false;  // the last engine run ended at a watchpoint

  // coverage, while recorded: the counted block stays open until the next block starts or the
  // engine returns; then the cycle count says how many of its instructions ran (a deadline, a
  // watchpoint or a fault sets it back to the instructions that did) and the next address says
  // which way a conditional branch at its end went
  std::unique_ptr<Coverage> coverage;
  bool coverage_open = false;
  std::uint32_t coverage_count = 0;     // instructions of the open block
  BlockInfo* coverage_block = nullptr;  // its cached facts, which keep its run once known
  void coverage_opened(BlockInfo& b) {
    coverage_open = true;
    coverage_count = b.count;
    coverage_block = &b;
  }
  void coverage_close(std::optional<std::uint32_t> next);

  // fault capture
  bool fault_seen = false;
  bool fault_write = false;
  std::uint32_t fault_address = 0;

  // skipping: the proof that a loop spins is broken by what the bus reports (a write, a read
  // whose value may change by itself) and by what exceptions report (an entry, a return, an
  // engine interrupt), each through disturb_loop()
  void disturb_loop() { skip_dirty = true; }
  SkipState skip = SkipState::Watch;
  bool skip_dirty = false;
  // clean blocks in a row before a loop is tried (measured with bench_poll: 8 gives the
  // cheapest tick of 8, 16, 32, 64 and 128; see sim/core/README.md)
  static constexpr std::uint32_t kSkipThreshold = 8;
  std::uint32_t clean_blocks = 0, skip_threshold = kSkipThreshold, skip_failures = 0, verify_blocks = 0;
  std::uint32_t head = 0;
  std::uint32_t proven_head = 1;     // the head of the last loop proven (odd: none)
  std::uint32_t head_arrivals = 0;   // at it since the last block that broke a proof
  bool loop_has_breakpoint = false;  // a block of the loop under verification holds a breakpoint
  std::uint64_t head_cycle = 0;
  Snapshot head_state{};
  std::vector<Recorded> recorded;
  Machine::Stats stats;

  static constexpr std::size_t kBlockCacheSize = 1u << 16;
  std::vector<BlockInfo> block_cache = std::vector<BlockInfo>(kBlockCacheSize);
  // For each 1 KB page of the flash, through the AXIM and then the ITCM interface: the slots of
  // block_cache that hold a block over it (possibly overwritten since), so that a breakpoint
  // forgets the facts of the blocks it lies in and no others. A list that grows past
  // kMaxPageBlocks (slots overwritten and filled again, over and over) forgets everything.
  static constexpr std::size_t kFlashPages = chip::kFlashSize / chip::kPage;
  static constexpr std::size_t kMaxPageBlocks = 4096;
  std::vector<std::vector<std::uint32_t>> page_blocks = std::vector<std::vector<std::uint32_t>>(2 * kFlashPages);
  BlockInfo scratch_block;

  Impl(Machine& m, Scheduler& s)
      : self(m),
        sched(s),
        flash(chip::kFlashSize, 0xFF),
        ram(chip::kRamSize, 0),
        itcm(chip::kItcmRamSize, 0),
        scs([this] { return in_engine ? access_cycle : cycles; }, [this] { changed(); },
            [this](const std::string& message) { report(message); },
            [this] {
              return SystemControl::Masks{rd(UC_ARM_REG_BASEPRI), rd(UC_ARM_REG_FAULTMASK)};
            }),
        dwt([this] { return (in_engine ? access_cycle : cycles) - slept; }, [this] { return scs.trace_enabled(); },
            [this](const std::string& message) { report(message); }) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open the engine");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7), "select the Cortex-M7");
    // the first mapping initialises the engine, which makes its code buffer
    code_buffer.find([&] {
      check(uc_mem_map_ptr(uc, chip::kItcmRamBase, itcm.size(), UC_PROT_ALL, itcm.data()), "map ITCM RAM");
    });
    check(uc_mem_map_ptr(uc, chip::kItcmFlashBase, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map the flash (ITCM)");
    check(uc_mem_map_ptr(uc, chip::kFlashBase, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map the flash");
    check(uc_mem_map_ptr(uc, chip::kRamBase, ram.size(), UC_PROT_ALL, ram.data()), "map the RAM");
    fast_store = std::make_unique<engine::FastStore>(uc);
    fast_store->on_translation = [this] { translated(); };
    // The flash is read-only to the core's stores, which reach the flash interface through the
    // engine's protection check: they keep the slow path.
    fast_store->keep_slow(chip::kItcmFlashBase, chip::kItcmFlashBase + chip::kFlashSize);
    fast_store->keep_slow(chip::kFlashBase, chip::kFlashBase + chip::kFlashSize);
    for (const auto& b : chip::core_blocks()) add_region(std::string(b.name), b.base, b.size);
    Region* scs_region = region_at(chip::kScsBase);
    for (auto& p : scs_region->pages) p = Page{&scs, chip::kScsBase, nullptr};
    Region* dwt_region = region_at(chip::kDwtBase);
    for (auto& p : dwt_region->pages) p = Page{&dwt, chip::kDwtBase, nullptr};
    // A new clock rate set by a register access counts from the next instruction: the run loop
    // takes it when the engine stops. Between runs it counts from now.
    core_clock.subscribe([this](std::uint64_t) {
      if (in_engine)
        sched.request_attention();
      else
        update_clock();
    });
    for (unsigned irq = 0; irq < exc::kIrqLines; ++irq) {
      irq_inputs.push_back(std::make_unique<AnyOf>("IRQ" + std::to_string(irq)));
      // A request that rises is looked at at once: the run loop stops after the access.
      irq_inputs.back()->output().subscribe([this, irq](bool level) {
        scs.set_irq_level(irq, level);
        if (level) sched.request_attention();
      });
    }
    check(uc_hook_add(uc, &block_hook_id, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0),
          "add block hook");
    inline_blocks = std::make_unique<engine::InlineBlocks>(uc, block_hook_id, reinterpret_cast<void*>(&on_block), this,
                                                           &on_block_slot, inline_fields(), *fast_store);
    check(uc_hook_add(uc, &intr_hook_id, UC_HOOK_INTR, reinterpret_cast<void*>(&on_intr), this, 1, 0),
          "add interrupt hook");
    check(uc_hook_add(uc, &unmapped_hook_id, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT,
                      reinterpret_cast<void*>(&on_unmapped), this, 1, 0),
          "add fault hook");
    check(uc_hook_add(uc, &translation_hook_id, UC_HOOK_EDGE_GENERATED, reinterpret_cast<void*>(&on_translation), this,
                      1, 0),
          "add translation hook");
    rxev_in.subscribe([this](bool level) {
      if (level) scs.send_event();
    });
  }
  ~Impl() {
    if (!uc) return;
    // the engine's uc_close leaves the write bitmaps of pages that hold translated code (made
    // after ten stores into such a page) allocated; dropping the translations frees them
    for (const auto& [base, size] : kCodeMemories) uc_ctl_remove_cache(uc, base, std::uint64_t{base} + size);
    uc_close(uc);
  }

  static void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("CPU engine: cannot ") + what + ": " + uc_strerror(e));
  }

  void report(const std::string& message) {
    if (self.on_report) self.on_report("f746sim: " + message);
  }

  // ------------------------------------------------------------ registers
  std::uint32_t rd(int id) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void wr(int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }
  // Registers read or written in one call of the engine's register API, in the order added:
  // the same as one call each, without the engine's per-call overhead (exception entry and
  // return move up to 24 registers).
  struct RegBatch {
    std::array<int, 32> ids{};
    std::array<std::uint32_t, 32> values{};
    int count = 0;
    void add(int id, std::uint32_t v = 0) {
      ids[static_cast<std::size_t>(count)] = id;
      values[static_cast<std::size_t>(count++)] = v;
    }
    std::uint32_t operator[](std::size_t i) const { return values[i]; }
  };
  void rd(RegBatch& b) const {
    std::array<void*, 32> p{};
    for (std::size_t i = 0; i < static_cast<std::size_t>(b.count); ++i) p[i] = &b.values[i];
    uc_reg_read_batch(uc, b.ids.data(), p.data(), b.count);
  }
  void wr(RegBatch& b) {
    std::array<void*, 32> p{};
    for (std::size_t i = 0; i < static_cast<std::size_t>(b.count); ++i) p[i] = &b.values[i];
    uc_reg_write_batch(uc, b.ids.data(), p.data(), b.count);
  }
  // PC writes carry bit 0 set: the engine takes it as the Thumb state.
  // Rebuilds the engine's cached mode flags after xPSR or CONTROL changed.
  void rebuild_flags() { wr(UC_ARM_REG_APSR_NZCV, rd(UC_ARM_REG_APSR_NZCV)); }
  // The same, then the PC written (bit 0 set), in one call.
  void rebuild_flags(std::uint32_t pc) {
    RegBatch b;
    b.add(UC_ARM_REG_APSR_NZCV, rd(UC_ARM_REG_APSR_NZCV));
    b.add(UC_ARM_REG_PC, pc);
    wr(b);
  }

  // The state at the head of a loop, taken from the block hook before the block at `head`
  // runs (the engine's PC is stale there: the head is the PC). The floating-point registers
  // only while CONTROL.FPCA says the FPU is in use: the first floating-point instruction sets
  // it, so a loop that starts without it and keeps its state cannot have touched them.
  Snapshot snapshot(std::uint32_t head_pc) const;

  // ------------------------------------------------------------ memory
  std::uint8_t* host(std::uint32_t a, std::uint32_t len = 1) {
    const auto in = [&](std::uint32_t base, std::size_t size) { return a - base < size && size - (a - base) >= len; };
    if (in(chip::kFlashBase, flash.size())) return flash.data() + (a - chip::kFlashBase);
    if (in(chip::kItcmFlashBase, flash.size())) return flash.data() + (a - chip::kItcmFlashBase);
    if (in(chip::kRamBase, ram.size())) return ram.data() + (a - chip::kRamBase);
    if (in(chip::kItcmRamBase, itcm.size())) return itcm.data() + (a - chip::kItcmRamBase);
    return nullptr;
  }
  std::uint16_t half(std::uint32_t a) {
    const std::uint8_t* p = host(a, 2);
    return p ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
  }
  // Memory as the core's stacking sees it (RAM only in practice).
  bool load_word(std::uint32_t a, std::uint32_t& v);
  bool store_word(std::uint32_t a, std::uint32_t v);
  void invalidate_code(std::uint32_t a, std::uint32_t len);
  // The memories code can run from: the flash, its ITCM alias, the RAM, the ITCM RAM.
  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> kCodeMemories{
      {{chip::kFlashBase, chip::kFlashSize},
       {chip::kItcmFlashBase, chip::kFlashSize},
       {chip::kRamBase, chip::kRamSize},
       {chip::kItcmRamBase, chip::kItcmRamSize}}};
  // Every translation: those of the four memories code can run from (the register blocks are
  // engine I/O, never executed). The engine walks its page table over the range it is given, so
  // the whole address space would cost about 100 ms.
  void invalidate_all_code();
  void remove_translations(std::uint64_t begin, std::uint64_t end);
  // Every new translation takes space in the engine's code buffer, which 2.0.1 gives back only
  // when it is full (and a full buffer has crashed it). Well before that, the translations are
  // flushed whole; with the cut hooks a steady run makes none, so this is for code that keeps
  // changing (code in RAM written again and again) and for the fallback below.
  static void on_translation(uc_engine*, uc_tb*, uc_tb*, void* user);
  // A block translated: counted for the flush, told by the redirected translator (every one) or
  // else by the edge hook (not all).
  void translated();
  static constexpr std::uint64_t kTranslationsPerFlush = 10'000;
  void recycle_code_buffer();

  // ------------------------------------------------------------ bus masters
  // The buses as a DMA controller reaches them (SystemBus, bus.cpp): the RAM (the DTCM through
  // the core's AHB slave port, and SRAM1/2) and the flash and system memory on the AXIM
  // interface, and the register blocks of the peripheral buses. RM0385 ("Embedded SRAM",
  // "Memory map"): the ITCM RAM is the CPU's alone, and so is the ITCM interface of the flash;
  // the private peripheral bus is the core's. Those, and addresses where the chip has nothing,
  // answer a master with a bus error.
  struct MasterPort final : SystemBus {
    explicit MasterPort(Impl& impl) : m(impl) {}
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;
    bool plain_memory(std::uint32_t address, std::uint32_t length, bool for_write) const override;
    std::uint8_t* memory(std::uint32_t address, std::uint32_t length, bool for_write) override;
    Region* registers(std::uint32_t address) const;  // a register block a master reaches, or null
    Impl& m;
  };
  MasterPort master_port{*this};
  // The RAM's 1 KB pages the core has run code from (marked as the block hook first sees each
  // block there, never cleared): a master's write into one drops the translations of what it
  // wrote before the core runs on, as a debugger's write does. Masters write between the core's instructions,
  // in events or in a register access; the range waits for the next start of the engine, and
  // a write during a run stops it at the end of its block.
  std::vector<bool> code_pages = std::vector<bool>(chip::kRamSize / chip::kPage);
  std::uint32_t master_code_lo = 0, master_code_hi = 0;  // [lo, hi): written over translated code
  void master_wrote(std::uint32_t a, std::uint32_t len);
  void drop_code_written_by_masters();

  // ------------------------------------------------------------ the flash
  // The flash's cells as the flash interface changes them.
  struct FlashCells final : FlashArray {
    explicit FlashCells(Impl& impl) : m(impl) {}
    std::span<std::uint8_t> bytes() override { return m.flash; }
    void changed(std::uint32_t offset, std::uint32_t length) override { m.flash_changed(offset, length); }
    Impl& m;
  };
  FlashCells flash_cells{*this};
  FlashStores* flash_stores = nullptr;
  // The core's code in the flash, by 1 KB page of the flash: a page from which a block was
  // decoded (and so may have been translated) since the page last changed. A change elsewhere
  // leaves the translations alone.
  static constexpr std::uint32_t kFlashPage = 1024;
  std::vector<bool> flash_code = std::vector<bool>(chip::kFlashSize / kFlashPage);
  void mark_flash_code(std::uint32_t addr, std::uint32_t size);
  // A store the interface took while the engine ran: the engine writes the stored bytes into
  // the cells right after the hook; the cells the interface left there go back before anything
  // reads them (the next store to the flash, or the engine's return).
  struct FlashFixup {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::array<std::uint8_t, 8> cells{};
  };
  std::optional<FlashFixup> flash_fixup;
  // An unaligned store the engine writes again byte by byte: the bytes still to come.
  unsigned flash_store_bytes_left = 0;
  std::uint32_t flash_store_next_byte = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> flash_changes;  // code changed while the engine ran
  void flash_changed(std::uint32_t offset, std::uint32_t length);
  // A store to the flash's AXIM interface, from the engine's write-protection hook.
  bool flash_store(std::uint32_t address, unsigned size, std::uint64_t value);
  void apply_flash_fixup();
  // After the engine returns: the cells as the interface left them, the translations of code
  // that changed dropped.
  void settle_flash();

  // ------------------------------------------------------------ bus
  Region* region_at(std::uint32_t a);
  void add_region(std::string name, std::uint32_t base, std::uint32_t size);
  void declare_block(std::string name, std::uint32_t base, std::uint32_t size);

  void map(std::uint32_t base, std::uint32_t size, Peripheral& model, const Line* gate);

  // The cycle of the instruction that makes the next register-block access of the running
  // block: the n-th access belongs to the n-th instruction that can make one (a load or store
  // through a general register; LDM/STM once per register).
  std::uint64_t next_access_cycle();
  Time access_time();

  // One aligned word of a register block: read through its model (or 0).
  std::uint32_t word_read(Region& r, std::uint32_t addr, std::uint32_t mask, bool& stable);
  void word_write(Region& r, std::uint32_t addr, std::uint32_t value, std::uint32_t mask);
  void not_modelled(Region& r);
  // A debugger's read there met something the board does not model (DebuggerRead): said once
  // per block, where the models would say it register by register, field by field.
  void debugger_read_unmodelled(Region& r);
  // A block answered a write with a bus error: the core takes an imprecise BusFault.
  void write_bus_error(Region& r, std::uint32_t addr);

  static std::uint32_t lane_mask(unsigned bytes) { return bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1); }

  std::uint64_t bus_read(Region& r, std::uint64_t offset, unsigned size);

  void bus_write(Region& r, std::uint64_t offset, unsigned size, std::uint64_t value);

  // A model may have scheduled an event sooner than the deadline of this run, or asked for
  // attention: stop the engine in time.
  void after_access();

  // The system control space changed something the run loop depends on.
  void changed();

  static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);

  // ------------------------------------------------------------ time
  // (held at the end of time's range: the first cycle at or past its last picosecond is there)
  // While the core's clock is stopped (hz 0: Stop, Standby) the cycle count stands still and
  // time is t_base alone, moved on by the run loop from event to event.
  Time time_of(std::uint64_t c) const {
    if (hz == 0) return t_base;
    const Wide t = t_base + static_cast<Wide>(c - c_base) * kS / hz;
    return t > kTimeEnd ? kTimeEnd : static_cast<Time>(t);
  }
  Time now() const { return time_of(cycles); }
  // The first cycle count at which the time is at least t.
  std::uint64_t cycles_for(Time t) const;
  void update_clock();

  // ------------------------------------------------------------ blocks
  static std::size_t cache_index(std::uint32_t addr, std::uint32_t size) {
    return ((addr >> 1) ^ (size << 7)) & (kBlockCacheSize - 1);
  }
  // Instruction count and effects of a translated block. Blocks in the flash are cached; code
  // in RAM may be rewritten under the same address and size, so it is decoded every time.
  BlockInfo& block_info(std::uint32_t addr, std::uint32_t size);
  struct Halfwords {  // the code as thumb::walk reads it
    Impl* m;
    std::uint16_t operator()(std::uint32_t a) const { return m->half(a); }
  };
  // Where a deadline `k` instructions into the block at `addr` stops it: moved past an IT block
  // (the code hooks cannot stop inside one), unless the stop must be exact (a step).
  // `it_left`: entry_it_left(addr).
  thumb::Position deadline_position(std::uint32_t addr, std::uint32_t size, std::uint32_t k, std::uint32_t it_left);
  // The first instruction of the block at `addr` with a breakpoint on it, from the block's start
  // or, `resuming` from a breakpoint there, after it; the block's count as its index when none.
  // Breakpoints are instruction addresses, as the FPB's comparators match them: one on a
  // halfword where no instruction of the block starts (the second halfword of a 32-bit
  // instruction) is never reached, and one on an instruction inside an IT block is reached
  // whether its condition passes or not (ARMv7-M, "Flash Patch and Breakpoint unit": a
  // breakpoint is taken on the instruction before it executes, and a conditional instruction
  // is executed, as a no-op when its condition fails).
  thumb::Position breakpoint_position(std::uint32_t addr, std::uint32_t size, bool resuming, std::uint32_t it_left);
  // The instructions of an IT block the block at `addr` begins inside of: the first block of a
  // run of the engine starts where the core stopped, which may be inside one (its ITSTATE is
  // in the xPSR); any other block starts at a branch target or after a whole block, outside (but
  // for a translation the engine ends inside an IT block at its size limit or a page boundary,
  // which is not looked for: a deadline there is not moved past the IT block's end).
  std::uint32_t entry_it_left(std::uint32_t addr) const;

  // Stops the engine before the block at `addr`, which then does not run. Once any engine code
  // hook exists, the engine leaves the PC where it last synchronised it after such a stop: the
  // run loop writes it back to `addr`.
  void stop_engine(std::uint32_t addr);
  // Stops the engine from the interrupt hook (the PC is left as the hook set it).
  void stop_engine_in_intr();
  // The cut hook at `a`, if there is one.
  Cut* cut_for(std::uint32_t a) const;
  // The code hook of a cut instruction: stops before it when armed. The block hook had
  // counted the whole block; the count goes back to that instruction. Unarmed and run too
  // often, it stops there all the same to have its hook taken away.
  static void on_cut(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user);
  void cut_hit(uc_engine* engine);
  // Gives the instruction its code hook (outside the engine); the translations that hold it are
  // made again, with the call. With all hooks in use, the one armed longest ago goes first.
  void add_cut(std::uint32_t a);
  // Takes the hook off the instruction at `a` (and the call out of its translations); from
  // then on the deadlines there take the fallback.
  void demote(std::uint32_t a);
  void remove_cut(std::uint32_t a);
  bool hot(std::uint32_t a) const;

  // The hot path: a cached block that ends before the deadline, with nothing else to do.
  // (With engine::InlineBlocks on, the translated code does this itself for armed blocks and
  // calls the hook through on_block_slot for the rest.)
  static void on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    auto& m = *static_cast<Impl*>(user);
    const auto addr = static_cast<std::uint32_t>(address);
    ++m.stats.block_hook_calls;
    if (m.coverage) m.coverage_close(addr);
    BlockInfo& e = m.block_cache[cache_index(addr, size)];
    const std::uint64_t end = m.cycles + e.count;
    if (e.addr != addr || e.size != size || end > m.stop_at || m.skip != SkipState::Watch ||
        (e.effects & (kBreakpointInside | thumb::kSev)) || m.halt_request.load(std::memory_order_relaxed) ||
        ((e.effects & thumb::kFpu) && m.scs.lazy_fp_active()))  // a deferred FP save is due
      return m.block(addr, size);
    if (m.self.skip_ahead) {
      if ((e.effects & (thumb::kStore | thumb::kSleep)) || m.skip_dirty) {
        m.clean_blocks = 0;
        m.head_arrivals = 0;
        m.skip_dirty = false;
      } else if (m.clean_blocks + 1 >= m.skip_threshold || addr == m.proven_head) {
        return m.block(addr, size);
      } else {
        ++m.clean_blocks;
      }
    }
    m.block_start = m.cycles;
    m.block_addr = addr;
    m.block_size = size;
    m.running = &e;
    m.block_accesses = 0;
    m.cycles = end;
    m.block_counted = true;
    if (m.coverage) m.coverage_opened(e);
    if ((e.effects & thumb::kMaskChange) && m.scs.any_pending()) m.stop_at = std::min(m.stop_at, m.cycles);
  }

  // The hook as the counting code calls it (the engine argument is the translation's slot):
  // the hook, then the slot armed with the block's facts if the code can count it itself.
  static void on_block_slot(uc_engine* slot, std::uint64_t address, std::uint32_t size, void* user) {
    auto& m = *static_cast<Impl*>(user);
    on_block(m.uc, address, size, user);
    m.arm(*reinterpret_cast<engine::InlineBlocks::Slot*>(slot), static_cast<std::uint32_t>(address), size);
  }
  engine::InlineBlocks::Fields inline_fields();

  // Every other case: first sight of a block, a deadline, stepping, loop detection.
  //
  // Stopping the engine from this hook stops it before the block runs. Breakpoints work the
  // same way (the engine's per-instruction code hooks would break that): a breakpoint at the
  // block's start stops here; one inside the block is reached by running up to it.
  void block(std::uint32_t addr, std::uint32_t size);

  // ------------------------------------------------------------ watchpoints
  // Installed only while watchpoints exist. A stop here comes before the instruction at
  // `address` runs (the engine keeps the PC there); when the block hook had already counted
  // the whole block, the count goes back to this instruction.
  static void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user);
  // Instructions of the running block before `a`; `in_it` when `a` lies inside an IT block.
  std::uint32_t index_in_block(std::uint32_t a, bool& in_it);

  static void on_watch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user);
  // The Cortex-M7's debug unit (DWT) has four comparators: a debugger gets no more, as from a
  // probe. The engine hooks follow the set lazily, before the next run, so that the inserts and
  // removals a debugger sends around a stop drop the translations once, or not at all when
  // the set comes back as it was.
  static constexpr std::size_t kWatchComparators = 4;
  // A DWT comparator matches an address with its low DWT_MASKn bits ignored (ARMv7-M, "DWT
  // comparator masks"): it watches 2^MASK bytes aligned to their size, nothing else. The
  // largest MASK is the implementation's; the board takes up to 15 (32 KiB), the largest that
  // OpenOCD's Cortex-M driver programs.
  static constexpr std::uint32_t kWatchMaxLength = 1u << 15;
  static constexpr bool comparator_can_watch(std::uint32_t address, std::uint32_t length) {
    return length != 0 && length <= kWatchMaxLength && (length & (length - 1)) == 0 && (address & (length - 1)) == 0;
  }
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);

  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  // Makes the engine hooks match the watchpoints: memory hooks on each range and the
  // instruction hook while there is one; translations made before carry the old hooks.
  void install_watch_hooks();

  // Skip-ahead bookkeeping; true to stop the engine before this block.
  // Skip-ahead bookkeeping, from the block hook before the block at `addr` runs: counts clean
  // blocks, starts the proof of a loop at its head (a snapshot, in the hook: no stop), and at the
  // head's return finishes it, which may move the count on by whole iterations.
  void track(std::uint32_t addr, const BlockInfo& b);

  // ------------------------------------------------------------ exceptions
  std::uint32_t current_priority_masks(std::uint32_t& basepri, std::uint32_t& faultmask);
  std::optional<unsigned> preempting();
  int execution_priority();

  void enter_lockup(const std::string& why);

  // Exception entry: stacks the frame on the stack in use, then starts the handler.
  // False when the entry itself failed (a lockup).
  bool enter(unsigned n, std::uint32_t return_address);

  // Exception return, from an EXC_RETURN value branched to in handler mode.
  bool exception_return(std::uint32_t exc_return);
  // Lazy FP state preservation: the FPCCR ready bits of an entry that defers the FP words, and
  // the deferred save itself, made before a block with a floating-point instruction runs while
  // FPCCR.LSPACT is set.
  std::uint32_t lazy_fp_ready_bits(bool handler, std::uint32_t control);
  void lazy_fp_save();

  // A synchronous fault at `pc` (the instruction that faulted): escalates to HardFault and
  // enters it, or locks up. `cfsr` bits say what happened.
  // A debug event (BKPT) escalated to HardFault sets HFSR.DEBUGEVT instead of FORCED.
  bool fault(std::uint32_t cfsr, std::uint32_t pc, std::optional<std::uint32_t> bfar, bool debug_event = false);

  static void on_intr(uc_engine*, std::uint32_t intno, void* user) { static_cast<Impl*>(user)->intr(intno); }

  void intr(std::uint32_t intno);

  // Also the path of the core's stores to the flash (the engine's write-protection fault), to the
  // flash interface when one takes them.
  static bool on_unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                          void* user);

  // The exception a fault of `cfsr` is taken as now: its own configurable one (MemManage,
  // BusFault, UsageFault) when that is enabled and its priority allows, else HardFault.
  unsigned fault_exception(std::uint32_t cfsr);
  // ": IACCVIOL, HardFault": what the reports of a fault end in.
  std::string fault_words(const char* status, std::uint32_t cfsr);

  // The engine stopped at an instruction it does not execute (UC_ERR_INSN_INVALID; the PC is
  // that instruction's): the usage fault the core takes there, told in the firmware's words.
  bool invalid_instruction();

  // The engine stopped with a memory error: a bus fault.
  bool bus_fault(uc_err err);
  // The instruction of the running block that made a faulting access: its address, its number
  // in the block, its IT state, and its base register's write-back (for a store that completes).
  struct FaultingAccess {
    std::uint32_t pc;
    std::uint32_t index;
    std::uint8_t it_state;
    std::optional<std::pair<unsigned, std::uint32_t>> writeback;
  };
  FaultingAccess faulting_access(std::uint32_t address, bool write);
  void set_it_state(std::uint8_t it);
  static int core_register_id(unsigned n);  // r0..r15 as the engine numbers them

  // ------------------------------------------------------------ breakpoints
  void add_breakpoint(std::uint32_t a);
  void remove_breakpoint(std::uint32_t a);
  // The cached block facts (which include the breakpoints) are stale.
  void forget_blocks() {
    std::fill(block_cache.begin(), block_cache.end(), BlockInfo{});
    for (auto& slots : page_blocks) slots.clear();
    if (inline_blocks) inline_blocks->disarm_all();
  }
  // Only the cached facts of the blocks over `a` (a breakpoint's insert or removal).
  void forget_blocks_at(std::uint32_t a);
  // The page_blocks list of the flash page holding `a` (through either interface), if any.
  std::vector<std::uint32_t>* blocks_of_page(std::uint32_t a);
  bool breakpoint_in(std::uint32_t lo, std::uint32_t hi) const;

  // ------------------------------------------------------------ run loop
  std::uint64_t deadline(Time limit);

  // Brings the board up to date with the core: time, events, the clock rate, SysTick.
  void sync();

  bool wake_condition();
  // The core's clock is stopped: nothing executes; time goes on to the next event or `limit`.
  void idle_without_clock(Time limit);

  // At the loop head again, inside the same run of the engine: the same state and nothing in
  // between that could change it prove a fixed point.
  void finish_skip_verification(std::uint32_t head_pc);

  StopReason run(Time limit);

  void run_engine();

  void reset();
};

}  // namespace sim
