// Value-change dump of the board's pins, for GTKWave or PulseView: its keys and LEDs (today's
// board: the user key PC13, the LED pins PB0, PB7 and PB14), the serial console's transmit and
// receive lines (PD8, PD9) and every other U(S)ART transmit pin, bit by bit as the transmitters drive them (idle high, start bit low, the word LSB first,
// stop bits high).
//
// Time stamps count the dump's timescale, a power of ten from 1 ps (virtual time's own
// resolution, exact) to 1 us. Each change's time is rounded to the nearest tick (a half tick
// rounds up), so it lies at most half a tick from the board's time; rounding keeps the order of
// the changes, and the dump never goes back in time. Every change is kept: two changes of one
// signal that round to the same tick (a pulse shorter than a tick) are both written under that
// tick, in their order. A reader that keeps one level per tick (sigrok) then sees the level
// after them, as a sampler of that resolution would; GTKWave keeps both changes. The end time
// is rounded up, so that no change lies past it.
//
// The dump is written as the run goes: the header when the run starts, then at each advance()
// every change before the board's time (changes at the present time wait: more may come at that
// time, and changes at one time keep the signals' order), and at the end the changes up to the
// board's time and that time. A run that is killed or crashes leaves the dump as far as the last
// advance. The signals are vcd_signals(): a pin each, under its name by pin and role.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace sim::debug {

// The timescales a dump can have, finest first (1 ps, 10 ps, ... 1 us).
inline constexpr Time kVcdTimescales[] = {1 * kPs, 10 * kPs, 100 * kPs, 1 * kNs, 10 * kNs, 100 * kNs, 1 * kUs};
// The default: sigrok's VCD import reads it with its own defaults in seconds and flat memory
// (10 MHz samples), and every edge lies within 50 ns of its time, 0.6 % of a bit at the
// console's 115200 baud (README, "Waveforms": the measurements behind the choice).
inline constexpr Time kDefaultVcdTimescale = 100 * kNs;
// 10 ns -> "10ns": a timescale as a number and a unit (ps, ns, us), as the command line takes it.
inline std::string vcd_timescale_name(Time timescale) {
  if (timescale >= kUs) return std::to_string(timescale / kUs) + "us";
  if (timescale >= kNs) return std::to_string(timescale / kNs) + "ns";
  return std::to_string(timescale) + "ps";
}
// "10ns" -> 10 ns, for one of kVcdTimescales as vcd_timescale_name() writes it; nothing else.
inline std::optional<Time> parse_vcd_timescale(std::string_view text) {
  for (const Time t : kVcdTimescales)
    if (text == vcd_timescale_name(t)) return t;
  return std::nullopt;
}

// One dumped signal: a pin under its name ("PA9_USART1_TX").
struct VcdSignal {
  std::string name;
  char port;
  unsigned pin;
};
// The board's keys (<PIN>_<name>), LEDs (<PIN>_<name>_led), the console's pins
// (<PIN>_<UART>_TX, _RX) and every other U(S)ART transmit pin (<PIN>_<UART>_TX, or <PIN>_TX for
// a pin two U(S)ARTs share), as the description has them.
std::vector<VcdSignal> vcd_signals(const BoardDescription& board = default_board());

// Turns the board's pin changes into dump text, a piece at a time. The board must outlive it.
class VcdWriter {
 public:
  // The header and the initial levels (the levels now, before the run); from then on every pin
  // change the board reports is taken in as it happens.
  // `timescale` is one of kVcdTimescales (std::invalid_argument for another).
  explicit VcdWriter(Board& board, Time timescale = kDefaultVcdTimescale);
  // The same for a run the board kept the history of: the levels at power-on and every change
  // recorded so far.
  struct History {};
  VcdWriter(const Board& board, History, Time timescale = kDefaultVcdTimescale);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;
  // Writes every change taken in whose time lies before now.
  void advance();
  // Writes the changes up to now and the end time. Nothing is added after it.
  void finish();
  // The text added since the last take().
  std::string take();

 private:
  struct Change {
    Time time;
    std::size_t signal;  // index into signals_
    bool high;
  };
  void record(const PinChange& c);
  void sort_pending();
  void emit(const Change& c);
  // the nearest tick, half a tick up
  Time tick(Time t) const { return t / timescale_ + ((t % timescale_) * 2 >= timescale_ ? 1 : 0); }

  const Board& board_;
  Time timescale_;
  Board* listened_ = nullptr;  // the board whose pin changes it takes in, live
  std::size_t listener_ = 0;
  std::vector<VcdSignal> signals_;
  std::string text_;
  std::vector<Change> pending_;          // taken in, not yet written (sorted when written)
  std::vector<std::size_t> pin_signal_;  // per port * 16 + pin: its signal, or none
  Time written_ = 0;                     // the last time stamp written, in ticks
  bool finished_ = false;
};

// The whole dump of what the board recorded from power-on up to board.now(), at once.
void write_vcd(const Board& board, std::ostream& out, Time timescale = kDefaultVcdTimescale);

// A dump file written as the run goes.
class VcdFile {
 public:
  // Takes `file` (open for writing), writes the header and checks that it reached the file.
  // Throws std::runtime_error naming `path` when it did not, std::invalid_argument for a
  // timescale not in kVcdTimescales; the file is then closed.
  VcdFile(Board& board, std::FILE* file, std::string path, Time timescale = kDefaultVcdTimescale);
  ~VcdFile();
  VcdFile(const VcdFile&) = delete;
  VcdFile& operator=(const VcdFile&) = delete;

  // Writes what the run recorded since the last call and hands it to the system.
  void advance();
  // Writes the rest and closes the file. Throws std::runtime_error when a write failed.
  void finish();
  const std::string& path() const { return path_; }
  // A write failed (the run should end: what follows would be lost), and its errno.
  bool failed() const { return failed_; }
  int error() const { return error_; }

 private:
  void put(const std::string& text);

  VcdWriter writer_;
  std::string path_;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace sim::debug
