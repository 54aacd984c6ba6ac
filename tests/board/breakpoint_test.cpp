// A debugger's breakpoints on the firmware's own code, as the chip's breakpoint unit takes them:
// one on the second halfword of a 32-bit instruction is never reached (GDB sends one for
// "break *ADDR" inside an instruction), and with one there the board neither wedges nor
// changes what it does.
#include <gtest/gtest.h>
#include <elf.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/thumb.h"

namespace {

constexpr sim::Time kEnd = 1200 * sim::kMs;
constexpr sim::Time kPress = 700 * sim::kMs;

// The first halfwords of the 32-bit instructions of every function of the image, found by
// walking each function's code from its start to its end or to its first literal data (the
// ARM mapping symbol $d).
std::vector<std::uint32_t> wide_instructions(const sim::Board& board) {
  const sim::ElfImage& image = *board.image();
  std::vector<std::uint32_t> data;
  for (const auto& s : image.symbols())
    if (s.name == "$d" || s.name.substr(0, 3) == "$d.") data.push_back(s.value);
  std::sort(data.begin(), data.end());
  const auto half = [&](std::uint32_t a) -> std::uint16_t {
    for (const auto& seg : image.segments())
      if (a - seg.paddr + 1 < seg.data.size())
        return static_cast<std::uint16_t>(seg.data[a - seg.paddr] | (seg.data[a - seg.paddr + 1] << 8));
    return 0;
  };
  std::set<std::uint32_t> wide;
  for (const auto& s : image.symbols()) {
    if (s.type != STT_FUNC || s.size == 0) continue;
    const std::uint32_t start = s.value & ~1u;
    std::uint32_t end = start + s.size;
    const auto d = std::upper_bound(data.begin(), data.end(), start);
    if (d != data.end() && *d < end) end = *d;
    for (std::uint32_t a = start; a < end; a += sim::thumb::width(half(a)))
      if (sim::thumb::is_wide(half(a))) wide.insert(a);
  }
  return {wide.begin(), wide.end()};
}

struct Outcome {
  std::string serial;
  std::vector<sim::LedChange> leds;
};

Outcome plain_run() {
  sim::Board board;
  board.load(FIRMWARE_ELF);
  board.press(kPress);
  EXPECT_EQ(board.run_until(kEnd), sim::StopReason::TimeReached);
  return {board.serial_text(), board.led_changes()};
}

TEST(Breakpoints, OnTheSecondHalfwordOfEveryWideInstructionAreNeverReached) {
  const Outcome plain = plain_run();
  sim::Board board;
  board.load(FIRMWARE_ELF);
  board.press(kPress);
  const std::vector<std::uint32_t> wide = wide_instructions(board);
  ASSERT_GT(wide.size(), 100u);
  // on each 32-bit instruction and on its second halfword; the first is taken out when hit
  for (const std::uint32_t a : wide) {
    board.machine().add_breakpoint(a);
    board.machine().add_breakpoint(a + 2);
  }
  std::size_t stops = 0;
  for (;;) {
    const sim::StopReason why = board.run_until(kEnd);
    if (why == sim::StopReason::TimeReached) break;
    ASSERT_EQ(why, sim::StopReason::Breakpoint);
    const std::uint32_t pc = board.machine().reg(sim::Reg::PC);
    ASSERT_TRUE(std::binary_search(wide.begin(), wide.end(), pc)) << "stopped at " << std::hex << pc;
    board.machine().remove_breakpoint(pc);
    ++stops;
    // halted on it, with a breakpoint on its second halfword: a step runs it whole
    ASSERT_EQ(board.machine().step(), sim::StopReason::Breakpoint);
    EXPECT_NE(board.machine().reg(sim::Reg::PC), pc + 2);
  }
  EXPECT_GT(stops, 50u);  // the 32-bit instructions the run reaches
  // the breakpoints changed nothing the board did. (Its times may move by a few cycles: a step
  // changes where the next block starts, and the bus stamps a register access with the cycle
  // of the block's n-th instruction that can make one, sim/core/README.md.)
  EXPECT_EQ(board.serial_text(), plain.serial);
  ASSERT_EQ(board.led_changes().size(), plain.leds.size());
  for (std::size_t i = 0; i < plain.leds.size(); ++i) {
    EXPECT_EQ(board.led_changes()[i].led, plain.leds[i].led);
    EXPECT_EQ(board.led_changes()[i].on, plain.leds[i].on);
  }
}

}  // namespace
