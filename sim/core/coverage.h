// Code coverage of a run: how often each instruction address executed and, for each conditional
// branch, how often it went each way. The run loop records it block by block when it is on
// (Machine::record_coverage); it costs nothing when off. The record is written to a small text
// file, one per process, which tools/coverage maps to source lines.
//
// What counts as executed: an instruction the core reached and counted (one cycle each). An
// instruction under an IT block counts when reached, whether its condition passed or not: the
// core spends its cycle on it either way, and the next address cannot tell for most of them.
// The conditional branches are B<cond> (16 and 32 bits) and CBZ/CBNZ, the instructions whose
// way the next executed address shows. A branch made conditional by an IT block is not one of
// them: the IT block's instructions are the line's code, like any other.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/thumb.h"

namespace sim {

namespace thumb {

// The target of a conditional branch (B<cond> T1 or T3, CBZ, CBNZ) at `address`, or nothing for
// any other instruction. `second` is ignored for 16-bit instructions.
constexpr std::optional<std::uint32_t> conditional_branch_target(std::uint32_t address, std::uint16_t first,
                                                                 std::uint16_t second) {
  const std::uint32_t pc = address + 4;
  const std::uint16_t h = first;
  if ((h & 0xF000) == 0xD000) {
    const unsigned cond = (h >> 8) & 0xF;
    if (cond >= 0xE) return std::nullopt;  // UDF and SVC
    const auto imm = static_cast<std::int32_t>(static_cast<std::int8_t>(h & 0xFF)) * 2;
    return pc + static_cast<std::uint32_t>(imm);
  }
  if ((h & 0xF500) == 0xB100) {  // CBZ/CBNZ: i:imm5:'0', forward only
    const std::uint32_t imm = ((h >> 9) & 1u) << 6 | ((h >> 3) & 0x1Fu) << 1;
    return pc + imm;
  }
  if ((h & 0xF800) == 0xF000 && (second & 0xD000) == 0x8000) {
    const unsigned cond = (h >> 6) & 0xF;
    if (cond >= 0xE) return std::nullopt;  // MSR, MRS, hints and the rest of that space
    const std::uint32_t s = (h >> 10) & 1u, j1 = (second >> 13) & 1u, j2 = (second >> 11) & 1u;
    std::uint32_t imm = s << 20 | j2 << 19 | j1 << 18 | (h & 0x3Fu) << 12 | (second & 0x7FFu) << 1;
    if (s) imm |= 0xFFE00000u;
    return pc + imm;
  }
  return std::nullopt;
}

}  // namespace thumb

class Coverage {
 public:
  struct Branch {
    std::uint64_t taken = 0, not_taken = 0;
    bool operator==(const Branch&) const = default;
  };

  // The first `n` instructions of the block at `address` ran once; `next` is the address the
  // core went on to (none when a fault or a stop leaves it unknown). `half(a)` reads the
  // halfword at `a`. Flash blocks are expanded once and then counted per run; blocks elsewhere
  // (code in RAM, which may be rewritten) are expanded at each run.
  template <class Half>
  void record(std::uint32_t address, std::uint32_t n, std::optional<std::uint32_t> next, bool cacheable, Half half) {
    if (n == 0) return;
    const std::uint64_t key = std::uint64_t{address} << 32 | n;
    Run* run = nullptr;
    Run scratch;
    if (cacheable) {
      auto [it, fresh] = runs_.try_emplace(key);
      run = &it->second;
      if (fresh) expand(*run, address, n, half);
    } else {
      run = &scratch;
      expand(scratch, address, n, half);
    }
    ++run->count;
    if (!cacheable) fold(scratch);
    if (run->branch_target && next) {
      Branch& b = branches_[run->branch];
      if (*next == *run->branch_target) ++b.taken;
      else if (*next == run->branch_fallthrough) ++b.not_taken;
    }
  }

  // Executions per instruction address.
  std::map<std::uint32_t, std::uint64_t> instructions() const;
  // Per conditional branch address: how often it was taken and not taken.
  std::map<std::uint32_t, Branch> branches() const;
  // Adds another record's counts to this one.
  void merge(const Coverage& other);
  bool empty() const { return runs_.empty() && direct_.empty() && branches_.empty(); }

  // The record as text: a header line, then "i ADDRESS COUNT" per instruction and
  // "b ADDRESS TAKEN NOT_TAKEN" per branch (hexadecimal addresses, decimal counts).
  void write(std::ostream& out) const;
  // Reads a record written by write(); throws std::runtime_error naming the line for anything else.
  static Coverage read(std::istream& in);
  // Writes the record to a new file at `path` (never over an existing one); false with `why`
  // set when it cannot.
  bool write_new_file(const std::string& path, std::string& why) const;

 private:
  // The first n instructions of a block: their addresses and, when the last one is a
  // conditional branch, where it goes either way.
  struct Run {
    std::uint64_t count = 0;
    std::vector<std::uint32_t> insns;
    std::uint32_t branch = 0, branch_fallthrough = 0;
    std::optional<std::uint32_t> branch_target;
  };
  template <class Half>
  static void expand(Run& run, std::uint32_t address, std::uint32_t n, Half half) {
    std::uint32_t a = address;
    std::uint16_t h = 0, h2 = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      h = half(a);
      h2 = thumb::is_wide(h) ? half(a + 2) : 0;
      run.insns.push_back(a);
      a += thumb::width(h);
    }
    const std::uint32_t last = run.insns.back();
    run.branch_target = thumb::conditional_branch_target(last, h, h2);
    run.branch = last;
    run.branch_fallthrough = a;
  }
  void fold(const Run& run) {
    for (std::uint32_t a : run.insns) direct_[a] += run.count;
  }

  std::unordered_map<std::uint64_t, Run> runs_;
  std::map<std::uint32_t, std::uint64_t> direct_;  // counts of uncached runs and merged records
  std::map<std::uint32_t, Branch> branches_;
};

}  // namespace sim
