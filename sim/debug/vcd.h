// Value-change dump of the board's pins, for GTKWave or PulseView: the user key PC13, the LED
// pins PB0, PB7 and PB14, the serial console's transmit line PD8 and every other U(S)ART transmit
// pin, bit by bit as the transmitters drive them (idle high, start bit low, the word LSB first,
// stop bits high), at the picosecond resolution of virtual time.
//
// The dump is written as the run goes: the header when the run starts, then at each advance()
// every change before the board's time (changes at the present time wait: more may come at that
// time, and at one time the signals' order holds), and at the end the changes up to the board's
// time and that time. A
// run that is killed or crashes leaves the dump as far as the last advance. The signals are
// vcd_signals(): a pin each, under its name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim::debug {

// One dumped signal: a pin under its name ("PA9_USART1_TX").
struct VcdSignal {
  std::string name;
  char port;
  unsigned pin;
};
std::vector<VcdSignal> vcd_signals();

// Turns the board's pin changes into dump text, a piece at a time. The board must outlive it.
class VcdWriter {
 public:
  // The header and the initial levels (the levels now, before the run); from then on every pin
  // change the board reports is taken in as it happens.
  explicit VcdWriter(Board& board);
  // The same for a run the board kept the history of: the levels at power-on and every change
  // recorded so far.
  struct History {};
  VcdWriter(const Board& board, History);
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

  const Board& board_;
  Board* listened_ = nullptr;  // the board whose pin changes it takes in, live
  std::size_t listener_ = 0;
  std::vector<VcdSignal> signals_;
  std::string text_;
  std::vector<Change> pending_;  // taken in, not yet written (sorted when written)
  std::vector<std::size_t> pin_signal_;  // per port * 16 + pin: its signal, or none
  Time written_ = 0;             // the last time stamp written
  bool finished_ = false;
};

// The whole dump of what the board recorded from power-on up to board.now(), at once.
void write_vcd(const Board& board, std::ostream& out);

// A dump file written as the run goes.
class VcdFile {
 public:
  // Takes `file` (open for writing), writes the header and checks that it reached the file.
  // Throws std::runtime_error naming `path` when it did not; the file is then closed.
  VcdFile(Board& board, std::FILE* file, std::string path);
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
