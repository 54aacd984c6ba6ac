// What the board does with Debian's Unicorn 2.0.1 binary beyond its API, each part checked
// before use and left out where a check fails (the engine then runs as it stands):
//   CodeBuffer  the engine's 1 GB code buffer, given back to the system after a flush of the
//               translations (the flush writes zeros over all of it, which makes it resident)
//   FastStore   the engine's fast path for guest stores to RAM pages that hold no translated
//               code (2.0.1 sends every store through its slow path), by redirecting four of its
//               internal calls (see engine_patch.cpp)
//   InlineBlocks  the block hook's common case done by the translated code itself: the engine
//               emits a call of the hook at the start of every block; with this, it emits code
//               that counts the block and calls the hook only when the block needs more
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sim::engine {

// The engine's code buffer: one anonymous read-write-execute mapping that the engine makes when
// it initialises. Found by comparing the process's mappings before and after `init` makes it.
class CodeBuffer {
 public:
  CodeBuffer() = default;
  CodeBuffer(const CodeBuffer&) = delete;
  CodeBuffer& operator=(const CodeBuffer&) = delete;
  ~CodeBuffer();
  // Runs `init` (the engine's first uc_mem_map*, which initialises it) and finds the mapping it
  // made; none is kept if exactly one new large read-write-execute mapping did not appear.
  template <class Init>
  void find(Init&& init) {
    const auto before = mappings();
    init();
    locate(before, mappings());
  }
  bool found() const { return end_ != 0; }
  // Right after UC_CTL_TB_FLUSH, and before the engine translates again: the flush has zeroed
  // the buffer after its prologue (tcg_region_reset_all); the pages past the first 64 KB go
  // back to the system, which gives zeros again on the next touch. Where the library's memset
  // could be redirected (engine_patch.cpp) the flush has released them itself and this finds
  // nothing resident.
  void release_after_flush() const;

 private:
  struct Range {
    std::uintptr_t begin, end;
    bool operator==(const Range&) const = default;
  };
  static std::string mappings();
  void locate(const std::string& before, const std::string& after);
  std::uintptr_t begin_ = 0, end_ = 0;
};

// The engine's fast store path, for one engine. While the engine runs (between enter() and
// leave()), a writable RAM page that holds no translated code is marked dirty when the engine
// maps it, so that stores there take the inline path (about 1 ns instead of 60-145 ns); a page
// that holds translated code keeps the slow path, in which the engine checks every store
// against its translations (self-modifying code). Off when the process's engine is not the one
// this was measured on (see engine_patch.cpp); then nothing of the engine is touched.
class FastStore {
 public:
  explicit FastStore(uc_engine* uc);
  FastStore(const FastStore&) = delete;
  FastStore& operator=(const FastStore&) = delete;
  bool on() const { return on_; }
  // Why it is off, when it is.
  const std::string& why_off() const;
  // Around each uc_emu_start of this engine.
  void enter();
  void leave();
  // Guest stores that took the engine's slow path while this engine ran (counted where the
  // engine's slow path takes its page lock, which the fast path never reaches).
  std::uint64_t slow_stores() const { return slow_stores_; }
  // Pages that held translated code (their stores keep the slow path).
  std::size_t code_pages() const { return code_pages_.size(); }
  // Memory mapped read-only, [begin, end): its stores keep the slow path, where the engine
  // checks the mapping's protection (the flash, whose stores are the flash interface's). The
  // engine's TLB takes every RAM page as writable; a dirty mark would let a store in.
  void keep_slow(std::uint32_t begin, std::uint32_t end) { read_only_.push_back({begin, end}); }
  bool read_only(std::uint32_t address) const {
    for (const auto& [begin, end] : read_only_)
      if (address - begin < end - begin) return true;
    return false;
  }

  // Called after each block the engine translates while this engine runs: every one (the
  // engine's edge hook sees only those reached from another block of the same run, not the first
  // after a stop or after code that rewrote itself).
  std::function<void()> on_translation;

  // The redirected calls reach the running engine's state through these.
  std::uint64_t slow_stores_ = 0;
  std::unordered_set<std::uint32_t> code_pages_;  // page numbers
  std::vector<std::pair<std::uint32_t, std::uint32_t>> read_only_;
  unsigned page_bits_ = 10;

 private:
  bool on_ = false;
};

// The block hook's common case inside the translated code. The engine (with exactly one
// UC_HOOK_BLOCK) emits a direct call of the hook at the start of each translated block; for
// the machine's hook it emits instead code that does what the hook does for a block that needs
// nothing else: add the block's instructions to the cycle count, note the running block, keep
// the count of clean blocks in a row that skipping ahead looks for. It calls the hook (through
// `on_slot`) whenever that is not all: the first run of each translation, a block that would
// end past the deadline, a halt, a loop under test, coverage, a block the machine has not
// armed, a block that may change the masks while an exception is pending. Each translation has a slot, filled when it is made (its block's address and size);
// the machine arms it from the hook with the block's count and what `running` is to point at.
// Off unless the fast store path is on (it gives the translations' blocks) and the engine is
// the one this was measured on (see engine_patch.cpp); then the engine's own call is emitted.
//
// Stops inside a block (the machine's cuts) take one engine UC_HOOK_CODE for all of them. The
// engine decides when it translates an instruction whether a code hook's range holds it; before
// each translation the hook's range is set to the cuts the block can reach (none: an address no
// code has), and for an instruction in it the code emitted compares the instruction's address
// with the machine's `cut_at` and calls the hook only when they are equal. An instruction with a
// cut costs a compare when it runs, not a call (with several code hooks the engine calls a helper
// that walks them all, at every hooked instruction).
class InlineBlocks {
 public:
  // What the translated code reads and writes: the machine's fields, as offsets from `base`.
  struct Fields {
    const void* base = nullptr;
    // std::uint64_t: the cycle count, the deadline, the cycle count at the running block's start
    std::ptrdiff_t cycles = 0, stop_at = 0, block_start = 0;
    // std::uint32_t (or a 4-byte enum, 0 the common state)
    std::ptrdiff_t skip = 0, clean_blocks = 0, head_arrivals = 0, skip_threshold = 0, proven_head = 0, block_addr = 0,
                   block_size = 0, block_accesses = 0;
    // bool (one byte): coverage on, a halt asked for, skipping on, a disturbed loop, block counted
    std::ptrdiff_t coverage = 0, halt = 0, skip_ahead = 0, skip_dirty = 0, block_counted = 0;
    std::ptrdiff_t running = 0;  // a pointer
    std::ptrdiff_t cut_at = 0;   // std::uint32_t: the instruction a stop is armed at (odd: none)
    std::ptrdiff_t pending = 0;  // std::uint32_t: pending exceptions (0: none)
  };
  enum Kind : std::uint8_t { kCall = 0, kClean = 1, kResets = 2 };
  struct Slot {
    std::uint8_t kind = kCall;       // kResets: a block that ends a run of clean blocks
    std::uint8_t mask = 0;           // 1: a block that may change the masks, counted only while nothing is pending
    std::uint32_t pc = 0, size = 0;  // the translation's block, set when it is made
    std::uint32_t index = 0;         // its place among the slots
    std::uint64_t count = 0;         // its instructions, once armed
    const void* running = nullptr;   // what the machine's running block is while it runs
  };
  // The hook the translated code calls: the engine argument is the block's Slot.
  using Callback = void (*)(uc_engine* slot, std::uint64_t address, std::uint32_t size, void* user);

  // For `uc` whose one UC_HOOK_BLOCK is `block_hook` (calling `hook` with `user`).
  InlineBlocks(uc_engine* uc, uc_hook block_hook, void* hook, void* user, Callback on_slot, const Fields& fields,
               const FastStore& fast_store);
  InlineBlocks(const InlineBlocks&) = delete;
  InlineBlocks& operator=(const InlineBlocks&) = delete;
  bool on() const { return on_; }
  const std::string& why_off() const { return why_off_; }
  // Around each uc_emu_start of this engine.
  void enter();
  void leave();
  // Every slot back to calling the hook (the machine's facts of the blocks are stale).
  void disarm_all();
  // After every translation went (a flush of the translations): the slots go too.
  void clear();
  std::size_t slots() const { return slots_.size(); }

  // The cuts' one code hook: `hook` is a UC_HOOK_CODE of this engine calling `callback` with
  // `user`, added with both bounds at kNowhere. False (and nothing changes) where the engine's
  // record of it is not laid out as expected or the counting code is off.
  static constexpr std::uint64_t kNowhere = ~std::uint64_t{0};
  bool take_cut_hook(uc_hook hook, void* callback, void* user);
  bool cut_hook() const { return cut_hook_ != nullptr; }
  // The instructions with a cut (the caller drops the translations that hold them).
  void add_cut(std::uint32_t a);
  void remove_cut(std::uint32_t a);

  // The redirected calls reach the engine's state through these.
  void before_translation(std::uint32_t pc);              // the cut hook's range for it
  void emit(void* const* args);                           // at the start of a translated block
  void emit_cut(void* const* args);                       // at an instruction in the cut hook's range
  void translated(std::uint32_t pc, std::uint32_t size);  // after the translation is made
  uc_engine* uc_ = nullptr;
  void* hook_ = nullptr;      // the engine's hook record of the block hook
  void* cut_hook_ = nullptr;  // the engine's record of the cuts' code hook

 private:
  bool on_ = false;
  std::string why_off_;
  Fields fields_;
  void* user_ = nullptr;  // the hook's user data
  std::deque<Slot> slots_;
  Slot* pending_ = nullptr;  // emitted into the translation being made
  // the engine's hook record the call in the translated code is made from (type, callback)
  alignas(8) std::array<unsigned char, 0x40> call_hook_{};
  void* cut_user_ = nullptr;
  std::vector<std::uint32_t> cuts_;
};

}  // namespace sim::engine
