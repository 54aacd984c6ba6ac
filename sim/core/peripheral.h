// What the bus sees of a peripheral model, and what a model sees of the interrupt controller.
#pragma once

#include <cstdint>
#include <string_view>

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
};

// The interrupt inputs of the NVIC, as a peripheral drives them: a line is asserted while its
// source requests service; the NVIC makes it pending on assertion, and again at exception
// return if it is still asserted.
class InterruptLines {
 public:
  virtual ~InterruptLines() = default;
  virtual void set_irq_level(unsigned irq, bool asserted) = 0;
};

// Merges a masked write into a register's old value.
constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask) {
  return (old & ~mask) | (value & mask);
}

}  // namespace sim
