// Exceptions as the core takes them, which the engine does not: entry (the frame on the stack in
// use, EXC_RETURN, the vector), return from an EXC_RETURN branch, tail-chaining, synchronous
// faults and their escalation to HardFault or lock-up, and the engine's interrupt hook.
#include "core/machine_impl.h"

namespace sim {
namespace {

// The execute-never regions of the default memory map (ARMv7-M, "The system address map"), by
// name: the peripheral region, external devices, the system region (the private peripheral bus
// and the vendor's system region above it). None for an address the map lets the core execute.
const char* execute_never_region(std::uint32_t a) {
  if (a >= 0x40000000 && a < 0x60000000) return "peripheral";
  if (a >= 0xA0000000 && a < 0xE0000000) return "external device";
  if (a >= 0xE0000000) return "system";
  return nullptr;
}

}  // namespace

// Returns PRIMASK and hands back the other two masks through the references.
auto Machine::Impl::current_priority_masks(std::uint32_t& basepri, std::uint32_t& faultmask) -> std::uint32_t {
  basepri = rd(UC_ARM_REG_BASEPRI);
  faultmask = rd(UC_ARM_REG_FAULTMASK);
  return rd(UC_ARM_REG_PRIMASK);
}

auto Machine::Impl::preempting() -> std::optional<unsigned> {
  // Skips the three register reads when nothing is pending.
  if (!scs.any_pending()) return std::nullopt;
  std::uint32_t basepri = 0, faultmask = 0;
  const std::uint32_t primask = current_priority_masks(basepri, faultmask);
  return scs.preempting(primask, basepri, faultmask);
}

// A lower number is more urgent, so callers compare with < to ask whether an exception may be
// taken now.
auto Machine::Impl::execution_priority() -> int {
  std::uint32_t basepri = 0, faultmask = 0;
  const std::uint32_t primask = current_priority_masks(basepri, faultmask);
  return scs.execution_priority(primask, basepri, faultmask);
}

// This sets the flag and reports, but does not stop the engine; callers return false, and intr
// stops it on that.
auto Machine::Impl::enter_lockup(const std::string& why) -> void {
  lockup = true;
  report("lockup: " + why + " at pc " + hex(rd(UC_ARM_REG_PC)) + "; the core is stopped");
}

auto Machine::Impl::enter(unsigned n, std::uint32_t return_address) -> bool {
  disturb_loop();
  sleeping = false;
  scs.send_event();  // an exception entry sets the event register (a later WFE completes at once)
  // xPSR, CONTROL, MSP, PSP, then the frame's r0-r3, r12 and lr
  RegBatch state;
  for (const int id : {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_R0,
                       UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR})
    state.add(id);
  rd(state);
  const std::uint32_t xpsr = state[0], control = state[1];
  std::uint32_t msp = state[2], psp = state[3];
  const bool handler = scs.ipsr() != 0;
  const bool on_psp = !handler && (control & kControlSpsel);
  const bool fp = control & kControlFpca;
  // FPCCR.LSPEN: the FP words of the frame are reserved now and written at the first
  // floating-point instruction (lazy_fp_save), if any comes before the return
  const bool lazy = fp && (scs.fpccr() & scs::kFpccrLspen);
  const std::uint32_t sp = on_psp ? psp : msp;
  const std::uint32_t frame_size = fp ? 0x68 : 0x20;
  const std::uint32_t align = (sp >> 2) & 1;
  const std::uint32_t frame = (sp - frame_size) & ~4u;
  std::array<std::uint32_t, 26> words{};
  for (std::size_t i = 0; i < 6; ++i) words[i] = state[4 + i];
  words[6] = return_address & ~1u;
  words[7] = (xpsr & ~kXpsrAlign) | (align << 9);
  if (fp && !lazy) {
    for (int i = 0; i < 16; ++i) words[8 + i] = rd(UC_ARM_REG_S0 + i);
    words[24] = rd(UC_ARM_REG_FPSCR);
  }
  if (lazy) scs.set_lazy_fp(frame + 0x20, lazy_fp_ready_bits(handler, control));
  for (std::uint32_t i = 0; i < (lazy ? 8 : frame_size / 4); ++i) {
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
  std::uint32_t lr = handler ? 0xFFFFFFF1 : (on_psp ? 0xFFFFFFFD : 0xFFFFFFF9);
  if (fp) lr &= ~0x10u;
  RegBatch entered;
  entered.add(UC_ARM_REG_CONTROL, control & ~(kControlSpsel | kControlFpca));
  entered.add(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | kXpsrThumb | n);
  entered.add(UC_ARM_REG_MSP, msp);  // after the xPSR: the engine files MSP and PSP by the mode
  entered.add(UC_ARM_REG_PSP, psp);
  entered.add(UC_ARM_REG_LR, lr);
  wr(entered);
  rebuild_flags(vector | 1);
  if (!(vector & 1)) {
    // the handler would start in ARM state: an INVSTATE usage fault on its first instruction
    report("vector " + std::to_string(n) + " (" + hex(vector) + ") lacks the Thumb bit");
    return fault(kInvState, vector & ~1u, std::nullopt);
  }
  return true;
}

auto Machine::Impl::exception_return(std::uint32_t exc_return) -> bool {
  disturb_loop();
  scs.send_event();  // ARMv7-M B1.5.18: "the execution of an exception return instruction" sets it
  exc_return |= 1;
  const bool valid = exc_return == 0xFFFFFFF1 || exc_return == 0xFFFFFFF9 || exc_return == 0xFFFFFFFD ||
                     exc_return == 0xFFFFFFE1 || exc_return == 0xFFFFFFE9 || exc_return == 0xFFFFFFED;
  const unsigned n = scs.ipsr();
  if (!valid || n == 0) {
    // a return from the handler to a value EXC_RETURN does not have (ARMv7-M, "Exception return
    // behavior"): an INVPC UsageFault
    report("exception return to " + hex(exc_return & ~1u) + ", which is no EXC_RETURN value, from the handler of " +
           "exception " + std::to_string(n) + fault_words("INVPC", kInvPc));
    return fault(kInvPc, exc_return & ~1u, std::nullopt);
  }
  const bool to_thread = exc_return & 8, to_psp = exc_return & 4, fp = !(exc_return & 0x10);
  RegBatch sps;
  sps.add(UC_ARM_REG_MSP);
  sps.add(UC_ARM_REG_PSP);
  rd(sps);
  std::uint32_t msp = sps[0], psp = sps[1];
  const std::uint32_t frame = to_psp ? psp : msp;
  const std::uint32_t frame_size = fp ? 0x68 : 0x20;
  const std::uint32_t loaded = fp && scs.lazy_fp_active() ? 0x20 : frame_size;
  std::array<std::uint32_t, 26> words{};
  for (std::uint32_t i = 0; i < loaded / 4; ++i) {
    if (!load_word(frame + 4 * i, words[i])) {
      scs.deactivate(n);
      scs.set_ipsr(0);
      scs.record_fault(kUnstkErr, std::nullopt, std::nullopt);
      return fault(0, exc_return & ~1u, std::nullopt);
    }
  }
  scs.deactivate(n);
  RegBatch unstacked;
  if (n != exc::kNmi) unstacked.add(UC_ARM_REG_FAULTMASK, 0);
  const std::uint32_t xpsr = words[7];
  const std::uint32_t new_sp = frame + frame_size + ((xpsr & kXpsrAlign) ? 4 : 0);
  if (to_psp)
    psp = new_sp;
  else
    msp = new_sp;
  const int core_ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (std::size_t i = 0; i < 6; ++i) unstacked.add(core_ids[i], words[i]);
  if (fp && scs.lazy_fp_active()) {
    // the frame's FP space was never written: the registers still hold the state it stands for
    scs.clear_lspact();
  } else if (fp) {
    for (int i = 0; i < 16; ++i) unstacked.add(UC_ARM_REG_S0 + i, words[8 + i]);
    unstacked.add(UC_ARM_REG_FPSCR, words[24]);
  }
  scs.set_ipsr(to_thread ? 0 : (xpsr & 0x1FF));
  unstacked.add(UC_ARM_REG_XPSR, (xpsr & ~kXpsrAlign & ~0x1FFu) | (to_thread ? 0 : (xpsr & 0x1FF)) | kXpsrThumb);
  wr(unstacked);
  std::uint32_t control = rd(UC_ARM_REG_CONTROL) & ~(kControlSpsel | kControlFpca);
  if (to_thread && to_psp) control |= kControlSpsel;
  if (fp) control |= kControlFpca;
  RegBatch returned;
  returned.add(UC_ARM_REG_CONTROL, control);
  returned.add(UC_ARM_REG_MSP, msp);  // after the xPSR and CONTROL: the engine files MSP and PSP by them
  returned.add(UC_ARM_REG_PSP, psp);
  wr(returned);
  rebuild_flags(words[6] | 1);
  if (to_thread && scs.sleep_on_exit() &&
      !scs.preempting(rd(UC_ARM_REG_PRIMASK), rd(UC_ARM_REG_BASEPRI), rd(UC_ARM_REG_FAULTMASK))) {
    // SCR.SLEEPONEXIT: back in thread mode the core sleeps at once, as WFI does (deep with
    // SCR.SLEEPDEEP)
    begin_sleep(SleepKind::Wfi);
  }
  return true;
}

auto Machine::Impl::fault_exception(std::uint32_t cfsr) -> unsigned {
  const unsigned configurable = (cfsr & 0xFF) ? exc::kMemManage : (cfsr & 0xFF00) ? exc::kBusFault : exc::kUsageFault;
  if (cfsr != 0 && scs.enabled(configurable) && scs.group_priority(scs.priority(configurable)) < execution_priority())
    return configurable;
  return exc::kHardFault;
}

auto Machine::Impl::fault_words(const char* status, std::uint32_t cfsr) -> std::string {
  const unsigned n = fault_exception(cfsr);
  const char* name = n == exc::kMemManage    ? "MemManage"
                     : n == exc::kBusFault   ? "BusFault"
                     : n == exc::kUsageFault ? "UsageFault"
                                             : "HardFault";
  return std::string(": ") + status + ", " + name;
}

auto Machine::Impl::fault(std::uint32_t cfsr, std::uint32_t pc, std::optional<std::uint32_t> bfar, bool debug_event)
    -> bool {
  const int exec = execution_priority();
  if (exec <= -1 || scs.active(exc::kHardFault)) {
    scs.record_fault(cfsr, bfar, std::nullopt);
    enter_lockup("fault while in HardFault or NMI");
    return false;
  }
  const unsigned target = fault_exception(cfsr);
  scs.record_fault(cfsr, bfar, std::nullopt);
  // FORCED: a fault of configurable priority escalated (HFSR, "HardFault Status Register"); a
  // debug event that escalates sets DEBUGEVT alone
  if (target == exc::kHardFault) scs.record_hardfault(debug_event ? kHfsrDebugEvt : kHfsrForced);
  return enter(target, pc);
}

auto Machine::Impl::intr(std::uint32_t intno) -> void {
  disturb_loop();
  const std::uint32_t pc = rd(UC_ARM_REG_PC);
  bool ok = true;
  switch (intno) {
    case kIntrExceptionExit: ok = exception_return(pc); break;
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
      // a debug event (DFSR.BKPT): with halting debug off, the DebugMonitor exception takes it
      // when DEMCR.MON_EN enables it and its priority allows, else it escalates to HardFault
      // (ARMv7-M, "Debug event behavior"); the return address is the BKPT itself
      scs.record_debug_event(kDfsrBkpt);
      if (scs.enabled(exc::kDebugMonitor) &&
          scs.group_priority(scs.priority(exc::kDebugMonitor)) < execution_priority()) {
        scs.set_pending(exc::kDebugMonitor);
        ok = enter(exc::kDebugMonitor, pc);
        break;
      }
      report("BKPT at pc " + hex(pc) + " without a debugger: HardFault");
      ok = fault(0, pc, std::nullopt, true);
      break;
    case kIntrPrefetchAbort:
      if (const char* region = execute_never_region(pc)) {
        // the default memory map makes the region execute-never, which the core enforces with the
        // MPU off too: an instruction fetch there is a MemManage fault, IACCVIOL, without an
        // address in MMFAR (ARMv7-M, "The system address map", "MemManage Status Register")
        report("instruction fetch from " + hex(pc) + ", in the " + region +
               " region, which the memory map makes execute-never" + fault_words("IACCVIOL", kIaccViol));
        ok = fault(kIaccViol, pc, std::nullopt);
      } else {
        report("instruction fetch error at pc " + hex(pc) + fault_words("IBUSERR", kIbusErr));
        ok = fault(kIbusErr, pc, std::nullopt);
      }
      break;
    default: {
      std::uint32_t cfsr = kUndefInstr;
      const char* what = "undefined instruction";
      if (intno == kIntrInvState) cfsr = kInvState, what = "invalid state";
      if (intno == kIntrNoCp) cfsr = kNoCp, what = "no coprocessor";
      if (intno == kIntrUnaligned) cfsr = kUnaligned, what = "unaligned access";
      if (intno == kIntrDataAbort) cfsr = kPreciseErr, what = "data abort";
      if (intno == kIntrUdef && cycles > block_start) --cycles;  // the instruction did not execute
      report(std::string(what) + " at pc " + hex(pc) + ": HardFault");
      ok = fault(cfsr, pc, std::nullopt);
      break;
    }
  }
  if (!ok) {
    stop_engine_in_intr();  // writing the PC would lose the stop: the PC is left alone
    return;
  }
  // tail-chain: a pending exception that may now run is entered at once
  if (const auto n = preempting()) {
    if (!enter(*n, rd(UC_ARM_REG_PC))) stop_engine_in_intr();
  }
}

auto Machine::Impl::invalid_instruction() -> bool {
  const std::uint32_t pc = rd(UC_ARM_REG_PC) & ~1u;
  if (block_counted && pc - block_addr < block_size) {
    bool in_it = false;
    cycles = block_start + index_in_block(pc, in_it);  // the instructions before it ran, it did not
    block_counted = false;
  }
  if (!(rd(UC_ARM_REG_XPSR) & kXpsrThumb)) {
    // EPSR.T clear: an interworking branch (BX, BLX, a load or POP to the pc) to an address with
    // bit 0 clear; the core, which has only the Thumb state, takes an INVSTATE UsageFault on the
    // instruction there, whose address it stacks (ARMv7-M, "The special-purpose program status
    // registers")
    report("branch to " + hex(pc) + " with bit 0 clear (the core has only the Thumb state)" +
           fault_words("INVSTATE", kInvState));
    return fault(kInvState, pc, std::nullopt);
  }
  const std::uint16_t h = half(pc);
  const bool wide = thumb::is_wide(h);
  const std::uint16_t h2 = wide ? half(pc + 2) : 0;
  char code[16];
  if (wide)
    std::snprintf(code, sizeof code, "0x%04x%04x", h, h2);
  else
    std::snprintf(code, sizeof code, "0x%04x", h);
  const bool erased = h == 0xFFFF && h2 == 0xFFFF && (chip::in_flash(pc) || chip::in_itcm_flash(pc));
  report((erased ? "the firmware ran into erased flash at " + hex(pc)
                 : "undefined instruction " + std::string(code) + " at pc " + hex(pc)) +
         fault_words("UNDEFINSTR", kUndefInstr));
  return fault(kUndefInstr, pc, std::nullopt);
}

auto Machine::Impl::on_unmapped(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                                void* user) -> bool {
  auto* m = static_cast<Impl*>(user);
  if (type == UC_MEM_WRITE_PROT && m->flash_stores && chip::in_flash(static_cast<std::uint32_t>(address)) && size > 0)
    return m->flash_store(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                          static_cast<std::uint64_t>(value));
  m->fault_seen = true;
  m->fault_write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  m->fault_address = static_cast<std::uint32_t>(address);
  return false;
}

auto Machine::Impl::bus_fault(uc_err err) -> bool {
  const bool fetch = err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT;
  const std::uint32_t pc = rd(UC_ARM_REG_PC);
  const std::uint32_t address = fault_seen ? fault_address : pc;
  fault_seen = false;
  if (fetch) {
    report("bus fault: instruction fetch from " + hex(address) + " (" +
           (region_at(address) ? "not executable" : "nothing there") + ") at pc " + hex(pc));
    return fault(kIbusErr, pc, std::nullopt);
  }
  const FaultingAccess f = faulting_access(address, fault_write);
  cycles = block_start + f.index;  // the instructions before it completed, it did not
  const bool flash_write = fault_write && (chip::in_flash(address) || chip::in_itcm_flash(address));
  const std::string what = std::string(fault_write ? "write of " : "read of ") + hex(address) +
                           (flash_write ? " (flash is read-only)" : " (nothing there)");
  set_it_state(f.it_state);
  // A store's bus error is imprecise on the Cortex-M7 (its TRM, "Store buffer"; ARMv7-M B1.5.14):
  // the store leaves the core through its write buffer and the error comes back after the core
  // went on, so the store counts as done (its base write-back included), IMPRECISERR is set
  // without an address in BFAR, and the BusFault is pending, taken when its priority allows
  // (escalating to HardFault while it is disabled), with a later instruction stacked. The board
  // takes it right after the store. Stores to the private peripheral bus, strongly-ordered memory,
  // are not buffered: their errors are precise, as every load's is.
  const bool imprecise = fault_write && !(address >= chip::kPpbBase && address < chip::kPpbEnd);
  if (!imprecise) {
    report("bus fault: " + what + " at pc " + hex(f.pc));
    return fault(kPreciseErr, f.pc, address);
  }
  report("bus fault: " + what + " at pc " + hex(f.pc) + " (imprecise: taken after the store)");
  if (f.writeback) wr(core_register_id(f.writeback->first), f.writeback->second);
  ++cycles;
  set_it_state(thumb::advance_it(f.it_state));
  const std::uint32_t next = f.pc + thumb::width(half(f.pc));
  wr(UC_ARM_REG_PC, next | 1);
  scs.record_fault(kImpreciseErr, std::nullopt, std::nullopt);
  if (scs.enabled(exc::kBusFault)) {
    scs.set_pending(exc::kBusFault);  // asynchronous: the run loop takes it when its priority allows
    return true;
  }
  return fault(0, next, std::nullopt);  // HardFault, FORCED
}

auto Machine::Impl::core_register_id(unsigned n) -> int {
  static constexpr int kIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                   UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                   UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
  return kIds[n & 15];
}

// The instruction of the running block whose access faulted at `address`. The engine leaves its
// translated block at the faulting access without saying which instruction made it (the PC
// still holds the block's start), but with the registers as that instruction found them: the
// first load or store of the block whose access, decoded from those registers, covers the
// address is the one (an earlier one that covered it would have faulted first). Its IT state
// follows from the block's IT instructions, from the state the block started in.
auto Machine::Impl::faulting_access(std::uint32_t address, bool write) -> FaultingAccess {
  thumb::CoreRegisters r{};
  for (unsigned i = 0; i < 15; ++i) r[i] = rd(core_register_id(i));
  const std::uint32_t xpsr = rd(UC_ARM_REG_XPSR);
  std::uint8_t it = static_cast<std::uint8_t>(((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC));
  FaultingAccess found{block_addr, 0, it, std::nullopt};
  std::optional<FaultingAccess> coarse;  // the first that may make such an access, if none decodes
  std::uint32_t index = 0;
  for (std::uint32_t a = block_addr; a - block_addr < block_size; a += thumb::width(half(a)), ++index) {
    const std::uint16_t h = half(a), h2 = thumb::is_wide(h) ? half(a + 2) : 0;
    r[15] = a;
    if (const auto access = thumb::memory_access(a, h, h2, r)) {
      if (access->store == write && access->covers(address)) return {a, index, it, access->writeback};
    } else if (!coarse && (write ? (thumb::classify(h, h2) & thumb::kStore) : thumb::may_load(h))) {
      coarse = FaultingAccess{a, index, it, std::nullopt};
    }
    it = thumb::is_it(h) ? static_cast<std::uint8_t>(h & 0xFF) : thumb::advance_it(it);
  }
  return coarse.value_or(found);
}

auto Machine::Impl::set_it_state(std::uint8_t it) -> void {
  const std::uint32_t xpsr = rd(UC_ARM_REG_XPSR) & ~0x0600FC00u;
  wr(UC_ARM_REG_XPSR, xpsr | (std::uint32_t{it & 3u} << 25) | (std::uint32_t{it & 0xFCu} << 8));
  rebuild_flags();
}

// FPCCR's ready bits, as an entry that defers the FP state records them (ARMv7-M, "Lazy context
// save of FP state"): the mode and privilege the frame was allocated in, and whether HardFault,
// MemManage, BusFault and the DebugMonitor could then have been made pending, so that a fault of
// the deferred save is taken as it would have been at the entry. The board does not track
// privilege beyond CONTROL.nPRIV in thread mode.
auto Machine::Impl::lazy_fp_ready_bits(bool handler, std::uint32_t control) -> std::uint32_t {
  const int exec = execution_priority();
  const auto may_pend = [&](unsigned n) { return scs.enabled(n) && scs.group_priority(scs.priority(n)) < exec; };
  std::uint32_t bits = 0;
  if (!handler) bits |= scs::kFpccrThread;
  if (!handler && (control & 1)) bits |= scs::kFpccrUser;
  if (exec > -1) bits |= scs::kFpccrHfRdy;
  if (may_pend(exc::kMemManage)) bits |= scs::kFpccrMmRdy;
  if (may_pend(exc::kBusFault)) bits |= scs::kFpccrBfRdy;
  if (may_pend(exc::kDebugMonitor)) bits |= scs::kFpccrMonRdy;
  return bits;
}

// The deferred save: S0-S15 and FPSCR into the space FPCAR points at, LSPACT cleared. A store the
// bus refuses sets LSPERR (the board records it and goes on; the chip would take the BusFault
// the ready bits allow, a case no firmware is expected to meet with a frame it has just pushed).
auto Machine::Impl::lazy_fp_save() -> void {
  const std::uint32_t at = scs.fpcar();
  scs.clear_lspact();
  for (int i = 0; i <= 16; ++i) {
    const std::uint32_t v = i < 16 ? rd(UC_ARM_REG_S0 + i) : rd(UC_ARM_REG_FPSCR);
    if (!store_word(at + 4 * static_cast<std::uint32_t>(i), v)) {
      scs.record_fault(scs::kCfsrLspErr, std::nullopt, std::nullopt);
      report("bus fault: lazy FP state save at " + hex(at + 4 * static_cast<std::uint32_t>(i)));
      return;
    }
  }
}

}  // namespace sim
