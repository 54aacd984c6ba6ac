// The public API of the machine. Its inside (Machine::Impl, machine_impl.h) is implemented
// along its seams: the bus (bus.cpp), exceptions and faults (exceptions.cpp), watchpoints
// (watchpoints.cpp), skipping ahead (skip.cpp), the run loop and its clock (run_loop.cpp).

#include "core/machine.h"

#include <cstring>
#include <stdexcept>

#include "core/loader.h"
#include "core/machine_impl.h"

namespace sim {

// ---------------------------------------------------------------- Machine

Machine::Machine(Scheduler& scheduler) : impl_(std::make_unique<Impl>(*this, scheduler)) {}
// Defined here, where Impl is a complete type, because destroying the unique_ptr needs its
// destructor.
Machine::~Machine() = default;

void Machine::declare_block(std::string name, std::uint32_t base, std::uint32_t size) {
  impl_->declare_block(std::move(name), base, size);
}

void Machine::map(std::uint32_t base, std::uint32_t size, Peripheral& model, const Line* clock_gate) {
  impl_->map(base, size, model, clock_gate);
}

Clock& Machine::core_clock() { return impl_->core_clock; }

AnyOf& Machine::interrupt_input(unsigned irq) {
  if (irq >= impl_->irq_inputs.size())
    throw std::out_of_range("the NVIC has device interrupt lines 0.." + std::to_string(impl_->irq_inputs.size() - 1) +
                            ", not " + std::to_string(irq));
  return *impl_->irq_inputs[irq];
}

Line& Machine::sleeping() { return impl_->sleeping_out; }
Line& Machine::sleep_deep() { return impl_->sleep_deep_out; }
Line& Machine::event_input() { return impl_->rxev_in; }

// Only the two RAMs lose their contents; the flash and the registers stay. Code may have run from
// either RAM, so its translations are dropped too, or the engine could go on executing
// instructions that are gone.
void Machine::lose_ram() {
  auto& m = *impl_;
  m.fill_unknown(m.ram);
  m.fill_unknown(m.itcm);
  m.invalidate_code(chip::kRamBase, chip::kRamSize);
  m.invalidate_code(chip::kItcmRamBase, chip::kItcmRamSize);
}

SystemBus& Machine::system_bus() { return impl_->master_port; }

FlashArray& Machine::flash_array() { return impl_->flash_cells; }

// The pointer is kept, not owned. While it is null, on_unmapped records a store to protected flash
// as a fault; otherwise it hands the store to flash_store.
void Machine::route_flash_stores(FlashStores* stores) { impl_->flash_stores = stores; }

// An image that loader::check refuses throws out of here with the old program, RAM and registers
// still in place.
void Machine::load(const ElfImage& image) {
  loader::check(image);  // everything before touching anything
  auto& m = *impl_;
  // Erased flash reads as ones, so what no segment covers looks erased, which invalid_instruction
  // relies on to report a run into it.
  std::fill(m.flash.begin(), m.flash.end(), 0xFF);
  m.fill_unknown(m.ram);
  m.fill_unknown(m.itcm);
  for (const auto& s : image.segments())
    if (!s.data.empty())
      std::memcpy(m.host(s.paddr, static_cast<std::uint32_t>(s.data.size())), s.data.data(), s.data.size());
  // The translations of the previous image go before the reset, which comes last so that it finds
  // the new contents in place.
  m.invalidate_all_code();
  m.reset();
}

void Machine::reset() { impl_->reset(); }

// Without a seed the generator is removed; with one it starts afresh, so the same seed gives the
// same sequence again. Memory already filled is not touched.
void Machine::randomize_unknown(std::optional<std::uint64_t> seed) {
  impl_->unknown_values.reset();
  if (seed) impl_->unknown_values.emplace(*seed);
}

// The callback, if set, runs first and so still sees the core as it was before the reset.
void Machine::system_reset() {
  if (on_system_reset) on_system_reset();
  impl_->reset();
}

// Nothing is reset here: the request is left as a flag, and the core keeps its state when this
// returns.
void Machine::request_system_reset() {
  impl_->reset_requested = true;
  impl_->changed();
}

StopReason Machine::run_until(Time limit) { return impl_->run(limit); }

// Runs until the PC reaches the address, or until another stop reason or a registered breakpoint
// ends the run earlier. Bit 0 is cleared because the PC is compared without it: 0x08000101 means
// the instruction at 0x08000100. The temporary breakpoint has to be removed once for the one time
// it was added.
StopReason Machine::run_to(std::uint32_t address, Time limit) {
  auto& m = *impl_;
  address &= ~1u;
  m.add_breakpoint(address);
  StopReason r;
  for (;;) {
    r = m.run(limit);
    if (r != StopReason::Breakpoint || m.rd(UC_ARM_REG_PC) == address) break;
    // A breakpoint stop at a PC where none is registered is not meant for the caller, so the run
    // goes on with the same limit.
    if (!m.breakpoint_refs.count(m.rd(UC_ARM_REG_PC))) continue;
    break;  // a user breakpoint on the way
  }
  m.remove_breakpoint(address);
  return r;
}

// Runs a function of the firmware on the current stack and returns its r0. If the run ends before
// the function returns, through the limit or a breakpoint for instance, the result is nullopt and
// the registers stay where the run stopped, without being restored.
std::optional<std::uint32_t> Machine::call(std::uint32_t function, std::span<const std::uint32_t> args, Time limit) {
  if (args.size() > 4) throw std::invalid_argument("Machine::call: at most four arguments");
  auto& m = *impl_;
  // The order matters to the restore below: the PC must stay at index 14 and the xPSR last, since
  // they are fetched as saved[14] and saved.back().
  constexpr int saved_ids[] = {UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                               UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,
                               UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,
                               UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC,  UC_ARM_REG_XPSR};
  std::array<std::uint32_t, std::size(saved_ids)> saved{};
  for (std::size_t i = 0; i < saved.size(); ++i) saved[i] = m.rd(saved_ids[i]);
  const bool was_sleeping = m.sleeping;
  for (std::size_t i = 0; i < args.size(); ++i) m.wr(UC_ARM_REG_R0 + static_cast<int>(i), args[i]);
  // The function's own return branches to kCallReturn, where the breakpoint added below ends the
  // run.
  m.wr(UC_ARM_REG_LR, kCallReturn | 1);
  m.wr(UC_ARM_REG_PC, function | 1);
  // A core that was asleep in WFI or WFE would otherwise wait for a wake-up instead of running the
  // function.
  m.sleeping = false;
  m.add_breakpoint(kCallReturn);
  StopReason r;
  do {
    r = m.run(limit);
  } while (r == StopReason::Breakpoint && m.rd(UC_ARM_REG_PC) != kCallReturn &&
           !m.breakpoint_refs.count(m.rd(UC_ARM_REG_PC)));
  m.remove_breakpoint(kCallReturn);
  if (r != StopReason::Breakpoint || m.rd(UC_ARM_REG_PC) != kCallReturn) return std::nullopt;
  const std::uint32_t result = m.rd(UC_ARM_REG_R0);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    // The xPSR is written after the other registers, and the flags are rebuilt from it. The PC
    // then has to be written again with bit 0 set, as the loop wrote it as read, without the Thumb
    // bit.
    if (saved_ids[i] == UC_ARM_REG_XPSR) continue;
    m.wr(saved_ids[i], saved[i]);
  }
  m.wr(UC_ARM_REG_XPSR, saved.back());
  m.rebuild_flags();
  m.wr(UC_ARM_REG_PC, saved[14] | 1);
  m.sleeping = was_sleeping;
  return result;
}

// One step is an exception entry if one can preempt, else a sleep up to the next deadline, else
// one instruction. Breakpoint is the result of an ordinary step; Lockup and Watchpoint are the
// exceptions.
StopReason Machine::step() {
  auto& m = *impl_;
  m.install_watch_hooks();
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
      // All ones means that no deadline is due, and then time stands still. Otherwise the cycles
      // jumped over count as slept too: from 1000 to 1500 both counters grow by 500, so
      // instructions() does not change.
      if (d != ~std::uint64_t{0}) {
        m.slept += d - m.cycles;
        m.cycles = d;
      }
      m.sync();
      return StopReason::Breakpoint;
    }
    m.sleeping = false;
  }
  // a deadline one cycle ahead, exact: the engine runs one instruction (an IT instruction, or
  // one instruction of its block)
  const std::uint64_t before = m.cycles;
  const std::uint32_t pc = m.rd(UC_ARM_REG_PC);
  m.exact_stop = true;
  // The destructor clears exact_stop on each way out of the function, an exception included, so
  // that later runs are not held to exact stops.
  struct Inexact {
    Impl& m;
    ~Inexact() { m.exact_stop = false; }
  } inexact{m};
  // Unchanged cycles and an unchanged PC together mean that the instruction has not run yet. A
  // branch to itself keeps the PC but moves the cycles, so it ends the loop. Eight attempts bound
  // the wait when events keep coming first.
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
  // The flag is consumed here, or the next step would report the same hit again.
  if (m.watch_stop) {
    m.watch_stop = false;
    return StopReason::Watchpoint;
  }
  return StopReason::Breakpoint;
}

// Switching on while already on keeps the record gathered so far; switching off destroys it, and
// with it what a pointer from coverage() refers to.
void Machine::record_coverage(bool on) {
  auto& m = *impl_;
  if (on && !m.coverage) m.coverage = std::make_unique<Coverage>();
  if (!on) m.coverage.reset();
  m.coverage_open = false;
  m.forget_blocks();  // the cached blocks keep runs of the record
}

const Coverage* Machine::coverage() const { return impl_->coverage.get(); }

void Machine::halt() {
  impl_->halt_request = true;  // the block hook stops the engine before the next block
}

bool Machine::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return impl_->add_watchpoint(address, length, kind);
}
bool Machine::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  return impl_->remove_watchpoint(address, length, kind);
}
bool Machine::watching() const { return !impl_->watches.empty(); }
std::optional<WatchHit> Machine::last_watch_hit() const { return impl_->last_hit; }

void Machine::add_breakpoint(std::uint32_t address) { impl_->add_breakpoint(address); }
void Machine::remove_breakpoint(std::uint32_t address) { impl_->remove_breakpoint(address); }

std::uint32_t Machine::reg(Reg r) const { return impl_->rd(kRegIds[static_cast<int>(r)]); }

void Machine::set_reg(Reg r, std::uint32_t value) {
  auto& m = *impl_;
  if (r == Reg::PC) value |= 1;  // the engine takes bit 0 as the Thumb state, the only one of this core
  m.wr(kRegIds[static_cast<int>(r)], value);
  // The low nine bits of the xPSR are the exception number, which scs holds as well. Exception
  // entry and return ask scs for it, so the two must agree.
  if (r == Reg::XPSR) {
    m.scs.set_ipsr(value & 0x1FF);
    m.rebuild_flags();
  }
  if (r == Reg::CONTROL) m.rebuild_flags();
}

// The whole range is checked before any byte is read, so a refused read never touches a
// peripheral. The second pass relies on this when it dereferences region_at.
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
    Impl::Region& r = *m.region_at(a);
    const DebuggerRead look;
    // A peripheral is read a word at a time and the bytes are picked out of it. Four bytes from an
    // address ending in 2 take bytes 2 and 3 of one word, then 0 and 1 of the next. The
    // DebuggerRead must exist before the read and is questioned after it.
    const std::uint32_t w = m.word_read(r, a & ~3u, 0xFFFFFFFF, stable);
    if (look.held_a_notice()) m.debugger_read_unmodelled(r);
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
      // Any byte in host memory may be part of an instruction, so each such write leads to the
      // invalidation below.
      code = true;
      continue;
    }
    // Neighbouring bytes reach a peripheral as one masked write. The bytes 0x34, 0x12 at offset 2
    // of a word give the value 0x12340000 with the mask 0xFFFF0000.
    std::uint32_t value = 0, mask = 0;
    for (std::uint32_t b = a & 3; b < 4 && i < data.size(); ++b) {
      value |= std::uint32_t{data[i++]} << (8 * b);
      mask |= 0xFFu << (8 * b);
    }
    m.word_write(*m.region_at(a), a & ~3u, value, mask);
  }
  if (code) {
    const auto length = static_cast<std::uint32_t>(data.size());
    m.invalidate_code(address, length);
    // The flash is one memory behind two interfaces, and a translation made through the other
    // one holds the old instructions too. Unicorn 2.0.1 files both under the same host page,
    // so that one removal takes both (measured with the debug tests); the second removal
    // keeps this true without leaning on that.
    if (chip::in_flash(address)) m.invalidate_code(chip::kItcmFlashBase + (address - chip::kFlashBase), length);
    if (chip::in_itcm_flash(address)) m.invalidate_code(chip::kFlashBase + (address - chip::kItcmFlashBase), length);
  }
  return true;
}

// An unmapped address gives 0, the same as a stored zero; read_memory tells the two apart.
std::uint32_t Machine::read32(std::uint32_t address) {
  std::array<std::uint8_t, 4> b{};
  if (!read_memory(address, b)) return 0;
  // The top byte is widened first because shifting it by 24 as an int could run into the sign bit.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
}

void Machine::write32(std::uint32_t address, std::uint32_t value) {
  const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  write_memory(address, b);
}

// S0 to S31 are reached by adding to the id of S0, which needs Unicorn's ids for them to be
// consecutive.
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
Machine::Stats Machine::stats() const {
  // The stored counters are copied, then completed with values that are taken from their owners at
  // the time of the call.
  Stats s = impl_->stats;
  s.cut_blocks = impl_->cuts.size();
  s.fast_stores = impl_->fast_store->on();
  s.inline_blocks = impl_->inline_blocks->on();
  s.inline_cuts = impl_->inline_cut_hook_id != 0;
  s.slow_stores = impl_->fast_store->slow_stores();
  s.code_pages = impl_->fast_store->code_pages();
  return s;
}

unsigned Machine::active_exception() const { return impl_->scs.ipsr(); }
// Each executed instruction counts as one cycle, so taking away the cycles slept leaves the
// instructions.
std::uint64_t Machine::instructions() const { return impl_->cycles - impl_->slept; }
std::uint64_t Machine::cycles() const { return impl_->cycles; }
Time Machine::now() const { return impl_->now(); }

}  // namespace sim
