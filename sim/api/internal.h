// What the project's own code reaches behind the test API: the sim::Board a f746sim::Board
// drives (for the front end's and our suites' own tools: the debugger, the register trace,
// breakpoints, calls into the firmware), and the fault switches in both forms.
#pragma once

#include "board/board.h"
#include "f746sim/board.h"

namespace f746sim {

struct Access {
  static sim::Board& board(Board& b);
  static const sim::Board& board(const Board& b);
};

sim::Faults to_sim(const Faults& faults);
Faults from_sim(const sim::Faults& faults);

}  // namespace f746sim
