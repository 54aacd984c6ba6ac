/*
 * Decodes asynchronous serial frames from a pin's recorded level changes, builds the words to
 * expect, and schedules frames onto an input pin. The reader keeps a cursor into the changes,
 * which must be in time order; each decoded frame moves it on, so successive calls walk the
 * recording.
 */
#include "usart_line.h"

#include <bit>
#include <cmath>

namespace chip_test {

// The last change at or before `t` decides; before the first change the line reads low.
bool SerialLine::level_at(sim::Time t) const {
  bool level = false;
  for (const auto& c : changes_) {
    if (c.time > t) break;
    level = c.high;
  }
  return level;
}

std::size_t SerialLine::falling_edges_left() const {
  std::size_t n = 0;
  for (std::size_t i = cursor_; i < changes_.size(); ++i) n += changes_[i].high ? 0 : 1;
  return n;
}

std::optional<LineFrame> SerialLine::next(unsigned word_bits, unsigned stop_bits, double bit_ps, double tolerance_ps) {
  while (cursor_ < changes_.size() && changes_[cursor_].high) ++cursor_;
  if (cursor_ >= changes_.size()) return std::nullopt;
  LineFrame f;
  f.start = changes_[cursor_].time;
  const auto at = [&](double bits) { return f.start + static_cast<sim::Time>(std::llround(bits * bit_ps)); };
  // Bit k is sampled mid-bit, 1.5 + k bit times after the start edge, least significant bit first.
  for (unsigned k = 0; k < word_bits; ++k)
    if (level_at(at(1.5 + k))) f.word = static_cast<std::uint16_t>(f.word | (1u << k));
  const sim::Time stop = at(1.0 + word_bits);
  const sim::Time end = at(1.0 + word_bits + stop_bits);
  f.edges_on_bit_boundaries = true;
  f.stop_bits_high = level_at(stop);
  // An edge exactly at `end` stays unread, since it can be the next frame's start bit.
  for (++cursor_; cursor_ < changes_.size() && changes_[cursor_].time < end; ++cursor_) {
    const double bits = static_cast<double>(changes_[cursor_].time - f.start) / bit_ps;
    const double off = std::fabs(bits - std::round(bits)) * bit_ps;
    if (off > tolerance_ps) f.edges_on_bit_boundaries = false;
    if (changes_[cursor_].time > stop + static_cast<sim::Time>(tolerance_ps)) f.stop_bits_high = false;
  }
  return f;
}

std::uint16_t line_word(std::uint16_t data, unsigned word_bits, bool parity, bool odd) {
  const unsigned data_bits = parity ? word_bits - 1 : word_bits;
  std::uint16_t w = static_cast<std::uint16_t>(data & ((1u << data_bits) - 1));
  if (parity) {
    // Data 0x07 in 9 bits has three ones: even parity gives 0x107, odd 0x007.
    const unsigned ones = static_cast<unsigned>(std::popcount(static_cast<unsigned>(w))) + (odd ? 1u : 0u);
    w = static_cast<std::uint16_t>(w | ((ones & 1u) << (word_bits - 1)));
  }
  return w;
}

void drive_frames(sim::Board& board, char port, unsigned pin, sim::Time at, std::string_view bytes,
                  std::uint64_t baud) {
  sim::Scheduler& s = board.scheduler();
  sim::periph::Gpio& gpio = board.chip().gpio(port);
  // The closure keeps a reference to the port, which must outlive the scheduled events.
  const auto level = [&](sim::Time t, bool high) { s.at(t, [&gpio, pin, high] { gpio.set_input(pin, high); }); };
  level(at, true);
  sim::Time t = at + 10 * sim::kUs;
  for (const char c : bytes) {
    const unsigned word =
        (static_cast<unsigned>(static_cast<unsigned char>(c)) << 1) | (1u << 9);  // start low, stop high
    // Each offset counts from the frame's start, so rounding does not add up across its bits.
    for (unsigned k = 0; k < 10; ++k) level(t + static_cast<sim::Time>(k * sim::kS / baud), ((word >> k) & 1u) != 0);
    t += static_cast<sim::Time>(10 * sim::kS / baud);
  }
}

}  // namespace chip_test
