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
  // The first n instructions of a block, expanded: their addresses and, when the last one is
  // a conditional branch, where it goes either way. record() hands out the one it counted,
  // for the caller to count again with count() (it stays valid as long as the record).
  struct Run {
    std::uint64_t count = 0;
    std::vector<std::uint32_t> insns;
    std::uint32_t branch = 0, branch_fallthrough = 0;
    std::optional<std::uint32_t> branch_target;
    Branch* ways = nullptr;  // the branch's counts, once it ran with a known next address
  };

  // The first `n` instructions of the block at `address` ran once; `next` is the address the
  // core went on to (none when a fault or a stop leaves it unknown). `half(a)` reads the
  // halfword at `a`. Flash blocks are expanded once and then counted per run; blocks elsewhere
  // (code in RAM, which may be rewritten) are expanded at each run.
  template <class Half>
  void record(std::uint32_t address, std::uint32_t n, std::optional<std::uint32_t> next, bool cacheable, Half half,
              Run** keep = nullptr) {
    if (n == 0) return;
    if (!cacheable) {
      Run scratch;
      expand(scratch, address, n, half);
      count(scratch, next);
      fold(scratch);
      return;
    }
    auto [it, fresh] = runs_.try_emplace(std::uint64_t{address} << 32 | n);
    if (fresh) expand(it->second, address, n, half);
    if (keep) *keep = &it->second;
    count(it->second, next);
  }
  // One more run of a kept handle.
  void count(Run& run, std::optional<std::uint32_t> next) {
    ++run.count;
    if (run.branch_target && next) {
      if (!run.ways) run.ways = &branches_[run.branch];  // a map's entries stay where they are
      if (*next == *run.branch_target)
        ++run.ways->taken;
      else if (*next == run.branch_fallthrough)
        ++run.ways->not_taken;
    }
  }

  // Code at [begin, end) changes (a load, a debugger's write): the runs expanded from it are
  // folded into the counts and forgotten, so that new code there is expanded anew. Handles
  // from record() for those runs are no longer valid.
  void retire(std::uint64_t begin, std::uint64_t end);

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
