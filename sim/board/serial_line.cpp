// The console line's format checked on its own (the command line checks it before any board
// exists).
#include "board/board.h"

namespace sim {

std::string serial_line_error(const SerialLineFormat& f) {
  // Slower than 300 baud no terminal goes; faster than 13.5 Mbaud the chip's fastest receiver
  // (216 MHz kernel clock, OVER8, USARTDIV 16) could not follow.
  if (f.baud < 300 || f.baud > 13'500'000) return "the baud rate must lie from 300 to 13500000";
  if (f.data_bits < 5 || f.data_bits > 9) return "the data bits must be 5 to 9";
  if (f.parity != 'N' && f.parity != 'E' && f.parity != 'O') return "the parity must be N, E or O";
  if (f.stop_bits != 1 && f.stop_bits != 2) return "the stop bits must be 1 or 2";
  return {};
}

}  // namespace sim
