// A serial line read back from a pin's level changes as the board recorded them: frames found
// by their start bit and sampled at the middle of each bit, every edge checked to fall on a
// bit boundary of the bit time the manual's formula gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace chip_test {

struct LineFrame {
  sim::Time start = 0;     // the falling edge of the start bit
  std::uint16_t word = 0;  // the word bits, LSB first as sent (parity bit included)
  bool edges_on_bit_boundaries = false;
  bool stop_bits_high = false;  // no edge between the first stop bit and `start + length`
};

class SerialLine {
 public:
  explicit SerialLine(std::vector<sim::PinChange> changes) : changes_(std::move(changes)) {}

  // The next frame (the first falling edge from the cursor on) of `word_bits` word bits and
  // `stop_bits` stop bits at `bit_ps` per bit; the cursor moves past it. Edges may be off a bit
  // boundary by `tolerance_ps` (the picosecond rounding of each edge).
  std::optional<LineFrame> next(unsigned word_bits, unsigned stop_bits, double bit_ps, double tolerance_ps = 2.0);
  // The level at `t` (the last change at or before it; low before the first).
  bool level_at(sim::Time t) const;
  // Changes left after the cursor.
  std::size_t remaining() const { return changes_.size() - cursor_; }
  std::size_t falling_edges_left() const;

 private:
  std::vector<sim::PinChange> changes_;
  std::size_t cursor_ = 0;
};

// Frames of 8N1 at `baud` put on a pin from `at` on, one right after the other, by the board's
// driving of the pin (scheduled events), as the far end of a line would: `port`/`pin` high
// first, then each byte.
void drive_frames(sim::Board& board, char port, unsigned pin, sim::Time at, std::string_view bytes,
                  std::uint64_t baud = 115200);

// The word as the line carries it: `data` in the low bits, with PCE the parity bit as the MSB
// (RM0385 "USART parity control": even parity makes the number of ones even, odd parity odd).
std::uint16_t line_word(std::uint16_t data, unsigned word_bits, bool parity, bool odd);

}  // namespace chip_test
