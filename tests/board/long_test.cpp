// The wait that takes ten minutes of wall time, run whole: the serial set-up without a transmitter
// enable acknowledgement waits 0x1FFFFFF ms (9 h 19 min, 33.5 million tick interrupts) before
// it gives up, and the system then carries on with the banner. Built as board_long, outside
// the suite run on every change.
#include <gtest/gtest.h>

#include "board_fixture.h"

namespace board_test {
namespace {

namespace d = design;
namespace h = d::huart;

TEST_F(BoardTest, MissingTransmitterAckCostsTheWhole0x1FFFFFFMsWait) {
  sim::Faults f;
  f.no_teack = true;
  Firmware fw(f);
  const Time init = fw.run_to("MX_USART3_UART_Init", 500 * kMs);
  // No breakpoint near the wait loop while it spins (one there keeps the core from skipping).
  constexpr Time kWait = Time{d::kEnableAckTimeoutMs} * kMs;
  const Time send = fw.run_to("HAL_UART_Transmit", kWait + 10 * kS);
  // A UART flag wait gives up once the elapsed ticks reach the time-out.
  EXPECT_TRUE(in_range(send - init, kWait - 1 * kMs, kWait + d::kSlack));
  EXPECT_EQ(fw.huart(h::kState), h::kStateReady);
  EXPECT_EQ(fw.huart(h::kLock), h::kUnlocked);

  // The system carries on: the banner, then the loop.
  fw.run_to("HAL_Delay", 100 * kMs);
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].bytes, d::kBanner);
  EXPECT_TRUE(fw.board().pin_level('B', 7));
}

}  // namespace
}  // namespace board_test
