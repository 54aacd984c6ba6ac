// Key presses, end to end, as a table: each row schedules key edges relative to moments of the
// run (the clock set-up, a send, a delay) and says which polls find a press. A poll comes
// directly after the banner and then at the end of every 500 ms delay; a report starts at the
// poll that finds the flag set, so its first start bit lies in (start of that delay + 499 ms,
// start + 500 ms + a few microseconds], or right after the banner for the first poll.
#include <gtest/gtest.h>

#include <ostream>

#include "board_fixture.h"
#include "loop_run.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;

inline constexpr int kAfterBanner = -1;

struct KeyCase {
  const char* name;
  std::vector<KeyInput> inputs;
  unsigned delays;              // how long the row runs: this many delay starts
  std::vector<int> reports;     // per report, the delay whose end starts it (kAfterBanner: the first poll)
  std::size_t hook_calls;       // calls of HAL_GPIO_EXTI_Callback: one per rising edge seen
  bool edges_before_pin_setup;  // every key edge falls before MX_GPIO_Init
};

std::ostream& operator<<(std::ostream& os, const KeyCase& k) { return os << k.name; }

class KeyPresses : public BoardTestP<KeyCase> {};

TEST_P(KeyPresses, GiveTheReportsAtThePollsAndToggleTheOutputsOncePerReport) {
  const KeyCase& k = GetParam();
  Firmware fw;
  LoopRun loop(fw);
  for (const auto& in : k.inputs) loop.add(in);
  loop.run(k.delays);

  if (k.edges_before_pin_setup) {
    ASSERT_LT(loop.last_key_edge(), loop.pin_setup()) << "the row's edges must precede the pin set-up";
  }

  const auto msgs = fw.messages();
  ASSERT_GE(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].bytes, d::kBanner);
  ASSERT_EQ(msgs.size(), 1 + k.reports.size()) << "reports seen";
  ASSERT_EQ(loop.sends(), 1 + k.reports.size()) << "sends made";
  for (std::size_t r = 0; r < k.reports.size(); ++r) {
    SCOPED_TRACE("report " + std::to_string(r + 1));
    const Message& m = msgs[r + 1];
    EXPECT_EQ(m.bytes, d::kReport);
    if (k.reports[r] == kAfterBanner) {
      // The first poll follows the banner directly, without a delay.
      EXPECT_TRUE(in_range(m.start(), msgs[0].end(), msgs[0].end() + d::kSlack));
      EXPECT_LT(m.start(), loop.delay_start(0));
    } else {
      const Time delay = loop.delay_start(static_cast<std::size_t>(k.reports[r]));
      EXPECT_TRUE(in_range(m.start(), delay + d::kLoopDelay - 1 * kMs, delay + d::kLoopDelay + d::kSlack))
          << "the delay begun at " << ms(delay) << " runs out first";
    }
  }
  EXPECT_EQ(loop.hook_calls(), k.hook_calls);

  // Outputs: PB7 high after the banner, PB14 low; each report inverts both.
  const bool odd = k.reports.size() % 2 == 1;
  EXPECT_EQ(fw.board().pin_level('B', 7), !odd) << "PB7";
  EXPECT_EQ(fw.board().pin_level('B', 14), odd) << "PB14";
  EXPECT_EQ(fw.board().pin_changes('B', 7).size(), 1 + k.reports.size()) << "PB7 set once, then one toggle per report";
  EXPECT_EQ(fw.board().pin_changes('B', 14).size(), k.reports.size()) << "PB14: one toggle per report";
  EXPECT_EQ(fw.var8("pressed"), 0u) << "every report clears the flag";
  EXPECT_EQ(fw.read32(c::EXTI_PR), 0u) << "every edge's pending bit was served";
}

constexpr Time kHoldLong = 2 * kS;

const KeyCase kKeyCases[] = {
    {"NoPress", {}, 6, {}, 0, false},
    {"OnePress", {press(Anchor::Delay, 1, 200 * kMs)}, 4, {1}, 1, false},
    {"SecondPress", {press(Anchor::Delay, 1, 200 * kMs), press(Anchor::Delay, 3, 200 * kMs)}, 5, {1, 3}, 2, false},
    {"FivePressesInOneDelay",
     {press(Anchor::Delay, 1, 20 * kMs, 40 * kMs), press(Anchor::Delay, 1, 110 * kMs, 40 * kMs),
      press(Anchor::Delay, 1, 200 * kMs, 40 * kMs), press(Anchor::Delay, 1, 290 * kMs, 40 * kMs),
      press(Anchor::Delay, 1, 380 * kMs, 40 * kMs)},
     4,
     {1},
     5,
     false},
    // 1 ms into a delay: the report still waits for that delay's end.
    {"PressEarlyInADelay", {press(Anchor::Delay, 2, 1 * kMs)}, 4, {2}, 1, false},
    // 1 ms into the first report's 2 ms send: merged into the report under way.
    {"PressDuringAReportsSend",
     {press(Anchor::Delay, 1, 200 * kMs), press(Anchor::Send, 1, 1 * kMs, 20 * kMs)},
     5,
     {1},
     2,
     false},
    // 1 ms into the banner's 3.6 ms send: reported at the first poll, right after the banner.
    {"PressWhileTheBannerIsSent", {press(Anchor::Send, 0, 1 * kMs)}, 3, {kAfterBanner}, 1, false},
    // Eight edges 100 us apart, all between two polls: one report, every edge sampled high.
    {"BounceInsideOnePoll", {bounce(Anchor::Delay, 1, 200 * kMs, 8)}, 4, {1}, 8, false},
    // Sixty edges from 2 ms before the poll to 4 ms after it: the report under way (2 ms) is
    // cleared while the burst goes on, its later edges set the flag again: a second report
    // one pass later.
    {"BounceRunningPastTheClear", {bounce(Anchor::Delay, 1, 498 * kMs, 60)}, 4, {1, 2}, 60, false},
    // 20 ns high: over before the hook reads PC13. The pending bit is cleared, no flag.
    {"PulseOverBeforeTheHookSamples", {pulse(Anchor::Delay, 1, 200 * kMs, 20 * kNs)}, 4, {}, 1, false},
    // Held through four polls, then released cleanly: one report.
    {"KeyHeldDown", {press(Anchor::Delay, 1, 200 * kMs, kHoldLong)}, 7, {1}, 1, false},
    // Down before the line is armed, released cleanly later: no report; the next press is.
    {"KeyAlreadyDownWhenArmed",
     {level(Anchor::ClockSetUp, 0, 0, true), level(Anchor::Delay, 1, 200 * kMs, false),
      press(Anchor::Delay, 3, 200 * kMs)},
     5,
     {3},
     1,
     false},
    // An edge after the key's EXTI line is armed but before its NVIC line is enabled: held
    // pending, served once the line is enabled, reported at the first poll.
    {"PressBetweenArmingAndNvicEnable", {press(Anchor::NvicEnable, 0, 0, 50 * kMs)}, 3, {kAfterBanner}, 1, false},
    // A whole press during the clock set-up: not seen.
    {"PressBeforeThePinSetUp", {press(Anchor::ClockSetUp, 0, 10 * kUs, 50 * kUs)}, 3, {}, 0, true},
};

INSTANTIATE_TEST_SUITE_P(, KeyPresses, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A press while the flag is already 1 changes nothing visible: the flag stays 1 and the single
// report follows at the same poll as without it.
TEST_F(BoardTest, PressWhileTheFlagIsSetLeavesItSet) {
  Firmware fw;
  LoopRun loop(fw);
  loop.add(press(Anchor::Delay, 1, 100 * kMs, 10 * kMs));
  loop.run(2, 0);
  fw.run_for(150 * kMs);  // 100 ms after the first press
  ASSERT_EQ(fw.var8("pressed"), 1u);
  fw.board().press(fw.now(), 10 * kMs);
  fw.run_for(20 * kMs);
  EXPECT_EQ(fw.var8("pressed"), 1u);
  EXPECT_EQ(fw.messages().size(), 1u) << "no report before the poll";
}

// The edge of the row PressBetweenArmingAndNvicEnable, step by step: pending in EXTI while the
// NVIC line is still disabled, served as soon as MX_GPIO_Init enables it.
TEST_F(BoardTest, EdgeBeforeTheNvicEnableIsHeldPendingAndServedOnEnable) {
  Firmware fw;
  fw.run_to("HAL_NVIC_EnableIRQ", 500 * kMs);
  const std::uint32_t line40 = 1u << (c::kExti15_10Irq - 32);
  ASSERT_EQ(fw.read32(c::NVIC_ISER0 + 4) & line40, 0u) << "the key's NVIC line is not enabled yet";
  ASSERT_EQ(fw.read32(c::EXTI_IMR) & c::kLine13, c::kLine13) << "its EXTI line is armed";
  fw.board().set_key(fw.now(), true);
  fw.board().run_until(fw.now());  // the edge happens, no instruction runs
  EXPECT_EQ(fw.read32(c::EXTI_PR) & c::kLine13, c::kLine13) << "held pending";
  EXPECT_EQ(fw.var8("pressed"), 0u);
  fw.run_to("MX_USART3_UART_Init", 10 * kMs);
  EXPECT_EQ(fw.read32(c::NVIC_ISER0 + 4) & line40, line40);
  EXPECT_EQ(fw.read32(c::EXTI_PR) & c::kLine13, 0u) << "served";
  EXPECT_EQ(fw.var8("pressed"), 1u);
}

// A rising edge only (the line armed for rising edges): a clean release raises nothing.
TEST_F(BoardTest, CleanReleaseRaisesNoInterrupt) {
  Firmware fw;
  LoopRun loop(fw);
  loop.add(level(Anchor::Delay, 1, 100 * kMs, true));
  loop.add(level(Anchor::Delay, 2, 100 * kMs, false));
  loop.run(5);
  EXPECT_EQ(loop.hook_calls(), 1u) << "the rising edge only";
  EXPECT_EQ(fw.messages().size(), 2u) << "banner and one report";
}

}  // namespace
}  // namespace board_test
