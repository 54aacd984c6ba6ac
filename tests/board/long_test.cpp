// The waits that take minutes of wall time, run whole: the serial set-up without a transmitter
// enable acknowledgement waits 0x1FFFFFF ms (9 h 19 min) before it gives up, and the system
// then carries on with the banner; a stuck transmitter spends 65.535 s on each send. Built as
// board_long, outside the suite run on every change.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "stuck_transmitter.h"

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

// A transmitter that never raises TXE or TC: each of three sends lasts its whole 65.535 s
// wait (about 197 s of virtual time in all).
TEST_F(BoardTest, StuckTransmitterSpendsTheWhole65535MsWaitOnEachSend) {
  check_stuck_transmitter({.whole_waits = true, .banner_tick = std::nullopt});
}

// The same with the banner's wait starting 30,000 ticks before the wrap of uwTick.
TEST_F(BoardTest, StuckTransmitterWaitSpanningTheWrapLastsTheWhole65535Ms) {
  check_stuck_transmitter({.whole_waits = true, .banner_tick = 0xFFFFFFFFu - 30000});
}

}  // namespace
}  // namespace board_test
