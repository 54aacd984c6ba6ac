// Ticks and time: the loop's 500 ms delay lasts more than 499 ms and at most 500 ms and counts
// exactly 500 ticks; uwTick wraps from 0xFFFFFFFF to 0; a delay and a send time-out that span
// the wrap last as long as any other, since every difference of ticks is taken unsigned.
#include <gtest/gtest.h>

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

// A send time-out spanning the wrap: StuckTransmitter/*AcrossTheWrap (serial failures).

}  // namespace
}  // namespace board_test
