// Ticks and time: the loop's 500 ms delay lasts more than 499 ms and at most 500 ms and counts
// exactly 500 ticks; uwTick wraps from 0xFFFFFFFF to 0; a delay and a send time-out that span
// the wrap last as long as any other, since every difference of ticks is taken unsigned; the
// first tick after each SysTick configuration comes one period after the count restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "board_fixture.h"
#include "loop_run.h"

namespace board_test {
namespace {

namespace d = design;

TEST_F(BoardTest, EachDelayLastsMoreThan499AndAtMost500MsAndCounts500Ticks) {
  Firmware fw;
  LoopRun loop(fw);
  std::vector<std::uint32_t> ticks;
  for (unsigned n = 0; n < 6; ++n)
    loop.watch().on_entry("HAL_Delay", n,
                          [&ticks](Firmware& f, unsigned, Time) { ticks.push_back(f.var32("uwTick")); });
  loop.run(6);
  ASSERT_EQ(ticks.size(), 6u);
  for (unsigned n = 0; n + 1 < 6; ++n) {
    SCOPED_TRACE("pass " + std::to_string(n + 1));
    EXPECT_TRUE(in_range(loop.delay_start(n + 1) - loop.delay_start(n), d::kLoopDelay - 1 * kMs,
                         d::kLoopDelay + d::kSlack));
    EXPECT_EQ(ticks[n + 1] - ticks[n], 500u);
  }
}

TEST_F(BoardTest, TickWrapsFrom0xFFFFFFFFToZero) {
  Firmware fw;
  fw.run_to("HAL_Delay", 500 * kMs);
  fw.write32(fw.sym("uwTick"), 0xFFFFFFFFu);
  fw.run_for(1 * kMs);  // exactly one tick falls in any 1 ms
  EXPECT_EQ(fw.var32("uwTick"), 0u);
}

// A delay whose start is 100 ticks before the wrap.
TEST_F(BoardTest, DelaySpanningTheWrapLastsAsLongAsAnyOther) {
  Firmware fw;
  LoopRun loop(fw);
  constexpr std::uint32_t kStart = 0xFFFFFFFFu - 99;
  loop.watch().on_entry("HAL_Delay", 1, [](Firmware& f, unsigned, Time) { f.write32(f.sym("uwTick"), kStart); });
  std::uint32_t after = 0;
  loop.watch().on_entry("HAL_Delay", 2, [&after](Firmware& f, unsigned, Time) { after = f.var32("uwTick"); });
  loop.run(4);
  EXPECT_TRUE(in_range(loop.delay_start(2) - loop.delay_start(1), d::kLoopDelay - 1 * kMs, d::kLoopDelay + d::kSlack));
  EXPECT_EQ(after, kStart + 500u) << "wrapped: 400";
  EXPECT_EQ(after, 400u);
  EXPECT_TRUE(in_range(loop.delay_start(3) - loop.delay_start(2), d::kLoopDelay - 1 * kMs, d::kLoopDelay + d::kSlack));
}

// HAL_SYSTICK_Config writes LOAD, clears VAL, then enables the counter: the count restarts, so
// the first tick comes one whole period (LOAD + 1 core cycles) after the restart, at the clock of
// that moment, however far the counter had gone (ARMv7-M B3.3: a write to SYST_CVR clears it and
// the counter reloads on its next clock; enabled from stopped, it loads RELOAD on the clock after
// ENABLE is set; the count from 1 to 0 is the tick). The restart is the CTRL write when SysTick
// was stopped, the VAL write while it ran. The firmware configures it three times: on the HSI
// at reset, at 216 MHz in the clock set-up, and from main half a microsecond later (whose
// restart supersedes the one before, before it ticks). The handler is entered within the core's
// exception-entry latency (12 cycles) of the wrap.
TEST_F(BoardTest, FirstTickAfterEachSysTickConfigComesOnePeriodAfterTheCountRestarts) {
  Firmware fw;
  struct Restart {
    Time at;
    std::uint32_t load;
    std::uint64_t hclk;
  };
  std::vector<Restart> restarts;
  std::uint32_t load = 0;
  bool running = false;
  std::optional<Time> cleared;  // the VAL write since the last CTRL write
  fw.machine().on_access = [&](const sim::BusAccess& a) {
    if (!a.write) return;
    if (a.address == 0xE000E014) load = a.value;
    if (a.address == 0xE000E018) cleared = a.time;
    if (a.address != 0xE000E010) return;
    if (cleared && (a.value & 1))
      restarts.push_back({running ? *cleared : a.time, load, fw.board().chip().rcc().hclk_hz()});
    running = a.value & 1;
    cleared.reset();
  };
  Watch w(fw);
  w.watch("SysTick_Handler");
  w.run_until_entries("HAL_Delay", 1, 500 * kMs);
  fw.machine().on_access = nullptr;
  w.run_until(fw.now() + 5 * kMs);
  ASSERT_EQ(restarts.size(), 3u);
  EXPECT_EQ(restarts[0].hclk, d::kHsiHz);
  EXPECT_EQ(restarts[1].hclk, d::kSysclk216);
  EXPECT_EQ(restarts[2].hclk, d::kSysclk216);
  const auto& ticks = w.entries("SysTick_Handler");
  for (std::size_t i = 0; i < restarts.size(); ++i) {
    const Restart& r = restarts[i];
    SCOPED_TRACE("restart at " + std::to_string(r.at) + " ps, " + std::to_string(r.hclk) + " Hz");
    EXPECT_EQ(r.load + 1, r.hclk / 1000) << "a 1 ms tick";
    const auto first = std::find_if(ticks.begin(), ticks.end(), [&](Time t) { return t > r.at; });
    ASSERT_NE(first, ticks.end());
    if (i + 1 < restarts.size() && restarts[i + 1].at < *first) continue;  // superseded before it ticked
    const Time period = sim::cycles_to_time(r.load + 1, r.hclk);
    EXPECT_GE(*first - r.at, period);
    EXPECT_LE(*first - r.at, period + sim::cycles_to_time(12, r.hclk));
  }
}

// A send time-out spanning the wrap: StuckTransmitter/*AcrossTheWrap (serial failures).

}  // namespace
}  // namespace board_test
