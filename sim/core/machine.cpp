// The run loop, the bus and the exception entry/return around the Unicorn engine.
//
// Time: the core's cycle count is the one measure of progress; virtual time is derived from it
// exactly (time_of) with the clock rate in force, rebased whenever the rate changes. The block
// hook counts each translated block's instructions before the block runs and stops the engine
// before a block that would run past the next deadline (event, SysTick wrap, run limit). A
// deadline inside a block is reached exactly by re-running that block with the engine's
// `until` address set to the instruction where it falls.
//
// Bus accesses inside a block are stamped with the time of their instruction (see
// next_access_cycle). Watchpoints add engine memory hooks and an instruction hook only while
// one exists; the instruction hook then makes every stop, between two instructions.

#include "core/machine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "core/chip.h"
#include "core/system_control.h"
#include "core/thumb.h"

namespace sim {
namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Unicorn register ids for sim::Reg, in its order
constexpr int kRegIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,        UC_ARM_REG_R4,
                           UC_ARM_REG_R5,  UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,        UC_ARM_REG_R9,
                           UC_ARM_REG_R10, UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,
                           UC_ARM_REG_PC,  UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,     UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK,
                           UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
static_assert(std::size(kRegIds) == static_cast<std::size_t>(Reg::CONTROL) + 1);

// The state compared at a loop head to prove that the core spins: the core registers, the
// special registers and the floating-point registers.
constexpr std::size_t kSnapshotRegs = 23 + 32 + 1;
using Snapshot = std::array<std::uint32_t, kSnapshotRegs>;

constexpr std::uint32_t kControlSpsel = 1u << 1, kControlFpca = 1u << 2;
constexpr std::uint32_t kXpsrAlign = 1u << 9, kXpsrThumb = 1u << 24;

// CFSR / HFSR bits
constexpr std::uint32_t kIbusErr = 1u << 8, kPreciseErr = 1u << 9, kUnstkErr = 1u << 11, kStkErr = 1u << 12;
constexpr std::uint32_t kUndefInstr = 1u << 16, kInvState = 1u << 17, kInvPc = 1u << 18, kNoCp = 1u << 19;
constexpr std::uint32_t kUnaligned = 1u << 24;
constexpr std::uint32_t kHfsrVectTbl = 1u << 1, kHfsrForced = 1u << 30, kHfsrDebugEvt = 1u << 31;

// QEMU's exception numbers as the INTR hook reports them
constexpr std::uint32_t kIntrUdef = 1, kIntrSwi = 2, kIntrPrefetchAbort = 3, kIntrDataAbort = 4, kIntrBkpt = 7,
                        kIntrExceptionExit = 8, kIntrNoCp = 17, kIntrInvState = 18, kIntrUnaligned = 22;

// Where call() returns to: the end of the flash, erased in any image this board can hold
// alongside it; the engine never executes it, the breakpoint there stops the run first.
constexpr std::uint32_t kCallReturn = chip::kFlashBase + chip::kFlashSize - 0x10;

bool may_load(std::uint16_t h, std::uint16_t h2) {
  (void)h2;
  if (!thumb::is_wide(h)) {
    if (h >= 0x4800 && h < 0x5000) return true;
    if (h >= 0x5600 && h < 0x6000) return true;
    if (h >= 0x6000 && h < 0xA000) return h & 0x0800;
    if ((h & 0xFE00) == 0xBC00) return true;
    if (h >= 0xC800 && h < 0xD000) return true;
    return false;
  }
  if (h < 0xEA00) return h & 0x0010;
  if (h >= 0xEC00 && h < 0xEE00) return h & 0x0010;
  if (h >= 0xF800 && h < 0xFA00) return h & 0x0010;
  return false;
}

}  // namespace

struct Machine::Impl : InterruptLines {
  // One register block's address range, as one mapping in the engine.
  struct Page {
    Peripheral* model = nullptr;
    std::uint32_t model_base = 0;
    int gate = -1;  // index into gates, or none
  };
  struct Region {
    Impl* impl = nullptr;
    std::string name;
    std::uint32_t base = 0, size = 0;
    bool reported = false;
    std::vector<Page> pages;
  };
  static constexpr std::uint8_t kBreakpointInside = 1 << 7;  // a BlockInfo effect of our own
  static constexpr unsigned kAccessSlots = 12;
  struct BlockInfo {
    std::uint32_t addr = 1;  // odd: matches no block
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    std::uint8_t effects = 0;
    // For the n-th register-block access the block makes: the index of its instruction
    std::uint8_t accesses = 0;
    std::array<std::uint8_t, kAccessSlots> access_insn{};
  };
  struct Recorded {
    std::uint64_t offset;  // cycles from the loop head to the start of the accessing block
    BusAccess access;
  };
  enum class SkipState { Watch, Candidate, Verify, VerifyDone };

  Machine& self;
  Scheduler& sched;
  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> flash, ram, itcm;
  std::vector<std::unique_ptr<Region>> regions;
  std::vector<std::function<bool()>> gates;
  SystemControl scs;
  std::function<std::uint64_t()> hclk;
  uc_hook block_hook_id = 0, intr_hook_id = 0, unmapped_hook_id = 0;

  // time
  std::uint64_t hz = 16'000'000;  // HSI, the clock after reset
  Time t_base = 0;
  std::uint64_t c_base = 0;
  std::uint64_t cycles = 0, slept = 0, skipped = 0;
  std::uint64_t block_start = 0;  // cycle count at the start of the running block
  std::uint32_t block_addr = 0, block_size = 0;
  const BlockInfo* running = nullptr;  // the running block
  unsigned block_accesses = 0;       // register-block accesses it made so far
  std::uint64_t access_cycle = 0;    // cycle of the instruction making the current access
  std::optional<std::uint64_t> attention_cycle;  // where a model asked for attention
  bool in_engine = false;

  // run control
  std::uint64_t stop_at = 0;
  Time stop_event = ~Time{0};  // the event time stop_at was computed for
  std::uint64_t time_cache_cycle = ~std::uint64_t{0}, time_cache_hz = 0;  // access_time() of the current block
  Time time_cache = 0;
  bool stop_requested = false;
  std::uint32_t partial_until = 0;  // deadline inside a block: run up to this instruction
  std::uint32_t partial_block = 0, partial_size = 0;  // ... of this block
  std::atomic<bool> halt_request{false};
  bool sleeping = false, lockup = false;
  std::optional<std::uint32_t> hit_breakpoint;
  std::optional<std::uint32_t> resume_skip;
  std::optional<std::uint32_t> stopped_at_breakpoint;  // PC of the last stop at a breakpoint
  std::map<std::uint32_t, unsigned> breakpoint_refs;

  // watchpoints: engine memory hooks on their ranges, and an instruction hook that knows
  // which instruction is running and stops the engine between two instructions
  struct Watch {
    std::uint32_t address = 0, length = 0;
    WatchKind kind = WatchKind::Write;
    uc_hook read_hook = 0, write_hook = 0;
  };
  std::vector<Watch> watches;
  uc_hook code_hook_id = 0;
  std::uint32_t current_insn = 0;           // address of the running instruction (while watching)
  std::atomic<bool> stop_before_insn{false};  // the instruction hook stops before the next one
  bool block_counted = false;               // the block hook counted the running block's instructions
  std::optional<WatchHit> pending_hit, last_hit;
  bool watch_stop = false;                  // the last engine run ended at a watchpoint

  // fault capture
  bool fault_seen = false;
  bool fault_write = false;
  std::uint32_t fault_address = 0;

  // skipping
  SkipState skip = SkipState::Watch;
  bool skip_dirty = false;
  std::uint32_t clean_blocks = 0, skip_threshold = 32, skip_failures = 0, verify_blocks = 0;
  std::uint32_t head = 0;
  bool loop_has_breakpoint = false;  // a block of the loop under verification holds a breakpoint
  std::uint64_t head_cycle = 0;
  Snapshot head_state{};
  std::vector<Recorded> recorded;
  Machine::Stats stats;

  static constexpr std::size_t kBlockCacheSize = 1u << 16;
  std::vector<BlockInfo> block_cache = std::vector<BlockInfo>(kBlockCacheSize);
  BlockInfo scratch_block;

  Impl(Machine& m, Scheduler& s)
      : self(m),
        sched(s),
        flash(chip::kFlashSize, 0xFF),
        ram(chip::kRamSize, 0),
        itcm(chip::kItcmRamSize, 0),
        scs([this] { return in_engine ? access_cycle : cycles; }, [this] { changed(); }) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open the engine");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7), "select the Cortex-M7");
    check(uc_mem_map_ptr(uc, chip::kItcmRamBase, itcm.size(), UC_PROT_ALL, itcm.data()), "map ITCM RAM");
    check(uc_mem_map_ptr(uc, chip::kItcmFlashBase, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map the flash (ITCM)");
    check(uc_mem_map_ptr(uc, chip::kFlashBase, flash.size(), UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map the flash");
    check(uc_mem_map_ptr(uc, chip::kRamBase, ram.size(), UC_PROT_ALL, ram.data()), "map the RAM");
    for (const auto& b : chip::blocks()) add_region(std::string(b.name), b.base, b.size);
    Region* scs_region = region_at(chip::kScsBase);
    for (auto& p : scs_region->pages) p = Page{&scs, chip::kScsBase, -1};
    check(uc_hook_add(uc, &block_hook_id, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0), "add block hook");
    check(uc_hook_add(uc, &intr_hook_id, UC_HOOK_INTR, reinterpret_cast<void*>(&on_intr), this, 1, 0), "add interrupt hook");
    check(uc_hook_add(uc, &unmapped_hook_id, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT | UC_HOOK_MEM_FETCH_PROT,
                      reinterpret_cast<void*>(&on_unmapped), this, 1, 0),
          "add fault hook");
  }
  ~Impl() override {
    if (uc) uc_close(uc);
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
  // PC writes carry bit 0 set: the engine takes it as the Thumb state.
  // Rebuilds the engine's cached mode flags after xPSR or CONTROL changed.
  void rebuild_flags() { wr(UC_ARM_REG_APSR_NZCV, rd(UC_ARM_REG_APSR_NZCV)); }

  Snapshot snapshot() const {
    Snapshot s{};
    std::array<int, kSnapshotRegs> ids{};
    std::array<void*, kSnapshotRegs> ptrs{};
    for (std::size_t i = 0; i < 23; ++i) ids[i] = kRegIds[i];
    for (std::size_t i = 0; i < 32; ++i) ids[23 + i] = UC_ARM_REG_S0 + static_cast<int>(i);
    ids[55] = UC_ARM_REG_FPSCR;
    for (std::size_t i = 0; i < kSnapshotRegs; ++i) ptrs[i] = &s[i];
    uc_reg_read_batch(uc, ids.data(), ptrs.data(), static_cast<int>(kSnapshotRegs));
    return s;
  }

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
  bool load_word(std::uint32_t a, std::uint32_t& v) {
    std::uint8_t* p = host(a, 4);
    if (!p) return false;
    std::memcpy(&v, p, 4);
    return true;
  }
  bool store_word(std::uint32_t a, std::uint32_t v) {
    if (!chip::in_ram(a) && !chip::in_itcm_ram(a)) return false;
    std::uint8_t* p = host(a, 4);
    if (!p) return false;
    std::memcpy(p, &v, 4);
    return true;
  }
  void invalidate_code(std::uint32_t a, std::uint32_t len) {
    uc_ctl_remove_cache(uc, a, std::uint64_t{a} + len);
    forget_blocks();
  }

  // ------------------------------------------------------------ bus
  Region* region_at(std::uint32_t a) {
    for (auto& r : regions)
      if (a - r->base < r->size) return r.get();
    return nullptr;
  }
  void add_region(std::string name, std::uint32_t base, std::uint32_t size) {
    auto r = std::make_unique<Region>();
    r->impl = this;
    r->name = std::move(name);
    r->base = base;
    r->size = size;
    r->pages.resize(size / chip::kPage);
    check(uc_mmio_map(uc, base, size, &mmio_read, r.get(), &mmio_write, r.get()), "map a register block");
    regions.push_back(std::move(r));
  }

  void map(std::uint32_t base, std::uint32_t size, Peripheral& model, std::function<bool()> clocked) {
    if (size == 0 || base % chip::kPage != 0 || size % chip::kPage != 0 || std::uint64_t{base} + size > 0x1'0000'0000ULL)
      throw std::invalid_argument("Machine::map: " + std::string(model.name()) + " at " + hex(base) +
                                  ": base and size must be non-zero multiples of 1 KB");
    const bool periph = base >= chip::kPeriphBase && base + size <= chip::kPeriphEnd;
    const bool ahb3 = base >= 0xA0000000 && base + size <= 0xA0002000;
    const bool ppb = base >= chip::kPpbBase && std::uint64_t{base} + size <= chip::kPpbEnd;
    if (!periph && !ahb3 && !ppb && !chip::in_system_memory(base, size))
      throw std::invalid_argument("Machine::map: " + std::string(model.name()) + " at " + hex(base) +
                                  " lies outside the peripheral buses and the system memory");
    for (std::uint32_t a = base; a - base < size; a += chip::kPage) {
      const Region* r = region_at(a);
      if (r == nullptr) continue;
      const Page& p = r->pages[(a - r->base) / chip::kPage];
      if (p.model)
        throw std::invalid_argument("Machine::map: " + std::string(model.name()) + " at " + hex(a) + " overlaps " +
                                    std::string(p.model->name()));
    }
    int gate = -1;
    if (clocked) {
      gates.push_back(std::move(clocked));
      gate = static_cast<int>(gates.size() - 1);
    }
    // pages where the chip has nothing get a block of their own
    for (std::uint32_t a = base; a - base < size;) {
      if (region_at(a)) {
        a += chip::kPage;
        continue;
      }
      std::uint32_t end = a;
      while (end - base < size && !region_at(end)) end += chip::kPage;
      add_region(std::string(model.name()), a, end - a);
      a = end;
    }
    for (std::uint32_t a = base; a - base < size; a += chip::kPage) {
      Region* r = region_at(a);
      r->pages[(a - r->base) / chip::kPage] = Page{&model, base, gate};
    }
  }

  // The cycle of the instruction that makes the next register-block access of the running
  // block: the n-th access belongs to the n-th instruction that can make one (a load or store
  // through a general register; LDM/STM once per register).
  std::uint64_t next_access_cycle() {
    if (!in_engine) return cycles;
    if (!running || running->accesses == 0) return block_start;
    const unsigned k = std::min<unsigned>(block_accesses++, running->accesses - 1u);
    return block_start + running->access_insn[k];
  }
  Time access_time() {
    const std::uint64_t c = in_engine ? access_cycle : cycles;
    if (c != time_cache_cycle || hz != time_cache_hz) {
      time_cache_cycle = c;
      time_cache_hz = hz;
      time_cache = time_of(c);
    }
    return time_cache;
  }

  // One aligned word of a register block: read through its model (or 0).
  std::uint32_t word_read(Region& r, std::uint32_t addr, bool& stable) {
    const Page& p = r.pages[(addr - r.base) / chip::kPage];
    if (!p.model) {
      not_modelled(r);
      return 0;
    }
    if (p.gate >= 0 && !gates[p.gate]()) return 0;
    const std::uint32_t off = addr - p.model_base;
    if (!p.model->read_is_stable(off)) stable = false;
    return p.model->read(off);
  }
  void word_write(Region& r, std::uint32_t addr, std::uint32_t value, std::uint32_t mask) {
    const Page& p = r.pages[(addr - r.base) / chip::kPage];
    if (!p.model) {
      not_modelled(r);
      return;
    }
    if (p.gate >= 0 && !gates[p.gate]()) return;
    p.model->write(addr - p.model_base, value, mask);
  }
  void not_modelled(Region& r) {
    if (r.reported) return;
    r.reported = true;
    report(r.name + " at " + hex(r.base) + " is not modelled: reads 0, writes ignored");
  }

  static std::uint32_t lane_mask(unsigned bytes) { return bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * bytes)) - 1); }

  std::uint64_t bus_read(Region& r, std::uint64_t offset, unsigned size) {
    const std::uint32_t addr = r.base + static_cast<std::uint32_t>(offset);
    access_cycle = next_access_cycle();
    sched.advance_to(access_time());
    bool stable = true;
    std::uint64_t result = 0;
    for (unsigned done = 0; done < size;) {  // split at word boundaries
      const std::uint32_t a = addr + done;
      const unsigned shift = (a & 3) * 8;
      const unsigned n = std::min(size - done, 4 - (a & 3));
      const std::uint32_t w = word_read(r, a & ~3u, stable);
      result |= std::uint64_t{(w >> shift) & lane_mask(n)} << (8 * done);
      done += n;
    }
    const std::uint32_t value = static_cast<std::uint32_t>(result);
    if (self.on_access) self.on_access(BusAccess{access_time(), false, addr, value, size});
    if (skip == SkipState::Verify) {
      if (stable && size <= 4)
        recorded.push_back({access_cycle - head_cycle, BusAccess{0, false, addr, value, size}});
      else
        skip_dirty = true;
    } else if (!stable) {
      skip_dirty = true;
    }
    after_access();
    return result;
  }

  void bus_write(Region& r, std::uint64_t offset, unsigned size, std::uint64_t value) {
    const std::uint32_t addr = r.base + static_cast<std::uint32_t>(offset);
    access_cycle = next_access_cycle();
    sched.advance_to(access_time());
    if (self.on_access) self.on_access(BusAccess{access_time(), true, addr, static_cast<std::uint32_t>(value), size});
    for (unsigned done = 0; done < size;) {
      const std::uint32_t a = addr + done;
      const unsigned shift = (a & 3) * 8;
      const unsigned n = std::min(size - done, 4 - (a & 3));
      const std::uint32_t lanes = static_cast<std::uint32_t>((value >> (8 * done)) & lane_mask(n));
      word_write(r, a & ~3u, lanes << shift, lane_mask(n) << shift);
      done += n;
    }
    skip_dirty = true;
    after_access();
  }

  // A model may have scheduled an event sooner than the deadline of this run, or asked for
  // attention: stop the engine in time.
  void after_access() {
    if (!in_engine) return;
    if (sched.attention()) {
      // a new clock rate counts from the instruction after the access that set it
      if (!attention_cycle) attention_cycle = access_cycle + 1;
      stop_at = std::min(stop_at, cycles);
      return;
    }
    if (const auto t = sched.next_time(); t && *t < stop_event) {
      stop_event = *t;
      stop_at = std::min(stop_at, cycles_for(*t));
    }
  }

  // The system control space changed something the run loop depends on.
  void changed() {
    if (in_engine) stop_at = std::min(stop_at, cycles);
  }

  // InterruptLines
  void set_irq_level(unsigned irq, bool asserted) override { scs.set_irq_level(irq, asserted); }

  static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* r = static_cast<Region*>(user);
    return r->impl->bus_read(*r, offset, size);
  }
  static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* r = static_cast<Region*>(user);
    r->impl->bus_write(*r, offset, size, value);
  }

  // ------------------------------------------------------------ time
  Time time_of(std::uint64_t c) const { return t_base + static_cast<Time>(static_cast<Wide>(c - c_base) * kS / hz); }
  Time now() const { return time_of(cycles); }
  // The first cycle count at which the time is at least t.
  std::uint64_t cycles_for(Time t) const {
    if (t <= time_of(cycles)) return cycles;
    const Wide num = static_cast<Wide>(t - t_base) * hz;
    const Wide c = (num + kS - 1) / kS;
    const Wide total = c + c_base;
    return total > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(total);
  }
  void update_clock() {
    const std::uint64_t at = std::min(attention_cycle.value_or(cycles), cycles);
    attention_cycle.reset();
    if (!hclk) return;
    const std::uint64_t f = hclk();
    if (f == 0 || f == hz) return;
    t_base = time_of(at);
    c_base = at;
    hz = f;
    time_cache_cycle = ~std::uint64_t{0};
  }

  // ------------------------------------------------------------ blocks
  static std::size_t cache_index(std::uint32_t addr, std::uint32_t size) {
    return ((addr >> 1) ^ (size << 7)) & (kBlockCacheSize - 1);
  }
  // Instruction count and effects of a translated block. Blocks in the flash are cached; code
  // in RAM may be rewritten under the same address and size, so it is decoded every time.
  const BlockInfo& block_info(std::uint32_t addr, std::uint32_t size) {
    const bool cacheable = chip::in_flash(addr) || chip::in_itcm_flash(addr);
    BlockInfo& e = cacheable ? block_cache[cache_index(addr, size)] : scratch_block;
    if (cacheable && e.addr == addr && e.size == size) return e;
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
    if (breakpoint_in(addr, addr + size)) e.effects |= kBreakpointInside;
    return e;
  }
  // Address of the instruction `k` instructions into the block at `addr`; moved past an IT
  // block so that the engine never restarts inside one.
  std::uint32_t insn_address(std::uint32_t addr, std::uint32_t size, std::uint32_t k, std::uint32_t& index) {
    std::uint32_t a = addr, i = 0, it_left = 0;
    while (a - addr < size && (i < k || it_left > 0)) {
      const std::uint16_t h = half(a);
      if (it_left > 0) --it_left;
      if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) it_left = 4 - static_cast<std::uint32_t>(__builtin_ctz(h & 0xF));
      a += thumb::width(h);
      ++i;
    }
    index = i;
    return a;
  }
  // Stops the engine before the block being entered. With the instruction hook installed, a
  // stop from the block hook would no longer keep the block from running: the instruction hook
  // stops before the block's first instruction instead.
  void stop_engine() {
    stop_requested = true;
    if (code_hook_id)
      stop_before_insn.store(true, std::memory_order_relaxed);
    else
      uc_emu_stop(uc);
  }

  // The hot path: a cached block that ends before the deadline, with nothing else to do.
  static void on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    auto& m = *static_cast<Impl*>(user);
    const auto addr = static_cast<std::uint32_t>(address);
    const BlockInfo& e = m.block_cache[cache_index(addr, size)];
    const std::uint64_t end = m.cycles + e.count;
    if (e.addr != addr || e.size != size || end > m.stop_at || m.skip != SkipState::Watch ||
        (e.effects & kBreakpointInside))
      return m.block(addr, size);
    if (m.self.skip_ahead) {
      if ((e.effects & (thumb::kStore | thumb::kSleep)) || m.skip_dirty) {
        m.clean_blocks = 0;
        m.skip_dirty = false;
      } else if (m.clean_blocks + 1 >= m.skip_threshold) {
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
    if ((e.effects & thumb::kMaskChange) && m.scs.any_pending()) m.stop_at = std::min(m.stop_at, m.cycles);
  }

  // Every other case: first sight of a block, a deadline, stepping, loop detection.
  //
  // Stopping the engine from this hook stops it before the block runs. Breakpoints work the
  // same way (the engine's per-instruction code hooks would break that): a breakpoint at the
  // block's start stops here; one inside the block is reached by running up to it.
  void block(std::uint32_t addr, std::uint32_t size) {
    block_counted = false;
    const BlockInfo& b = block_info(addr, size);
    const bool resuming = resume_skip == addr;  // the first block after a stop at a breakpoint
    resume_skip.reset();
    std::uint32_t breakpoint = 0;
    if (b.effects & kBreakpointInside) {
      auto it = breakpoint_refs.lower_bound(resuming ? addr + 1 : addr);
      if (it != breakpoint_refs.end() && it->first - addr < size) breakpoint = it->first;
      if (breakpoint == addr) {
        hit_breakpoint = addr;
        return stop_engine();
      }
    }
    if (cycles >= stop_at) return stop_engine();
    std::uint32_t until = 0;
    if (cycles + b.count > stop_at) {
      std::uint32_t index = 0;
      const std::uint32_t a = insn_address(addr, size, static_cast<std::uint32_t>(stop_at - cycles), index);
      if (index < b.count) until = a;
    }
    if (breakpoint != 0 && (until == 0 || breakpoint < until)) until = breakpoint;
    if (until != 0) {
      partial_until = until;
      partial_block = addr;
      partial_size = size;
      return stop_engine();
    }
    if (self.skip_ahead && track(addr, b)) return stop_engine();
    block_start = cycles;
    block_addr = addr;
    block_size = size;
    running = &b;
    block_accesses = 0;
    cycles += b.count;
    block_counted = true;
    if ((b.effects & thumb::kMaskChange) && scs.any_pending()) stop_at = std::min(stop_at, cycles);
  }

  // ------------------------------------------------------------ watchpoints
  // Installed only while watchpoints exist. A stop here comes before the instruction at
  // `address` runs (the engine keeps the PC there); when the block hook had already counted
  // the whole block, the count goes back to this instruction.
  static void on_code(uc_engine* uc, std::uint64_t address, std::uint32_t, void* user) {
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
    m.current_insn = a;
  }
  // Instructions of the running block before `a`; `in_it` when `a` lies inside an IT block.
  std::uint32_t index_in_block(std::uint32_t a, bool& in_it) {
    std::uint32_t p = block_addr, i = 0, it_left = 0;
    while (p < a && p - block_addr < block_size) {
      const std::uint16_t h = half(p);
      if (it_left > 0) --it_left;
      if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) it_left = 4 - static_cast<std::uint32_t>(__builtin_ctz(h & 0xF));
      p += thumb::width(h);
      ++i;
    }
    in_it = it_left > 0;
    return i;
  }
  static void on_watch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto& m = *static_cast<Impl*>(user);
    if (m.pending_hit) return;  // the first access of the instruction counts
    const bool write = type == UC_MEM_WRITE;
    const auto a = static_cast<std::uint32_t>(address);
    const auto n = static_cast<std::uint32_t>(size);
    for (const Watch& w : m.watches) {
      if (w.kind == (write ? WatchKind::Read : WatchKind::Write)) continue;
      if (a - w.address >= w.length && w.address - a >= n) continue;  // no overlap
      m.pending_hit = WatchHit{std::max(a, w.address), write, n, m.current_insn, w.address, w.length, w.kind};
      // the instruction completes; the engine stops before the next one
      m.stop_before_insn.store(true, std::memory_order_relaxed);
      return;
    }
  }
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    if (length == 0 || !chip::in_ram(address) || address - chip::kRamBase > chip::kRamSize - length) return false;
    Watch w{address, length, kind, 0, 0};
    // the engine hands a hook only the accesses that start in its range: an access of up to
    // eight bytes that starts below the watched bytes may still reach them (on_watch checks)
    const std::uint64_t first = std::max<std::uint64_t>(chip::kRamBase, std::uint64_t{address} - 7);
    const std::uint64_t last = std::uint64_t{address} + length - 1;
    if (kind != WatchKind::Read)
      check(uc_hook_add(uc, &w.write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_watch), this, first, last),
            "add a watchpoint");
    if (kind != WatchKind::Write)
      check(uc_hook_add(uc, &w.read_hook, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&on_watch), this, first, last),
            "add a watchpoint");
    if (!code_hook_id)
      check(uc_hook_add(uc, &code_hook_id, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0),
            "add the instruction hook");
    watches.push_back(w);
    invalidate_code(0, 0xFFFFFFFF);  // translations made before carry no hooks
    return true;
  }
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    const auto it = std::find_if(watches.begin(), watches.end(), [&](const Watch& w) {
      return w.address == address && w.length == length && w.kind == kind;
    });
    if (it == watches.end()) return false;
    if (it->write_hook) uc_hook_del(uc, it->write_hook);
    if (it->read_hook) uc_hook_del(uc, it->read_hook);
    watches.erase(it);
    if (watches.empty()) {
      uc_hook_del(uc, code_hook_id);
      code_hook_id = 0;
      stop_before_insn = false;
    }
    invalidate_code(0, 0xFFFFFFFF);  // translations made with the hooks
    return true;
  }

  // Skip-ahead bookkeeping; true to stop the engine before this block.
  bool track(std::uint32_t addr, const BlockInfo& b) {
    const bool dirty = skip_dirty || (b.effects & (thumb::kStore | thumb::kSleep));
    skip_dirty = false;
    if (skip == SkipState::Verify) {
      if (dirty || ++verify_blocks > 4096) {
        skip = SkipState::Watch;
        clean_blocks = 0;
        return false;
      }
      if (addr == head && verify_blocks > 1) {
        skip = SkipState::VerifyDone;
        return true;
      }
      if (b.effects & kBreakpointInside) loop_has_breakpoint = true;
      return false;
    }
    if (dirty) {
      clean_blocks = 0;
      return false;
    }
    if (++clean_blocks < skip_threshold) return false;
    clean_blocks = 0;
    head = addr;
    skip = SkipState::Candidate;
    return true;
  }

  // ------------------------------------------------------------ exceptions
  std::uint32_t current_priority_masks(std::uint32_t& basepri, std::uint32_t& faultmask) {
    basepri = rd(UC_ARM_REG_BASEPRI);
    faultmask = rd(UC_ARM_REG_FAULTMASK);
    return rd(UC_ARM_REG_PRIMASK);
  }
  std::optional<unsigned> preempting() {
    if (!scs.any_pending()) return std::nullopt;
    std::uint32_t basepri = 0, faultmask = 0;
    const std::uint32_t primask = current_priority_masks(basepri, faultmask);
    return scs.preempting(primask, basepri, faultmask);
  }
  int execution_priority() {
    std::uint32_t basepri = 0, faultmask = 0;
    const std::uint32_t primask = current_priority_masks(basepri, faultmask);
    return scs.execution_priority(primask, basepri, faultmask);
  }

  void enter_lockup(const std::string& why) {
    lockup = true;
    report("lockup: " + why + " at pc " + hex(rd(UC_ARM_REG_PC)) + "; the core is stopped");
  }

  // Exception entry: stacks the frame on the stack in use, then starts the handler.
  // False when the entry itself failed (a lockup).
  bool enter(unsigned n, std::uint32_t return_address) {
    skip_dirty = true;
    sleeping = false;
    const std::uint32_t xpsr = rd(UC_ARM_REG_XPSR), control = rd(UC_ARM_REG_CONTROL);
    std::uint32_t msp = rd(UC_ARM_REG_MSP), psp = rd(UC_ARM_REG_PSP);
    const bool handler = scs.ipsr() != 0;
    const bool on_psp = !handler && (control & kControlSpsel);
    const bool fp = control & kControlFpca;
    const std::uint32_t sp = on_psp ? psp : msp;
    const std::uint32_t frame_size = fp ? 0x68 : 0x20;
    const std::uint32_t align = (sp >> 2) & 1;
    const std::uint32_t frame = (sp - frame_size) & ~4u;
    std::array<std::uint32_t, 26> words{};
    const int core_ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (std::size_t i = 0; i < 6; ++i) words[i] = rd(core_ids[i]);
    words[6] = return_address & ~1u;
    words[7] = (xpsr & ~kXpsrAlign) | (align << 9);
    if (fp) {
      for (int i = 0; i < 16; ++i) words[8 + i] = rd(UC_ARM_REG_S0 + i);
      words[24] = rd(UC_ARM_REG_FPSCR);
    }
    for (std::uint32_t i = 0; i < frame_size / 4; ++i) {
      if (!store_word(frame + 4 * i, words[i])) {
        scs.record_fault(kStkErr, std::nullopt, std::nullopt);
        if (n == exc::kHardFault || scs.active(exc::kHardFault)) {
          enter_lockup("stacking failed (sp " + hex(sp) + ")");
          return false;
        }
        report("bus fault: exception stacking at " + hex(frame + 4 * i) + " (sp " + hex(sp) + ")");
        scs.record_hardfault(kHfsrForced);
        n = exc::kHardFault;
        break;  // the frame is partial; the handler of a fault this deep does not return
      }
    }
    std::uint32_t vector = 0;
    if (!load_word(scs.vtor() + 4 * n, vector)) {
      scs.record_hardfault(kHfsrVectTbl);
      if (n == exc::kHardFault || scs.active(exc::kHardFault)) {
        enter_lockup("vector table read failed");
        return false;
      }
      n = exc::kHardFault;
      if (!load_word(scs.vtor() + 4 * n, vector)) {
        enter_lockup("vector table read failed");
        return false;
      }
    }
    scs.activate(n);
    scs.set_ipsr(n);
    if (on_psp)
      psp = frame;
    else
      msp = frame;
    wr(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
    wr(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | kXpsrThumb | n);
    wr(UC_ARM_REG_MSP, msp);
    wr(UC_ARM_REG_PSP, psp);
    std::uint32_t lr = handler ? 0xFFFFFFF1 : (on_psp ? 0xFFFFFFFD : 0xFFFFFFF9);
    if (fp) lr &= ~0x10u;
    wr(UC_ARM_REG_LR, lr);
    rebuild_flags();
    wr(UC_ARM_REG_PC, vector | 1);
    if (!(vector & 1)) {
      // the handler would start in ARM state: an INVSTATE usage fault on its first instruction
      report("vector " + std::to_string(n) + " (" + hex(vector) + ") lacks the Thumb bit");
      return fault(kInvState, vector & ~1u, std::nullopt);
    }
    return true;
  }

  // Exception return, from an EXC_RETURN value branched to in handler mode.
  bool exception_return(std::uint32_t exc_return) {
    skip_dirty = true;
    exc_return |= 1;
    const bool valid = exc_return == 0xFFFFFFF1 || exc_return == 0xFFFFFFF9 || exc_return == 0xFFFFFFFD ||
                       exc_return == 0xFFFFFFE1 || exc_return == 0xFFFFFFE9 || exc_return == 0xFFFFFFED;
    const unsigned n = scs.ipsr();
    if (!valid || n == 0) return fault(kInvPc, exc_return & ~1u, std::nullopt);
    const bool to_thread = exc_return & 8, to_psp = exc_return & 4, fp = !(exc_return & 0x10);
    std::uint32_t msp = rd(UC_ARM_REG_MSP), psp = rd(UC_ARM_REG_PSP);
    const std::uint32_t frame = to_psp ? psp : msp;
    const std::uint32_t frame_size = fp ? 0x68 : 0x20;
    std::array<std::uint32_t, 26> words{};
    for (std::uint32_t i = 0; i < frame_size / 4; ++i) {
      if (!load_word(frame + 4 * i, words[i])) {
        scs.deactivate(n);
        scs.set_ipsr(0);
        scs.record_fault(kUnstkErr, std::nullopt, std::nullopt);
        return fault(0, exc_return & ~1u, std::nullopt);
      }
    }
    scs.deactivate(n);
    if (n != exc::kNmi) wr(UC_ARM_REG_FAULTMASK, 0);
    const std::uint32_t xpsr = words[7];
    const std::uint32_t new_sp = frame + frame_size + ((xpsr & kXpsrAlign) ? 4 : 0);
    if (to_psp)
      psp = new_sp;
    else
      msp = new_sp;
    const int core_ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (std::size_t i = 0; i < 6; ++i) wr(core_ids[i], words[i]);
    if (fp) {
      for (int i = 0; i < 16; ++i) wr(UC_ARM_REG_S0 + i, words[8 + i]);
      wr(UC_ARM_REG_FPSCR, words[24]);
    }
    scs.set_ipsr(to_thread ? 0 : (xpsr & 0x1FF));
    wr(UC_ARM_REG_XPSR, (xpsr & ~kXpsrAlign & ~0x1FFu) | (to_thread ? 0 : (xpsr & 0x1FF)) | kXpsrThumb);
    std::uint32_t control = rd(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
    if (to_thread && to_psp) control |= kControlSpsel;
    if (fp) control |= kControlFpca;
    wr(UC_ARM_REG_CONTROL, control);
    wr(UC_ARM_REG_MSP, msp);
    wr(UC_ARM_REG_PSP, psp);
    rebuild_flags();
    wr(UC_ARM_REG_PC, words[6] | 1);
    if (to_thread && scs.sleep_on_exit() && !scs.preempting(rd(UC_ARM_REG_PRIMASK), rd(UC_ARM_REG_BASEPRI),
                                                              rd(UC_ARM_REG_FAULTMASK))) {
      // SCR.SLEEPONEXIT: back in thread mode the core sleeps at once
      sleeping = true;
      stop_at = std::min(stop_at, cycles);
    }
    return true;
  }

  // A synchronous fault at `pc` (the instruction that faulted): escalates to HardFault and
  // enters it, or locks up. `cfsr` bits say what happened.
  bool fault(std::uint32_t cfsr, std::uint32_t pc, std::optional<std::uint32_t> bfar) {
    const int exec = execution_priority();
    if (exec <= -1 || scs.active(exc::kHardFault)) {
      scs.record_fault(cfsr, bfar, std::nullopt);
      enter_lockup("fault while in HardFault or NMI");
      return false;
    }
    unsigned target = exc::kHardFault;
    const unsigned configurable = (cfsr & 0xFF) ? exc::kMemManage : (cfsr & 0xFF00) ? exc::kBusFault : exc::kUsageFault;
    if (cfsr != 0 && scs.enabled(configurable) && scs.group_priority(scs.priority(configurable)) < exec)
      target = configurable;
    scs.record_fault(cfsr, bfar, std::nullopt);
    if (target == exc::kHardFault) scs.record_hardfault(kHfsrForced);
    return enter(target, pc);
  }

  static void on_intr(uc_engine*, std::uint32_t intno, void* user) { static_cast<Impl*>(user)->intr(intno); }

  void intr(std::uint32_t intno) {
    skip_dirty = true;
    const std::uint32_t pc = rd(UC_ARM_REG_PC);
    bool ok = true;
    switch (intno) {
      case kIntrExceptionExit:
        ok = exception_return(pc);
        break;
      case kIntrSwi:
        if (scs.group_priority(scs.priority(exc::kSvCall)) < execution_priority()) {
          scs.set_pending(exc::kSvCall);
          ok = enter(exc::kSvCall, pc);
        } else {
          report("SVC at pc " + hex(pc - 2) + " cannot be taken at the current priority: HardFault");
          ok = fault(0, pc, std::nullopt);
        }
        break;
      case kIntrBkpt:
        report("BKPT at pc " + hex(pc) + " without a debugger: HardFault");
        scs.record_hardfault(kHfsrDebugEvt);
        ok = fault(0, pc, std::nullopt);
        break;
      default: {
        std::uint32_t cfsr = kUndefInstr;
        const char* what = "undefined instruction";
        if (intno == kIntrInvState) cfsr = kInvState, what = "invalid state";
        if (intno == kIntrNoCp) cfsr = kNoCp, what = "no coprocessor";
        if (intno == kIntrUnaligned) cfsr = kUnaligned, what = "unaligned access";
        if (intno == kIntrPrefetchAbort) cfsr = kIbusErr, what = "instruction fetch error";
        if (intno == kIntrDataAbort) cfsr = kPreciseErr, what = "data abort";
        if (intno == kIntrUdef && cycles > block_start) --cycles;  // the instruction did not execute
        report(std::string(what) + " at pc " + hex(pc) + ": HardFault");
        ok = fault(cfsr, pc, std::nullopt);
        break;
      }
    }
    if (!ok) {
      stop_engine();  // writing the PC would lose the stop: the PC is left alone
      return;
    }
    // tail-chain: a pending exception that may now run is entered at once
    if (const auto n = preempting()) {
      if (!enter(*n, rd(UC_ARM_REG_PC))) stop_engine();
    }
  }

  static bool on_unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
    auto* m = static_cast<Impl*>(user);
    m->fault_seen = true;
    m->fault_write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    m->fault_address = static_cast<std::uint32_t>(address);
    return false;
  }

  // The engine stopped with a memory error: a bus fault.
  bool bus_fault(uc_err err) {
    const bool fetch = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT;
    std::uint32_t pc = rd(UC_ARM_REG_PC);
    const std::uint32_t address = fault_seen ? fault_address : pc;
    std::string what;
    if (fetch) {
      what = "instruction fetch from " + hex(address) + " (" + (chip::block_at(address) ? "not executable" : "nothing there") + ")";
    } else {
      // the engine leaves the PC at the start of the block: find the access in it
      pc = block_addr;
      std::uint32_t index = 0;
      for (std::uint32_t a = block_addr; a - block_addr < block_size; a += thumb::width(half(a)), ++index) {
        const std::uint16_t h = half(a), h2 = thumb::is_wide(h) ? half(a + 2) : 0;
        const bool match = fault_write ? (thumb::classify(h, h2) & thumb::kStore) : may_load(h, h2);
        if (match) {
          pc = a;
          break;
        }
      }
      cycles = block_start + index;  // the faulting instruction and those after it did not complete
      const bool flash_write = fault_write && (chip::in_flash(address) || chip::in_itcm_flash(address));
      what = std::string(fault_write ? "write of " : "read of ") + hex(address) +
             (flash_write ? " (flash is read-only)" : " (nothing there)");
    }
    fault_seen = false;
    report("bus fault: " + what + " at pc " + hex(pc));
    return fault(fetch ? kIbusErr : kPreciseErr, pc, fetch ? std::nullopt : std::optional<std::uint32_t>(address));
  }

  // ------------------------------------------------------------ breakpoints
  void add_breakpoint(std::uint32_t a) {
    a &= ~1u;
    if (breakpoint_refs[a]++ == 0) forget_blocks();
  }
  void remove_breakpoint(std::uint32_t a) {
    a &= ~1u;
    const auto it = breakpoint_refs.find(a);
    if (it == breakpoint_refs.end()) return;
    if (--it->second > 0) return;
    breakpoint_refs.erase(it);
    forget_blocks();
  }
  // The cached block facts (which include the breakpoints) are stale.
  void forget_blocks() { std::fill(block_cache.begin(), block_cache.end(), BlockInfo{}); }
  bool breakpoint_in(std::uint32_t lo, std::uint32_t hi) const {
    const auto it = breakpoint_refs.lower_bound(lo);
    return it != breakpoint_refs.end() && it->first < hi;
  }

  // ------------------------------------------------------------ run loop
  std::uint64_t deadline(Time limit) {
    std::uint64_t d = cycles_for(limit);
    stop_event = ~Time{0};
    if (const auto t = sched.next_time()) {
      stop_event = *t;
      d = std::min(d, cycles_for(*t));
    }
    if (const auto w = scs.systick().next_wrap()) d = std::min(d, std::max(*w, cycles));
    return d;
  }

  // Brings the board up to date with the core: time, events, the clock rate, SysTick.
  void sync() {
    if (sched.take_attention()) update_clock();
    for (int guard = 0; guard < 1000000; ++guard) {
      const auto t = sched.next_time();
      if (!t || *t > now()) break;
      sched.run_until(now());  // each event at its own time
      if (sched.take_attention()) update_clock();
    }
    sched.advance_to(now());
    scs.advance(cycles);
    if (scs.take_reset_request()) {
      report("system reset requested (AIRCR.SYSRESETREQ)");
      if (self.on_system_reset) self.on_system_reset();
      reset();
    }
  }

  bool wake_condition() {
    // WFI wakes for a pending exception that would pre-empt with PRIMASK ignored
    const auto best = scs.best_pending();
    if (!best) return false;
    std::uint32_t basepri = 0, faultmask = 0;
    (void)current_priority_masks(basepri, faultmask);
    return scs.group_priority(scs.priority(*best)) < scs.execution_priority(0, basepri, faultmask);
  }

  void finish_skip_verification() {
    skip = SkipState::Watch;
    const Snapshot now_state = snapshot();
    const std::uint64_t period = cycles - head_cycle;
    const bool same = now_state == head_state && period > 0;
    if (!same || loop_has_breakpoint) {
      skip_failures = std::min(skip_failures + 1, 12u);
      skip_threshold = 32u << skip_failures;
      return;
    }
    skip_failures = 0;
    skip_threshold = 32;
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

  StopReason run(Time limit) {
    for (;;) {
      sync();
      if (halt_request.exchange(false)) return StopReason::Halted;
      if (lockup) return StopReason::Lockup;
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
      if (const auto n = preempting()) {
        if (!enter(*n, rd(UC_ARM_REG_PC))) return StopReason::Lockup;
      }
      stop_at = deadline(limit);
      if (sleeping) {
        if (wake_condition()) {
          sleeping = false;
        } else {
          slept += stop_at - cycles;
          cycles = stop_at;
          continue;
        }
      }
      run_engine();
    }
  }

  void run_engine() {
    if (skip == SkipState::Candidate) {
      ++stats.loop_candidates;
      head_state = snapshot();
      head_cycle = cycles;
      loop_has_breakpoint = false;
      recorded.clear();
      verify_blocks = 0;
      skip_dirty = false;
      skip = SkipState::Verify;
    }
    std::uint32_t until = 0;
    // resuming from a breakpoint: its instruction runs first (also when a deadline makes the
    // first block run in two parts)
    const std::uint32_t start_pc = rd(UC_ARM_REG_PC);
    const std::uint64_t start_cycles = cycles;
    const bool from_breakpoint = stopped_at_breakpoint == start_pc;
    stopped_at_breakpoint.reset();
    for (;;) {
      stop_requested = false;
      partial_until = 0;
      const std::uint32_t pc = rd(UC_ARM_REG_PC);
      resume_skip.reset();
      if (from_breakpoint && pc == start_pc && cycles == start_cycles) resume_skip = pc;
      in_engine = true;
      ++stats.engine_runs;
      if (until) ++stats.runs_to_a_deadline_in_a_block;
      stop_before_insn.store(false, std::memory_order_relaxed);
      const uc_err err = uc_emu_start(uc, pc | 1, until, 0, 0);
      in_engine = false;
      stop_before_insn.store(false, std::memory_order_relaxed);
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
        } else {
          report(std::string("CPU engine error (") + uc_strerror(err) + ") at pc " + hex(rd(UC_ARM_REG_PC)) +
                 ": HardFault");
          fault(kUndefInstr, rd(UC_ARM_REG_PC), std::nullopt);
        }
        return;
      }
      if (partial_until != 0) {
        if (skip == SkipState::Verify) skip = SkipState::Watch;
        until = partial_until;  // the deadline falls inside the next block: run up to it
        // the engine would find its translation of the whole block first
        uc_ctl_remove_cache(uc, partial_block, std::uint64_t{partial_block} + partial_size);
        continue;
      }
      // a loop is proven only by one iteration inside one run of the engine
      if (skip == SkipState::VerifyDone)
        finish_skip_verification();
      else if (skip == SkipState::Verify)
        skip = SkipState::Watch;
      if (!stop_requested && (until == 0 || rd(UC_ARM_REG_PC) != until)) {
        // the engine returns by itself after WFI or WFE
        const std::uint32_t p = rd(UC_ARM_REG_PC);
        const std::uint16_t h = half(p - 2);
        const bool wfi = h == 0xBF30 || h == 0xBF20 || (half(p - 4) == 0xF3AF && (h == 0x8003 || h == 0x8002));
        if (wfi) sleeping = true;
        skip = SkipState::Watch;
      }
      return;
    }
  }

  void reset() {
    scs.reset();
    lockup = sleeping = false;
    hit_breakpoint.reset();
    pending_hit.reset();
    last_hit.reset();
    watch_stop = false;
    skip = SkipState::Watch;
    clean_blocks = 0;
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
    rebuild_flags();
    wr(UC_ARM_REG_PC, pc | 1);
    update_clock();
  }
};

// ---------------------------------------------------------------- Machine

Machine::Machine(Scheduler& scheduler) : impl_(std::make_unique<Impl>(*this, scheduler)) {}
Machine::~Machine() = default;

void Machine::map(std::uint32_t base, std::uint32_t size, Peripheral& model, std::function<bool()> clocked) {
  impl_->map(base, size, model, std::move(clocked));
}

void Machine::set_core_clock(std::function<std::uint64_t()> hclk_hz) {
  impl_->hclk = std::move(hclk_hz);
  impl_->update_clock();
}

InterruptLines& Machine::interrupt_lines() { return *impl_; }

void Machine::load(const ElfImage& image) {
  // check everything before touching anything
  const auto in_memory = [](std::uint32_t a, std::uint32_t size) {
    const auto within = [&](std::uint32_t base, std::uint32_t length) {
      return a - base <= length && size <= length - (a - base);
    };
    return within(chip::kFlashBase, chip::kFlashSize) || within(chip::kItcmFlashBase, chip::kFlashSize) ||
           within(chip::kRamBase, chip::kRamSize) || within(chip::kItcmRamBase, chip::kItcmRamSize);
  };
  // The file bytes go to the load address; a zero-filled tail is the start-up code's to
  // clear at the run address, which must be memory too.
  for (const auto& s : image.segments()) {
    const auto size = static_cast<std::uint32_t>(s.data.size());
    const bool ok = (size == 0 || in_memory(s.paddr, size)) && (s.memsz == size || in_memory(s.vaddr, s.memsz));
    if (!ok)
      throw ElfError("segment at " + hex(size ? s.paddr : s.vaddr) + " (" + std::to_string(s.memsz) +
                     " bytes) lies outside the chip's memory (flash 0x08000000-0x080fffff, RAM "
                     "0x20000000-0x2004ffff, ITCM RAM 0x00000000-0x00003fff)");
  }
  std::optional<std::uint32_t> sp, reset;
  for (const auto& s : image.segments()) {
    if (s.paddr <= chip::kFlashBase && chip::kFlashBase + 8 <= std::uint64_t{s.paddr} + s.data.size()) {
      const std::size_t off = chip::kFlashBase - s.paddr;
      std::uint32_t w[2];
      std::memcpy(w, s.data.data() + off, 8);
      sp = w[0];
      reset = w[1];
    }
  }
  if (!sp) throw ElfError("no vector table at 0x08000000: no segment holds the initial SP and the reset vector there");
  if (!(*sp > chip::kRamBase && *sp <= chip::kRamBase + chip::kRamSize))
    throw ElfError("no vector table at 0x08000000: initial SP " + hex(*sp) + " lies outside the RAM");
  const std::uint32_t entry = *reset & ~1u;
  if (!(*reset & 1) || !(chip::in_flash(entry) || chip::in_itcm_flash(entry)))
    throw ElfError("no vector table at 0x08000000: reset vector " + hex(*reset) +
                   (!(*reset & 1) ? " lacks the Thumb bit" : " lies outside the flash"));

  auto& m = *impl_;
  std::fill(m.flash.begin(), m.flash.end(), 0xFF);
  std::fill(m.ram.begin(), m.ram.end(), 0);
  std::fill(m.itcm.begin(), m.itcm.end(), 0);
  for (const auto& s : image.segments())
    if (!s.data.empty()) std::memcpy(m.host(s.paddr, static_cast<std::uint32_t>(s.data.size())), s.data.data(), s.data.size());
  m.invalidate_code(0, 0xFFFFFFFF);
  m.reset();
}

void Machine::reset() { impl_->reset(); }

StopReason Machine::run_until(Time limit) { return impl_->run(limit); }

StopReason Machine::run_to(std::uint32_t address, Time limit) {
  auto& m = *impl_;
  address &= ~1u;
  m.add_breakpoint(address);
  StopReason r;
  for (;;) {
    r = m.run(limit);
    if (r != StopReason::Breakpoint || m.rd(UC_ARM_REG_PC) == address) break;
    if (!m.breakpoint_refs.count(m.rd(UC_ARM_REG_PC))) continue;
    break;  // a user breakpoint on the way
  }
  m.remove_breakpoint(address);
  return r;
}

std::optional<std::uint32_t> Machine::call(std::uint32_t function, std::span<const std::uint32_t> args, Time limit) {
  if (args.size() > 4) throw std::invalid_argument("Machine::call: at most four arguments");
  auto& m = *impl_;
  constexpr int saved_ids[] = {UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
                               UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10,
                               UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC,
                               UC_ARM_REG_XPSR};
  std::array<std::uint32_t, std::size(saved_ids)> saved{};
  for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = m.rd(saved_ids[i]);
  const bool was_sleeping = m.sleeping;
  for (std::size_t i = 0; i < args.size(); ++i) m.wr(UC_ARM_REG_R0 + static_cast<int>(i), args[i]);
  m.wr(UC_ARM_REG_LR, kCallReturn | 1);
  m.wr(UC_ARM_REG_PC, function | 1);
  m.sleeping = false;
  m.add_breakpoint(kCallReturn);
  StopReason r;
  do {
    r = m.run(limit);
  } while (r == StopReason::Breakpoint && m.rd(UC_ARM_REG_PC) != kCallReturn && !m.breakpoint_refs.count(m.rd(UC_ARM_REG_PC)));
  m.remove_breakpoint(kCallReturn);
  if (r != StopReason::Breakpoint || m.rd(UC_ARM_REG_PC) != kCallReturn) return std::nullopt;
  const std::uint32_t result = m.rd(UC_ARM_REG_R0);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved_ids[i] == UC_ARM_REG_XPSR) continue;
    m.wr(saved_ids[i], saved[i]);
  }
  m.wr(UC_ARM_REG_XPSR, saved.back());
  m.rebuild_flags();
  m.wr(UC_ARM_REG_PC, saved[14] | 1);
  m.sleeping = was_sleeping;
  return result;
}

StopReason Machine::step() {
  auto& m = *impl_;
  m.sync();
  if (m.lockup) return StopReason::Lockup;
  if (const auto n = m.preempting()) {
    if (!m.enter(*n, m.rd(UC_ARM_REG_PC))) return StopReason::Lockup;
    return StopReason::Breakpoint;
  }
  if (m.sleeping) {
    if (!m.wake_condition()) {
      // asleep: the step lasts until the next deadline
      const std::uint64_t d = m.deadline(~Time{0});
      if (d != ~std::uint64_t{0}) {
        m.slept += d - m.cycles;
        m.cycles = d;
      }
      m.sync();
      return StopReason::Breakpoint;
    }
    m.sleeping = false;
  }
  // a deadline one cycle ahead: the engine runs one instruction (a whole IT block at most)
  const std::uint64_t before = m.cycles;
  const std::uint32_t pc = m.rd(UC_ARM_REG_PC);
  for (int attempt = 0; attempt < 8 && m.cycles == before && !m.lockup && m.rd(UC_ARM_REG_PC) == pc; ++attempt) {
    // an event due first stops the engine before the instruction: fire it and go again
    m.skip = Impl::SkipState::Watch;
    m.stopped_at_breakpoint = pc;  // its instruction runs even if a breakpoint is there
    m.stop_at = m.cycles + 1;
    m.run_engine();
    m.hit_breakpoint.reset();
    m.sync();
  }
  if (m.lockup) return StopReason::Lockup;
  if (m.watch_stop) {
    m.watch_stop = false;
    return StopReason::Watchpoint;
  }
  return StopReason::Breakpoint;
}

void Machine::halt() {
  impl_->halt_request = true;
  if (impl_->code_hook_id)
    impl_->stop_before_insn = true;  // between two instructions, so that the counts stay exact
  else
    uc_emu_stop(impl_->uc);
}

bool Machine::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return impl_->add_watchpoint(address, length, kind);
}
bool Machine::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return impl_->remove_watchpoint(address, length, kind);
}
bool Machine::watching() const { return impl_->code_hook_id != 0; }
std::optional<WatchHit> Machine::last_watch_hit() const { return impl_->last_hit; }

void Machine::add_breakpoint(std::uint32_t address) { impl_->add_breakpoint(address); }
void Machine::remove_breakpoint(std::uint32_t address) { impl_->remove_breakpoint(address); }

std::uint32_t Machine::reg(Reg r) const { return impl_->rd(kRegIds[static_cast<int>(r)]); }

void Machine::set_reg(Reg r, std::uint32_t value) {
  auto& m = *impl_;
  if (r == Reg::PC) value |= 1;  // the engine takes bit 0 as the Thumb state, the only one of this core
  m.wr(kRegIds[static_cast<int>(r)], value);
  if (r == Reg::XPSR) {
    m.scs.set_ipsr(value & 0x1FF);
    m.rebuild_flags();
  }
  if (r == Reg::CONTROL) m.rebuild_flags();
}

bool Machine::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  auto& m = *impl_;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (!m.host(a) && !m.region_at(a)) return false;
  }
  for (std::size_t i = 0; i < out.size();) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (const std::uint8_t* p = m.host(a)) {
      out[i++] = *p;
      continue;
    }
    bool stable = true;
    const std::uint32_t w = m.word_read(*m.region_at(a), a & ~3u, stable);
    for (std::uint32_t b = a & 3; b < 4 && i < out.size(); ++b) out[i++] = static_cast<std::uint8_t>(w >> (8 * b));
  }
  return true;
}

bool Machine::write_memory(std::uint32_t address, std::span<const std::uint8_t> data) {
  auto& m = *impl_;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (!m.host(a) && !m.region_at(a)) return false;
  }
  bool code = false;
  for (std::size_t i = 0; i < data.size();) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (std::uint8_t* p = m.host(a)) {
      *p = data[i++];
      code = true;
      continue;
    }
    std::uint32_t value = 0, mask = 0;
    for (std::uint32_t b = a & 3; b < 4 && i < data.size(); ++b) {
      value |= std::uint32_t{data[i++]} << (8 * b);
      mask |= 0xFFu << (8 * b);
    }
    m.word_write(*m.region_at(a), a & ~3u, value, mask);
  }
  if (code) m.invalidate_code(address, static_cast<std::uint32_t>(data.size()));
  return true;
}

std::uint32_t Machine::read32(std::uint32_t address) {
  std::array<std::uint8_t, 4> b{};
  if (!read_memory(address, b)) return 0;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

void Machine::write32(std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  write_memory(address, b);
}

Machine::FpRegs Machine::fp_regs() const {
  FpRegs r;
  for (int i = 0; i < 32; ++i) r.s[static_cast<std::size_t>(i)] = impl_->rd(UC_ARM_REG_S0 + i);
  r.fpscr = impl_->rd(UC_ARM_REG_FPSCR);
  return r;
}

void Machine::set_fp_regs(const FpRegs& regs) {
  for (int i = 0; i < 32; ++i) impl_->wr(UC_ARM_REG_S0 + i, regs.s[static_cast<std::size_t>(i)]);
  impl_->wr(UC_ARM_REG_FPSCR, regs.fpscr);
}

std::uint64_t Machine::skipped_instructions() const { return impl_->skipped; }
Machine::Stats Machine::stats() const { return impl_->stats; }

unsigned Machine::active_exception() const { return impl_->scs.ipsr(); }
std::uint64_t Machine::instructions() const { return impl_->cycles - impl_->slept; }
std::uint64_t Machine::cycles() const { return impl_->cycles; }
Time Machine::now() const { return impl_->now(); }

}  // namespace sim
