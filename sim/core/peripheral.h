// What the bus sees of a peripheral model.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace sim {

// A memory-mapped register block. The bus hands every access over as one 32-bit word:
// `offset` is the byte offset of the word inside the block (a multiple of 4), `mask` the byte
// lanes the access covers (0x000000FF for a byte at offset+0, 0xFFFF0000 for the upper
// half-word, 0xFFFFFFFF for a word). Lanes outside the mask carry 0 in `value`.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t read(std::uint32_t offset) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) = 0;
  // A read of the byte lanes `mask` of the word at `offset`, for a register whose read acts by
  // its width (the SPI's DR pops one frame for a byte read, two packed frames for a half-word).
  // The bus reads through here; a model whose reads do not depend on the width keeps read().
  virtual std::uint32_t read_lanes(std::uint32_t offset, std::uint32_t mask) {
    (void)mask;
    return read(offset);
  }

  // True when reading this word has no side effect and its value can only change in a
  // scheduled event or a write: the run loop may then skip ahead while the core spins on it.
  virtual bool read_is_stable(std::uint32_t offset) const {
    (void)offset;
    return true;
  }

  // True once after an access the block answered with a bus error (an error response on the
  // bus, as a flash interface gives a wrong key): the bus asks after each write and raises the
  // fault the core takes for it.
  bool take_bus_error() { return std::exchange(bus_error_, false); }

 protected:
  // Called by write() for an access the block answers with a bus error.
  void answer_with_bus_error() { bus_error_ = true; }

 private:
  bool bus_error_ = false;
};

// A debugger's read of the bus (Machine::read_memory: GDB's "m", an IDE's register views), for
// the length of one word: a debugger's look is not the firmware's use, so what a model reports
// of the firmware's use of something it does not model is held back while one is under way, and
// not counted as reported. The read notes that it held one back; the machine then says once per
// block what the debugger read there. Reads keep their side effects.
class DebuggerRead {
 public:
  DebuggerRead() : outer_(current_) { current_ = this; }
  ~DebuggerRead() { current_ = outer_; }
  DebuggerRead(const DebuggerRead&) = delete;
  DebuggerRead& operator=(const DebuggerRead&) = delete;

  // For a model's notice of something it does not model: true (the notice is held back, and
  // the read notes it) while a debugger reads.
  static bool holds_notice() {
    if (current_ == nullptr) return false;
    current_->held_ = true;
    return true;
  }
  bool held_a_notice() const { return held_; }

 private:
  inline static thread_local DebuggerRead* current_ = nullptr;
  DebuggerRead* outer_;
  bool held_ = false;
};

// The flash memory's cells, as the chip's flash interface reaches them: the bytes the core reads
// and fetches (at 0x08000000, and through the ITCM at 0x00200000). Only the interface changes
// them (programming, erasing), and it says which bytes it changed, so that the core reads and
// fetches the new ones from its next instruction on.
class FlashArray {
 public:
  virtual ~FlashArray() = default;
  virtual std::span<std::uint8_t> bytes() = 0;
  virtual void changed(std::uint32_t offset, std::uint32_t length) = 0;
};

// What the flash interface takes of the core: its stores to the flash memory, which change no
// cell by themselves; the interface programs them, or refuses them with a flag of its own.
class FlashStores {
 public:
  virtual ~FlashStores() = default;
  // A store of `size` bytes (1, 2 or 4) of `value` at byte `offset` of the flash.
  virtual void store(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
};

// The chip's buses as a bus master other than the core reaches them (a DMA controller): the
// memories and the register blocks at their addresses, behind the chip's clock gates, in the
// present virtual time. The chip gives a master model this interface; the model never reaches
// the CPU engine itself.
class SystemBus {
 public:
  virtual ~SystemBus() = default;
  // `size` bytes (1, 2 or 4) at `address`, which is a multiple of `size`, little-endian in
  // `value`. False where the master reaches nothing (a bus error): the read gives 0, the write
  // is lost.
  virtual bool read(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
  virtual bool write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
  // True when [address, address + length) is plain memory the master reaches (RAM; the flash
  // for reading): an access there has no effect but on its bytes, which no model observes.
  virtual bool plain_memory(std::uint32_t address, std::uint32_t length, bool for_write) const = 0;
  // The bytes of such a range, for a master that copies through the pointer instead of going
  // access by access; null where plain_memory() is false. A pointer for writing counts as a
  // write of the whole range (the core drops code translated from it). It stays valid for the
  // machine's lifetime.
  virtual std::uint8_t* memory(std::uint32_t address, std::uint32_t length, bool for_write) = 0;
};

// Merges a masked write into a register's old value.
constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  return (old & ~mask) | (value & mask);
}

}  // namespace sim
