// Value-change dump of the board's pins, for GTKWave or PulseView: the user key PC13, the LED
// pins PB0, PB7 and PB14, and the serial console's transmit line PD8, bit by bit (idle high,
// start bit low, eight data bits LSB first, stop bit high), at the picosecond resolution of
// virtual time.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>

#include "board/board.h"

namespace sim::debug {

// The waveforms of everything the board recorded from power-on up to board.now().
void write_vcd(const Board& board, std::ostream& out);

// A dump file, opened before the run (so that a bad path fails before anything runs) and
// written once the run is over.
class VcdFile {
 public:
  // Throws std::runtime_error naming the file when it cannot be created.
  explicit VcdFile(std::string path);
  ~VcdFile();
  VcdFile(const VcdFile&) = delete;
  VcdFile& operator=(const VcdFile&) = delete;

  // Writes and closes the file. Throws std::runtime_error when the write fails.
  void write(const Board& board);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace sim::debug
