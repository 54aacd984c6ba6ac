// One of our chip test programs (programs/<name>.cpp) on a fresh simulated board: run it to its
// end, read what it recorded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace chip_test {

using sim::kMs;
using sim::kNs;
using sim::kS;
using sim::kUs;
using sim::Time;

class ChipProgram {
 public:
  // Loads programs/<name>.elf; throws when it is missing.
  explicit ChipProgram(std::string_view name, const sim::Faults& faults = {});
  // The same on a board of `description` (its devices on the buses, another console).
  ChipProgram(std::string_view name, const sim::BoardDescription& description);

  sim::Board& board() { return board_; }
  sim::Machine& machine() { return board_.machine(); }

  // Runs until the program reaches done() or `limit` (absolute virtual time) passes; true when
  // it finished.
  bool run_to_done(Time limit);
  // What the program recorded with program::record(), in order.
  std::vector<std::uint32_t> results();
  // The address of a symbol of the program.
  std::uint32_t symbol(std::string_view name) const { return board_.symbol_or_throw(name); }

 private:
  sim::Board board_;
};

}  // namespace chip_test
