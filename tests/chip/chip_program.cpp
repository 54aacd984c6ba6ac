/*
 * Both constructors load the named ELF into the board, run_to_done then runs it up to its `done`
 * symbol, and results reads the recorded words back from the simulated memory by symbol address.
 */
#include "chip_program.h"

#include <algorithm>

namespace chip_test {

ChipProgram::ChipProgram(std::string_view name, const sim::Faults& faults) : board_(faults) {
  board_.load(std::string(CHIP_PROGRAM_DIR) + "/" + std::string(name) + ".elf");
}

ChipProgram::ChipProgram(std::string_view name, const sim::BoardDescription& description) : board_(description) {
  board_.load(std::string(CHIP_PROGRAM_DIR) + "/" + std::string(name) + ".elf");
}

bool ChipProgram::run_to_done(Time limit) { return board_.run_to("done", limit) == sim::StopReason::Breakpoint; }

std::vector<std::uint32_t> ChipProgram::results() {
  const std::uint32_t count = board_.machine().read32(symbol("result_count"));
  std::vector<std::uint32_t> out;
  // Caps the read at 256 words: a count of 300 yields the first 256.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 256); ++i)
    out.push_back(board_.machine().read32(symbol("results") + 4 * i));
  return out;
}

}  // namespace chip_test
