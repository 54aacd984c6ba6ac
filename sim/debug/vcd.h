// Value-change dump of the board's pins, for GTKWave or PulseView: the user key PC13, the LED
// pins PB0, PB7 and PB14, and the serial console's transmit line PD8, bit by bit (idle high,
// start bit low, eight data bits LSB first, stop bit high), at the picosecond resolution of
// virtual time.
//
// The dump is written as the run goes: the header when the run starts, then at each advance()
// every change before the board's time (the serial line's edges lie up to a frame ahead of it,
// and wait for their time), and at the end the changes up to the board's time and that time. A
// run that is killed or crashes leaves the dump as far as the last advance. The signals are a
// table in vcd.cpp: a pin or the serial line, each under its name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim::debug {

// Turns the board's records into dump text, a piece at a time. The board must outlive it.
class VcdWriter {
 public:
  // The header and the initial levels (the levels at power-on).
  explicit VcdWriter(const Board& board);
  // Adds every change the board recorded since the last call whose time lies before now.
  void advance();
  // Adds the changes up to now and the end time. Nothing is added after it.
  void finish();
  // The text added since the last take().
  std::string take();

 private:
  struct Change {
    Time time;
    std::size_t signal;  // index into the signal table
    bool high;
  };
  void collect();
  void emit(const Change& c);

  const Board& board_;
  std::string text_;
  std::size_t pins_seen_ = 0;    // board.pin_changes() taken in
  std::size_t frames_seen_ = 0;  // board.serial_frames() taken in
  bool line_high_ = true;        // the serial line as the frames taken in leave it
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
  VcdFile(const Board& board, std::FILE* file, std::string path);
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
