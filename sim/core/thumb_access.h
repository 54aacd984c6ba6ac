// The memory access a Thumb/Thumb-2 load or store makes, decoded from its encoding and the
// register values it starts from (ARMv7-M ARM, A5 "The Thumb Instruction Set Encoding" and A7's
// instruction descriptions): the address, how many bytes, load or store, and the base register's
// write-back. The run loop uses it where the engine cannot say which instruction of a translated
// block faulted: after a bus error the registers hold the state the faulting instruction started
// from, so the instruction whose access covers the faulting address is the one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/thumb.h"

namespace sim::thumb {

struct MemoryAccess {
  std::uint32_t address = 0;  // the lowest byte the instruction accesses
  std::uint32_t bytes = 0;    // the extent of the access, from `address` (a list: all its words)
  bool store = false;
  // The base register's write-back, when the instruction makes one: register number and value.
  std::optional<std::pair<unsigned, std::uint32_t>> writeback;

  constexpr bool covers(std::uint32_t a) const { return a - address < bytes; }
};

// r0-r12, sp (the stack pointer in use), lr, and pc as the instruction's own address.
using CoreRegisters = std::array<std::uint32_t, 16>;

namespace access_detail {
constexpr unsigned popcount(std::uint32_t v) {
  unsigned n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}
// The base of a PC-relative (literal) access: the instruction's address + 4, word-aligned.
constexpr std::uint32_t literal_base(std::uint32_t pc) { return (pc + 4) & ~3u; }
constexpr MemoryAccess single(std::uint32_t address, std::uint32_t bytes, bool store) {
  return MemoryAccess{address, bytes, store, std::nullopt};
}
}  // namespace access_detail

// The access of the instruction at `pc` (`first`, and `second` for a 32-bit one), or nothing for
// an instruction that does not access memory (or one this decoder does not know: the caller then
// falls back to a coarser rule). Preload hints (PLD, PLI) access nothing that can fault.
constexpr std::optional<MemoryAccess> memory_access(std::uint32_t pc, std::uint16_t first, std::uint16_t second,
                                                    const CoreRegisters& r) {
  using namespace access_detail;
  const std::uint16_t h = first;
  if (!is_wide(h)) {
    if (h >= 0x4800 && h < 0x5000) return single(literal_base(pc) + (h & 0xFF) * 4u, 4, false);  // LDR literal
    if (h >= 0x5000 && h < 0x6000) {  // register offset: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH
      constexpr std::uint8_t kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (h >> 9) & 7;
      return single(r[(h >> 3) & 7] + r[(h >> 6) & 7], kSize[op], op < 3);
    }
    if (h >= 0x6000 && h < 0x9000) {  // immediate offset: word, byte, halfword
      const unsigned kind = (h >> 12) - 6, imm5 = (h >> 6) & 0x1F;
      const std::uint32_t bytes = kind == 0 ? 4 : kind == 1 ? 1 : 2;
      return single(r[(h >> 3) & 7] + imm5 * bytes, bytes, (h & 0x0800) == 0);
    }
    if (h >= 0x9000 && h < 0xA000) return single(r[13] + (h & 0xFF) * 4u, 4, (h & 0x0800) == 0);  // SP-relative
    if ((h & 0xFE00) == 0xB400) {                                                                 // PUSH
      const std::uint32_t n = popcount(h & 0x1FF) * 4u;
      return MemoryAccess{r[13] - n, n, true, std::pair{13u, r[13] - n}};
    }
    if ((h & 0xFE00) == 0xBC00) {  // POP
      const std::uint32_t n = popcount(h & 0x1FF) * 4u;
      return MemoryAccess{r[13], n, false, std::pair{13u, r[13] + n}};
    }
    if (h >= 0xC000 && h < 0xD000) {  // STM, LDM (increment after); LDM writes back unless Rn is loaded
      const unsigned rn = (h >> 8) & 7;
      const std::uint32_t n = popcount(h & 0xFF) * 4u;
      const bool store = (h & 0x0800) == 0;
      MemoryAccess a{r[rn], n, store, std::nullopt};
      if (store || !(h & (1u << rn))) a.writeback = std::pair{rn, r[rn] + n};
      return a;
    }
    return std::nullopt;
  }
  const unsigned rn = h & 0xF;
  const std::uint32_t base = rn == 15 ? literal_base(pc) : r[rn];
  const bool load = (h & 0x0010) != 0;
  if (h >= 0xE800 && h < 0xEA00) {
    if (!(h & 0x0040)) {  // LDM/STM: increment after (op 01) or decrement before (op 10)
      const unsigned op = (h >> 7) & 3;
      if (op != 1 && op != 2) return std::nullopt;  // SRS/RFE: not on ARMv7-M
      const std::uint32_t n = popcount(second) * 4u;
      const std::uint32_t start = op == 1 ? r[rn] : r[rn] - n;
      MemoryAccess a{start, n, !load, std::nullopt};
      if (h & 0x0020) a.writeback = std::pair{rn, op == 1 ? r[rn] + n : r[rn] - n};
      return a;
    }
    const bool p = h & 0x0100, u = h & 0x0080, w = h & 0x0020;
    if (p || w) {  // LDRD/STRD, immediate (or literal)
      const std::uint32_t offset = (second & 0xFF) * 4u;
      const std::uint32_t indexed = u ? base + offset : base - offset;
      MemoryAccess a{p ? indexed : base, 8, !load, std::nullopt};
      if (w) a.writeback = std::pair{rn, indexed};
      return a;
    }
    if ((h & 0xFFE0) == 0xE840) return single(r[rn] + (second & 0xFF) * 4u, 4, !load);  // STREX, LDREX
    if ((h & 0xFFE0) == 0xE8C0) {
      const unsigned op3 = (second >> 4) & 0xF;
      // TBB, TBH: a table after the instruction when Rn is the PC (read as the instruction + 4)
      const std::uint32_t table = rn == 15 ? pc + 4 : r[rn];
      if (op3 == 0 && load) return single(table + r[second & 0xF], 1, false);      // TBB
      if (op3 == 1 && load) return single(table + 2 * r[second & 0xF], 2, false);  // TBH
      if (op3 == 4 || op3 == 5) return single(r[rn], op3 == 4 ? 1 : 2, !load);     // LDREXB/H, STREXB/H
    }
    return std::nullopt;
  }
  if (h >= 0xEC00 && h < 0xEE00) {
    if ((second & 0x0E00) != 0x0A00) return std::nullopt;  // coprocessors other than the FPU's
    if ((h & 0xFF20) == 0xED00) {                          // VLDR, VSTR
      const std::uint32_t offset = (second & 0xFF) * 4u;
      return single((h & 0x0080) ? base + offset : base - offset, (second & 0x0100) ? 8 : 4, !load);
    }
    const bool p = h & 0x0100, u = h & 0x0080, w = h & 0x0020;
    if (p == u) return std::nullopt;               // VMOV between core and FP registers (P = U = 0), or undefined
    const std::uint32_t n = (second & 0xFF) * 4u;  // VLDM/VSTM/VPUSH/VPOP: imm8 words
    MemoryAccess a{u ? r[rn] : r[rn] - n, n, !load, std::nullopt};
    if (w) a.writeback = std::pair{rn, u ? r[rn] + n : r[rn] - n};
    return a;
  }
  if (h >= 0xF800 && h < 0xFA00) {  // single loads and stores
    const unsigned size_code = (h >> 5) & 3;
    if (size_code == 3) return std::nullopt;
    const std::uint32_t bytes = 1u << size_code;
    const unsigned rt = second >> 12;
    if (load && bytes < 4 && rt == 15) return std::nullopt;  // PLD, PLI, the unallocated hints
    if (!load && (h & 0x0100)) return std::nullopt;          // no signed stores
    if (rn == 15) {                                          // literal: U in bit 7, a 12-bit offset
      const std::uint32_t offset = second & 0xFFF;
      return single((h & 0x0080) ? base + offset : base - offset, bytes, false);
    }
    if (h & 0x0080) return single(r[rn] + (second & 0xFFF), bytes, !load);  // 12-bit immediate
    if (second & 0x0800) {                                                  // 8-bit immediate, P U W
      const bool p = second & 0x0400, u = second & 0x0200, w = second & 0x0100;
      const std::uint32_t offset = second & 0xFF;
      const std::uint32_t indexed = u ? r[rn] + offset : r[rn] - offset;
      MemoryAccess a{p ? indexed : r[rn], bytes, !load, std::nullopt};
      if (w) a.writeback = std::pair{rn, indexed};
      return a;
    }
    if ((second & 0x0FC0) == 0) return single(r[rn] + (r[second & 0xF] << ((second >> 4) & 3)), bytes, !load);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sim::thumb
