// A debugger's breakpoint elsewhere in the code does not stop the board from skipping ahead
// over a spinning wait: with a breakpoint on HAL_Delay (whose code lies between the UART flag
// wait and the tick query it calls), the stuck transmitter's 65.535 s wait is still skipped.
#include <gtest/gtest.h>

#include "board/board.h"

namespace {

TEST(DebuggerBreakpoint, OutsideASpinningWaitLeavesTheWaitSkippable) {
  sim::Faults faults;
  faults.tx_stuck = true;
  sim::Board board(faults);
  board.load(FIRMWARE_ELF);
  const std::uint32_t delay = board.symbol_or_throw("HAL_Delay");
  const std::uint32_t flag_wait_caller = board.symbol_or_throw("HAL_UART_Transmit");
  const std::uint32_t tick = board.symbol_or_throw("HAL_GetTick");
  ASSERT_LT(tick, delay) << "layout assumed by this test: HAL_GetTick before HAL_Delay";
  ASSERT_LT(delay, flag_wait_caller) << "layout assumed by this test: HAL_Delay before the UART code";
  board.machine().add_breakpoint(delay);

  // The banner's send gives up after 65,535 ticks; the first delay of the loop follows.
  ASSERT_EQ(board.run_until(70 * sim::kS), sim::StopReason::Breakpoint);
  EXPECT_GT(board.now(), 65 * sim::kS);
  EXPECT_LT(board.now(), 66 * sim::kS);
  const auto& m = board.machine();
  EXPECT_GT(m.skipped_instructions(), m.instructions() * 9 / 10)
      << "the wait was run instruction by instruction: " << m.skipped_instructions() << " of " << m.instructions()
      << " skipped";
}

}  // namespace
