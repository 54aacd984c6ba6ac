// Our firmware relies on nothing the chip leaves unknown after reset (the RAM's contents, the
// core's general registers, SysTick's LOAD and VAL, ...): given random values for them, the
// board sends the same bytes and lights the same LEDs at the same times as with zeros.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "board/board.h"
#include "board_fixture.h"

namespace board_test {
namespace {

struct Outcome {
  std::string serial;
  std::vector<std::tuple<Time, unsigned, bool>> leds;
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::optional<std::uint64_t> seed) {
  sim::Board b;
  b.machine().randomize_unknown(seed);
  b.load(FIRMWARE_ELF);
  b.press(700 * kMs);
  b.press(1300 * kMs);
  b.run_until(2 * kS);
  Outcome o{b.serial_text(), {}};
  for (const auto& c : b.led_changes()) o.leds.emplace_back(c.time, static_cast<unsigned>(c.led), c.on);
  return o;
}

TEST_F(BoardTest, TheFirmwareReliesOnNothingResetLeavesUnknown) {
  const Outcome zeros = run(std::nullopt);
  ASSERT_EQ(zeros.leds.size(), 5u) << "blue on, then two presses toggling blue and red";
  for (const std::uint64_t seed : {1u, 2u, 0xDEADBEEFu}) EXPECT_EQ(run(seed), zeros) << "seed " << seed;
}

}  // namespace
}  // namespace board_test
