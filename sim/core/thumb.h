// Just enough Thumb/Thumb-2 decoding for the run loop: instruction widths (to count the
// instructions of a translated block), a conservative classification of what an instruction
// may do (store to memory, change the interrupt masks, use the FPU), and the walk through a
// block that keeps a stop out of an IT block.
#pragma once

#include <cstdint>

namespace sim::thumb {

// A halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool is_wide(std::uint16_t first) { return (first >> 11) >= 0x1D; }
constexpr unsigned width(std::uint16_t first) { return is_wide(first) ? 4 : 2; }

enum Effect : std::uint8_t {
  kNone = 0,
  kStore = 1 << 0,       // may write memory, or could not be classified (treated alike)
  kMaskChange = 1 << 1,  // CPS or MSR: PRIMASK, BASEPRI, FAULTMASK or CONTROL may change
  kFpu = 1 << 2,         // touches the floating-point registers
  kSleep = 1 << 3,       // a hint the core acts on: WFI, WFE, SEV or YIELD
  kSev = 1 << 4,         // SEV (with kSleep): sets the event register
};

// The hints of the architecture's hint space (ARMv7-M A7.7: NOP, YIELD, WFE, WFI, SEV in their
// 16- and 32-bit encodings; every other hint number executes as a NOP).
enum class Hint : std::uint8_t { None, Nop, Yield, Wfe, Wfi, Sev };
constexpr Hint hint_of(std::uint16_t first, std::uint16_t second) {
  unsigned n = 0;
  if ((first & 0xFF00) == 0xBF00 && (first & 0x000F) == 0)
    n = (first >> 4) & 0xF;  // 0xBF00 | hint << 4 (a non-zero low nibble is IT)
  else if (first == 0xF3AF && (second & 0xFF00) == 0x8000)
    n = second & 0xFF;  // F3AF 80xx (CPS.W has bits 10..8 set)
  else
    return Hint::None;
  switch (n) {
    case 1: return Hint::Yield;
    case 2: return Hint::Wfe;
    case 3: return Hint::Wfi;
    case 4: return Hint::Sev;
    default: return Hint::Nop;
  }
}

// Classifies one instruction. `second` is ignored for 16-bit instructions.
constexpr std::uint8_t classify(std::uint16_t first, std::uint16_t second) {
  const std::uint16_t h = first;
  if (!is_wide(h)) {
    if (h < 0x5000) return kNone;                          // shifts, immediates, data processing, BX/BLX, LDR literal
    if (h < 0x6000) return (h < 0x5600) ? kStore : kNone;  // register offset: STR/STRH/STRB, then loads
    if (h < 0xA000) return (h & 0x0800) ? kNone : kStore;  // STR/LDR imm, STRB/LDRB, STRH/LDRH, STR/LDR sp
    if (h < 0xB000) return kNone;                          // ADR, ADD sp
    if (h < 0xC000) {                                      // miscellaneous
      if ((h & 0xFF00) == 0xB000) return kNone;            // ADD/SUB sp, imm
      if ((h & 0xF500) == 0xB100) return kNone;            // CBZ/CBNZ
      if ((h & 0xFF00) == 0xB200) return kNone;            // SXTH/SXTB/UXTH/UXTB
      if ((h & 0xFE00) == 0xB400) return kStore;           // PUSH
      if ((h & 0xFFE8) == 0xB660) return kMaskChange;      // CPSIE/CPSID
      if ((h & 0xFF00) == 0xBA00 && (h & 0x00C0) != 0x0080) return kNone;  // REV/REV16/REVSH
      if ((h & 0xFE00) == 0xBC00) return kNone;                            // POP
      if ((h & 0xFF00) == 0xBF00) {                                        // IT and hints
        if ((h & 0x000F) != 0) return kNone;                               // IT
        const Hint hint = hint_of(h, 0);
        if (hint == Hint::Sev) return kSleep | kSev;
        return hint == Hint::Nop ? kNone : kSleep;  // WFE, WFI, YIELD
      }
      return kStore;  // BKPT and anything unknown
    }
    if (h < 0xD000) return (h & 0x0800) ? kNone : kStore;              // LDM / STM
    if (h < 0xE000) return ((h & 0x0E00) == 0x0E00) ? kStore : kNone;  // B<cond>; UDF and SVC
    return kNone;                                                      // B (h < 0xE800: narrow)
  }
  // 32-bit instructions
  if (h < 0xEA00) return (h & 0x0010) ? kNone : kStore;  // LDM/STM, LDRD/STRD, LDREX/STREX, TBB/TBH
  if (h < 0xEC00) return kNone;                          // data processing, shifted register
  if (h < 0xEE00)
    return static_cast<std::uint8_t>(kFpu | ((h & 0x0010) ? kNone
                                                          : kStore));  // VLDR/VSTR, VLDM/VSTM/VPUSH/VPOP, VMOV two regs
  if (h < 0xEF00) return kFpu;                                         // FP data processing, VMOV, VMRS/VMSR
  if (h < 0xF000) return kStore;                                       // Advanced SIMD: not on this core
  if (h < 0xF800) {
    if (!(second & 0x8000)) return kNone;              // data processing, immediate
    if ((second & 0x5000) != 0) return kNone;          // B.W, BL, BLX
    if ((h & 0x0380) != 0x0380) return kNone;          // B<cond>.W
    if ((h & 0xFFE0) == 0xF380) return kMaskChange;    // MSR
    if (h == 0xF3AF) {                                 // hints, CPS.W
      if ((second & 0x0700) != 0) return kMaskChange;  // CPS.W
      const Hint hint = hint_of(h, second);
      if (hint == Hint::Sev) return kSleep | kSev;
      if (hint == Hint::None) return kStore;
      return hint == Hint::Nop ? kNone : kSleep;
    }
    if (h == 0xF3BF) return kNone;             // CLREX, DSB, DMB, ISB
    if ((h & 0xFFE0) == 0xF3E0) return kNone;  // MRS
    return kStore;                             // UDF, SMC, SUBS pc, lr and the rest
  }
  if (h < 0xF900) return (h & 0x0010) ? kNone : kStore;  // STRB/STRH/STR, LDRB/LDRH/LDR
  if (h < 0xFA00) return (h & 0x0010) ? kNone : kStore;  // LDRSB/LDRSH (and unallocated)
  if (h < 0xFC00) return kNone;                          // data processing register, multiply, divide
  return kStore;                                         // coprocessor space
}

// Bus accesses an instruction makes through a general-purpose base register: the ones that
// can reach a register block. Loads and stores through PC (literals) or SP (the stack) cannot,
// and count 0, as do all other instructions. LDM/STM count one per register, LDRD/STRD two.
constexpr unsigned device_accesses(std::uint16_t first, std::uint16_t second) {
  const std::uint16_t h = first;
  const auto popcount = [](unsigned v) {
    unsigned n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
  };
  if (!is_wide(h)) {
    if (h >= 0x5000 && h < 0x9000) return 1;                   // register and immediate offset forms
    if (h >= 0xC000 && h < 0xD000) return popcount(h & 0xFF);  // STM/LDM
    return 0;
  }
  const unsigned rn = h & 0xF;
  if (h >= 0xE800 && h < 0xEA00) {
    if (rn == 13 || rn == 15) return 0;
    if (!(h & 0x0040)) return popcount(second);  // LDM/STM
    return (h & 0x0120) ? 2 : 1;                 // LDRD/STRD; exclusives and table branches
  }
  if (h >= 0xEC00 && h < 0xEE00) return (rn == 13 || rn == 15) ? 0 : 1;  // VLDR/VSTR and friends
  if (h >= 0xF800 && h < 0xFA00) return (rn == 13 || rn == 15) ? 0 : 1;  // single loads and stores
  return 0;
}

// True when the instruction may load from memory (through any base register; POP and
// literal loads included): where a read fault can come from.
constexpr bool may_load(std::uint16_t h) {
  if (!is_wide(h)) {
    if (h >= 0x4800 && h < 0x5000) return true;        // LDR literal
    if (h >= 0x5600 && h < 0x6000) return true;        // register offset loads
    if (h >= 0x6000 && h < 0xA000) return h & 0x0800;  // LDR/LDRB/LDRH/LDR sp, immediate
    if ((h & 0xFE00) == 0xBC00) return true;           // POP
    if (h >= 0xC800 && h < 0xD000) return true;        // LDM
    return false;
  }
  if (h < 0xEA00) return h & 0x0010;                 // LDM, LDRD, LDREX, TBB/TBH
  if (h >= 0xEC00 && h < 0xEE00) return h & 0x0010;  // VLDR, VLDM, VPOP
  if (h >= 0xF800 && h < 0xFA00) return h & 0x0010;  // single loads
  return false;
}

// The IT state after one instruction of an IT block (ARMv7-M, ITAdvance()): the mask shifts
// until the block ends.
constexpr std::uint8_t advance_it(std::uint8_t it) {
  return (it & 7) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

// IT: 0xBFxy with a non-zero mask; it covers 4 - (trailing zeros of the mask) instructions.
constexpr bool is_it(std::uint16_t h) { return (h & 0xFF00) == 0xBF00 && (h & 0xF) != 0; }
constexpr unsigned it_length(std::uint16_t h) { return 4 - static_cast<unsigned>(__builtin_ctz(h & 0xF)); }

// The instructions an IT block still covers, from its ITSTATE (the EPSR's IT bits, IT[7:0]: the
// base condition in 7..5, then the condition's low bit and the mask, shifted left once per
// instruction; ARMv7-M, "ITSTATE"): as many as the mask has bits from its lowest set one up.
constexpr unsigned it_remaining(std::uint8_t itstate) {
  return (itstate & 0xF) ? 4 - static_cast<unsigned>(__builtin_ctz(itstate & 0xFu)) : 0;
}
// ITSTATE from the xPSR: IT[1:0] in bits 26..25, IT[7:2] in bits 15..10.
constexpr std::uint8_t itstate_of_xpsr(std::uint32_t xpsr) {
  return static_cast<std::uint8_t>(((xpsr >> 25) & 0x3) | ((xpsr >> 8) & 0xFC));
}

// A place in a block: the address of an instruction, its number from the block's start, and
// whether it lies inside an IT block (where the engine's instruction hooks cannot stop: a
// stop asked for there waits for the block's end, and an instruction whose condition fails
// never reaches its hook).
struct Position {
  std::uint32_t address;
  std::uint32_t index;
  bool in_it;
};

// Walks the instructions of the block [start, start + size) from its start while
// `before(address, index)` holds; with `past_it`, on to the end of an IT block it stopped in.
// `half(address)` reads the halfword there. `it_left`: the instructions of an IT block the
// block starts inside of (a block that begins where a stop inside one left the core).
template <class Half, class Before>
constexpr Position walk(std::uint32_t start, std::uint32_t size, Half half, Before before, bool past_it,
                        std::uint32_t it_left = 0) {
  std::uint32_t a = start, i = 0;
  while (a - start < size && (before(a, i) || (past_it && it_left > 0))) {
    const std::uint16_t h = half(a);
    if (it_left > 0) --it_left;
    if (is_it(h)) it_left = it_length(h);
    a += width(h);
    ++i;
  }
  return {a, i, it_left > 0};
}

}  // namespace sim::thumb
