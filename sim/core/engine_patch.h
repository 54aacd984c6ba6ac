// What the board does with Debian's Unicorn 2.0.1 binary beyond its API, each part checked
// before use and left out where a check fails (the engine then runs as it stands):
//   CodeBuffer  the engine's 1 GB code buffer, given back to the system after a flush of the
//               translations (the flush writes zeros over all of it, which makes it resident)
//   FastStore   the engine's fast path for guest stores to RAM pages that hold no translated
//               code (2.0.1 sends every store through its slow path), by redirecting four of its
//               internal calls (see engine_patch.cpp)
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace sim::engine
