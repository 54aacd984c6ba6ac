// Failure paths of the serial port: a transmitter that never raises TXE or TC (each send gives
// up after 65,535 ms in one flag wait, the loop still toggles the outputs and clears the flag,
// and the next press sends again), and a transmitter enable that is never acknowledged (the
// set-up gives up after 0x1FFFFFF ms and the system carries on). A UART flag wait gives up
// once the elapsed ticks reach its time-out: after (time-out - 1 ms, time-out] of time.
#include <gtest/gtest.h>

#include <array>

#include "board_fixture.h"
#include "loop_run.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;
namespace h = d::huart;

constexpr const char* kUartFlagWait = "_ZN12_GLOBAL__N_127UART_WaitOnFlagUntilTimeoutEP18UART_HandleTypeDefmm";

struct Sample {
  bool taken = false;
  std::uint32_t state = 0, lock = 0;
  bool pb7 = false, pb14 = false;
  std::uint8_t pressed = 0;
};

TEST_F(BoardTest, StuckTransmitterGivesUpEachSendAfter65535MsAndTheLoopCarriesOn) {
  sim::Faults f;
  f.tx_stuck = true;
  Firmware fw(f);
  LoopRun loop(fw);
  loop.add(press(Anchor::Delay, 0, 100 * kMs));
  loop.add(press(Anchor::Delay, 1, 100 * kMs));

  // The handle in the middle of each report's send, and the outputs when the next delay begins.
  std::array<Sample, 3> during{}, after{};
  for (unsigned n = 1; n <= 2; ++n) {
    loop.watch().on_entry("HAL_UART_Transmit", n, [&during, n](Firmware& fw2, unsigned, Time at) {
      fw2.board().scheduler().at(at + 1 * kS, [&fw2, &during, n] {
        during[n] = {true, fw2.huart(h::kState), fw2.huart(h::kLock), false, false, 0};
      });
    });
  }
  for (unsigned n = 0; n <= 2; ++n) {
    loop.watch().on_entry("HAL_Delay", n, [&after, n](Firmware& fw2, unsigned, Time) {
      after[n] = {true, fw2.huart(h::kState), fw2.huart(h::kLock), fw2.board().pin_level('B', 7),
                  fw2.board().pin_level('B', 14), fw2.var8("pressed")};
    });
  }
  loop.run(3);

  // Three sends (banner, two reports), each cut off by one flag wait of 65,535 ms.
  ASSERT_EQ(loop.sends(), 3u);
  for (unsigned n = 0; n < 3; ++n) {
    SCOPED_TRACE("send " + std::to_string(n));
    EXPECT_TRUE(in_range(loop.delay_start(n) - loop.send_start(n), d::kSendTimeout - 1 * kMs, d::kSendTimeout + d::kSlack));
  }
  // Each report's send starts at the poll after the delay in which its key was pressed.
  for (unsigned n = 1; n < 3; ++n)
    EXPECT_TRUE(in_range(loop.send_start(n), loop.delay_start(n - 1) + d::kLoopDelay - 1 * kMs,
                         loop.delay_start(n - 1) + d::kLoopDelay + d::kSlack));
  EXPECT_TRUE(fw.board().serial_frames().empty()) << "no frame ever completes";

  // During each report's send the handle is busy and locked: the send really was attempted.
  for (unsigned n = 1; n <= 2; ++n) {
    ASSERT_TRUE(during[n].taken);
    EXPECT_EQ(during[n].state, h::kStateBusyTx) << "send " << n;
    EXPECT_EQ(during[n].lock, h::kLocked) << "send " << n;
  }
  // After each give-up: the handle ready and unlocked, the outputs toggled, the flag cleared.
  const bool pb7[] = {true, false, true}, pb14[] = {false, true, false};
  for (unsigned n = 0; n < 3; ++n) {
    SCOPED_TRACE("after send " + std::to_string(n));
    ASSERT_TRUE(after[n].taken);
    EXPECT_EQ(after[n].state, h::kStateReady);
    EXPECT_EQ(after[n].lock, h::kUnlocked);
    EXPECT_EQ(after[n].pb7, pb7[n]);
    EXPECT_EQ(after[n].pb14, pb14[n]);
    EXPECT_EQ(after[n].pressed, 0u);
  }
  EXPECT_EQ(fw.read32(c::USART_CR1), 0xDu) << "the give-up clears interrupt enables that were never set";
}

// The fast form of the missing enable acknowledgement: the wait starts, the tick is moved on
// to just short of the time-out, and the wait ends within the last milliseconds. The whole
// 9 h 19 min wait runs in the long suite.
TEST_F(BoardTest, MissingTransmitterAckGivesUpAt0x1FFFFFFTicksAndTheSystemCarriesOn) {
  sim::Faults f;
  f.no_teack = true;
  Firmware fw(f);
  fw.run_to("MX_USART3_UART_Init", 500 * kMs);
  fw.run_to(kUartFlagWait, 10 * kMs);
  const std::uint32_t start = fw.var32("uwTick");
  fw.run_for(5 * kMs);
  ASSERT_EQ(fw.huart(h::kState), h::kStateBusy) << "still in the set-up's wait";

  // Jump the tick to 10 ms short of the time-out (5 ms have passed already).
  fw.write32(fw.sym("uwTick"), start + d::kEnableAckTimeoutMs - 10);
  fw.run_for(8 * kMs);
  EXPECT_EQ(fw.huart(h::kState), h::kStateBusy) << "8 ms later: 2 ms short of the time-out";
  fw.run_for(4 * kMs);
  EXPECT_EQ(fw.huart(h::kState), h::kStateReady) << "given up: ready";
  EXPECT_EQ(fw.huart(h::kLock), h::kUnlocked);

  // The system carries on: PB7 high and the banner sent in the normal way.
  fw.run_to("HAL_Delay", 100 * kMs);
  EXPECT_TRUE(fw.board().pin_level('B', 7));
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].bytes, d::kBanner);
}

}  // namespace
}  // namespace board_test
