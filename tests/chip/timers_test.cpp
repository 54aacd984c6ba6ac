// The timers as a program of our own sees them on the board (RM0385 timer sections, RCC timer
// clock): update interrupts, a polled one-pulse delay at derived APB1 clocks, down-counting,
// centre-aligned counting with the repetition counter, and a shared NVIC line. The times are
// those of the LED pins the programs toggle; the handlers' own latency is a few core cycles at
// 16 MHz and the same at every update, so the intervals between updates are exact to a cycle.
#include <gtest/gtest.h>

#include <vector>

#include "chip_program.h"

namespace chip_test {
namespace {

// The times of PBn's level changes.
std::vector<Time> changes(ChipProgram& p, unsigned pin) {
  std::vector<Time> out;
  for (const sim::PinChange& c : p.board().pin_changes('B', pin)) out.push_back(c.time);
  return out;
}

// Every interval between consecutive times is `period` within `tolerance`.
void expect_period(const std::vector<Time>& times, Time period, Time tolerance, const char* what) {
  for (std::size_t i = 1; i < times.size(); ++i) {
    const Time gap = times[i] - times[i - 1];
    EXPECT_GE(gap + tolerance, period) << what << ", interval " << i;
    EXPECT_LE(gap, period + tolerance) << what << ", interval " << i;
  }
}

constexpr Time kCycle = 62'500;  // one cycle of the 16 MHz core, ps

// A program that toggles PB14 as it sets CEN and PB0 at each update: `count` updates, `period`
// apart to two core cycles, the first `first` after CEN (and the handler's few cycles).
void expect_updates(ChipProgram& p, std::size_t count, Time period, Time first) {
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  const std::vector<Time> pb0 = changes(p, 0), cen = changes(p, 14);
  ASSERT_EQ(pb0.size(), count);
  ASSERT_EQ(cen.size(), 1u);
  expect_period(pb0, period, 2 * kCycle, "PB0");
  EXPECT_GE(pb0[0] - cen[0], first);
  EXPECT_LE(pb0[0] - cen[0], first + 5 * kUs);
}

TEST(Timers, Tim2UpdateInterruptEveryPscTimesArrCounts) {
  // (PSC + 1)(ARR + 1) / 16 MHz = 16 x 500 / 16 MHz = 500 us; the first one 500 us after CEN,
  // since UG loaded PSC before.
  ChipProgram p("tim2_update_irq");
  expect_updates(p, 6, 500 * kUs, 500 * kUs);
  // The handler reads CNT within a microsecond of the overflow: still 0; CR1 = URS | CEN.
  std::vector<std::uint32_t> expected;
  for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {0, 0x5});
  EXPECT_EQ(p.results(), expected);
}

TEST(Timers, Tim6OnePulseDelayAtTheTimerClockOfEachApb1Setting) {
  // 2000 counts at 16 MHz / 8 (PSC 7) or 8 MHz / 8: the timer clock 2 x PCLK1 with APB1 /4, HCLK
  // with TIMPRE and APB1 /4, 4 x PCLK1 with TIMPRE and APB1 /8, PCLK1 with APB1 /1. Between two
  // delays the program spends a few microseconds.
  ChipProgram p("tim6_one_pulse");
  ASSERT_TRUE(p.run_to_done(20 * kMs));
  const std::vector<Time> pb0 = changes(p, 0);
  ASSERT_EQ(pb0.size(), 5u);
  const Time expected[] = {2000 * kUs, 1000 * kUs, 2000 * kUs, 1000 * kUs};
  for (std::size_t i = 0; i < 4; ++i) {
    const Time gap = pb0[i + 1] - pb0[i];
    EXPECT_GE(gap, expected[i]) << "delay " << i;
    EXPECT_LE(gap, expected[i] + 10 * kUs) << "delay " << i;
  }
  // After each delay: CR1 = OPM alone (the update event cleared CEN), CNT back at 0.
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{8, 0, 8, 0, 8, 0, 8, 0}));
}

TEST(Timers, Tim3CountsDownAndReloadsArrAtEachUnderflow) {
  // From 999 down to 0 is 999 counts; the underflow is the 1000th.
  ChipProgram p("tim3_down");
  expect_updates(p, 4, 1000 * kUs, 1000 * kUs);
  // CNT after UG (ARR), then at each handler CNT just reloaded with ARR and CR1 = DIR | CEN.
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{999, 999, 0x11, 999, 0x11, 999, 0x11, 999, 0x11}));
}

TEST(Timers, Tim1CentreAlignedWithRepetitionUpdatesAtEveryUnderflow) {
  // 2 x ARR counts = 1000 us between two underflows; RCR 1 makes only those update events.
  ChipProgram p("tim1_centre_repetition");
  expect_updates(p, 4, 1000 * kUs, 1000 * kUs);
  // At each handler: CNT 0 counting up (CR1 = CMS 01 | URS | CEN, DIR clear).
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{0, 0x25, 0, 0x25, 0, 0x25, 0, 0x25}));
}

TEST(Timers, Tim1UpdateAndTim10ShareTheirLineAndNeitherIsLost) {
  // 4 ms: 4 updates of TIM1, 16 of TIM10. Every fourth TIM10 update comes while the handler serves
  // TIM1; it is served by the next entry, a microsecond later.
  ChipProgram p("tim1_tim10_shared_line");
  ASSERT_TRUE(p.run_to_done(10 * kMs));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{4, 16}));
  const std::vector<Time> pb0 = changes(p, 0), pb7 = changes(p, 7);
  ASSERT_EQ(pb0.size(), 4u);
  ASSERT_EQ(pb7.size(), 16u);
  expect_period(pb0, 1000 * kUs, 2 * kCycle, "TIM1");
  expect_period(pb7, 250 * kUs, 2 * kUs, "TIM10");
}

}  // namespace
}  // namespace chip_test
