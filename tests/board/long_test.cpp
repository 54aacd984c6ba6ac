// The long runs, built as board_long, outside the suite run on every change: the wait of the
// serial set-up without a transmitter enable acknowledgement, 0x1FFFFFF ms (9 h 19 min, 33.5
// million tick interrupts) run whole, after which the system carries on with the banner; and a
// soak of the poll with key presses past 1000 s of board time.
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

// A run with key presses once crashed inside the CPU engine at about 990 s of board time, when
// the translations it made at every tick had filled its code buffer. Past 1000 s, with a press
// every 10 s: every press reported, the LEDs in step, and once the code the presses run has been
// seen, the engine translates nothing more.
TEST_F(BoardTest, PressesPast1000SecondsAreAllReportedAndTheTicksTranslateNothing) {
  Firmware fw;
  constexpr int kPresses = 110;
  for (int i = 0; i < kPresses; ++i) fw.board().press(Time{10} * kS * static_cast<Time>(i) + 1 * kS);
  fw.run_for(20 * kS);  // the first presses: the code they run is translated here
  const auto before = fw.machine().stats();
  fw.run_for(1100 * kS - fw.now());
  const auto after = fw.machine().stats();
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 1u + kPresses);
  for (std::size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].bytes, d::kReport) << "report " << i;
  EXPECT_TRUE(fw.board().pin_level('B', 7));  // an even number of toggles
  EXPECT_FALSE(fw.board().pin_level('B', 14));
  EXPECT_EQ(after.code_buffer_flushes, 0u);
  // about a million ticks went by; each needs one start of the engine and no translation
  EXPECT_EQ(after.translations - before.translations, 0u);
  EXPECT_LT(after.engine_runs - before.engine_runs, 1'100'000u);
}

}  // namespace
}  // namespace board_test
