// Failure paths of the serial port: a transmitter that never raises TXE or TC (each send gives
// up after 65,535 ms in one flag wait, the loop still toggles the outputs and clears the flag,
// and the next press sends again), and a transmitter enable that is never acknowledged (the
// set-up gives up after 0x1FFFFFF ms and the system carries on). A UART flag wait gives up
// once the elapsed ticks reach its time-out: after (time-out - 1 ms, time-out] of time.
#include <gtest/gtest.h>

#include "board_fixture.h"
#include "loop_run.h"
#include "stuck_transmitter.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;
namespace h = d::huart;

// The UART layer's flag wait, a file-local function: named as the source names it.
constexpr const char* kUartFlagWait = "(anonymous namespace)::wait_on_flag_until_timeout";

// Whole: each send spends its 65.535 s (the core skips the spin between ticks). Short: the tick
// is moved on inside each wait to 10 ticks before the time-out. Across the wrap: the banner's
// wait starts 30,000 ticks before uwTick wraps, and still lasts exactly its time-out.
struct StuckCase {
  const char* name;
  StuckTransmitterRun run;
};

class StuckTransmitter : public BoardTestP<StuckCase> {};

TEST_P(StuckTransmitter, GivesUpEachSendAt65535TicksAndTheLoopCarriesOn) { check_stuck_transmitter(GetParam().run); }

INSTANTIATE_TEST_SUITE_P(, StuckTransmitter,
                         ::testing::Values(StuckCase{"Whole", {true, std::nullopt}},
                                           StuckCase{"Short", {false, std::nullopt}},
                                           StuckCase{"WholeAcrossTheWrap", {true, 0xFFFFFFFFu - 30000}},
                                           StuckCase{"ShortAcrossTheWrap", {false, 0xFFFFFFFFu - 30000}}),
                         [](const auto& info) { return std::string(info.param.name); });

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

  // Jump the tick to 10 ms short of the time-out (5 ms have passed already): the wait gives
  // up 10 ticks later, and main goes on to drive PB7 and send the banner.
  fw.write32(fw.sym("uwTick"), start + d::kEnableAckTimeoutMs - 10);
  const Time jumped = fw.now();
  fw.run_to("HAL_UART_Transmit", 50 * kMs);
  EXPECT_TRUE(in_range(fw.now() - jumped, 9 * kMs, 10 * kMs + d::kSlack));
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
