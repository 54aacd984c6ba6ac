// The low-power modes as a program of our own enters them on the board (RM0385 4.3 "Low-power
// modes", 4.4 PWR registers; ARMv7-M B1.5.18 for WFI, WFE and the event register): Sleep with
// the RCC's Sleep-mode enables, Stop woken by an EXTI line as an interrupt (the RTC's wake-up
// timer) and as an event (the user key), with the clocks back on the HSI after the datasheet's
// wake-up time, and Standby ended by the wake-up pin WKUP4 and by the RTC, each a reset that
// finds SBF and the wake-up flags set and the RAM lost.
#include <gtest/gtest.h>

#include <vector>

#include "chip_program.h"

namespace chip_test {
namespace {

// The first change of PB0 (the program's mark) at or after `from`.
Time first_mark_after(ChipProgram& p, Time from) {
  for (const sim::PinChange& c : p.board().pin_changes('B', 0))
    if (c.time >= from) return c.time;
  ADD_FAILURE() << "no mark after " << from;
  return 0;
}

TEST(LowPower, SleepStopAndStandbyAsTheProgramEntersThemAndAsTheChipIsWoken) {
  ChipProgram p("low_power_modes");
  constexpr Time kStopKey = 1 * kS, kStandbyKey = 2 * kS;
  p.board().press(kStopKey);
  p.board().press(kStandbyKey);
  ASSERT_TRUE(p.run_to_done(5 * kS));
  const std::vector<std::uint32_t> r = p.results();
  ASSERT_EQ(r.size(), 15u);
  // Sleep, 1 ms of SysTick: TIM2 at 1 MHz counts on with TIM2LPEN set (RM0385
  // RCC_APB1LPENR: "clock enabled during Sleep mode"), stands with it cleared.
  EXPECT_GE(r[0], 995u);
  EXPECT_LE(r[0], 1005u);
  EXPECT_LE(r[1], 5u);  // the instructions around the sleep and SysTick's handler: a few microseconds
  // Stop (RM0385 4.3, "Stop mode"): entered from the HSE (SWS 01); "all clocks in the 1.2 V domain are
  // stopped" (TIM2 stood for the 0.5 s); on the way out "the HSI RC oscillator is selected as
  // system clock" (SWS 00) and the HSE is off.
  EXPECT_EQ(r[2], 0x4u);
  EXPECT_LE(r[3], 5u);
  EXPECT_EQ(r[4], 0u);
  EXPECT_EQ(r[5], 0u);
  // Stop by WFE, woken by EXTI line 13's event: on the HSI again.
  EXPECT_EQ(r[6], 0u);
  // Standby by the key on WKUP4 (RM0385 4.3, "Standby mode"): SBF, WUPF4, the RAM lost; SBF cleared by CSBF,
  // WUPF4 by CWUPF4.
  EXPECT_EQ(r[7], 0x2u);
  EXPECT_EQ(r[8], 0x8u);
  EXPECT_EQ(r[9], 1u);
  EXPECT_EQ(r[10], 0u);
  EXPECT_EQ(r[11], 0u);
  // Standby by the RTC's wake-up timer with EIWUP: WUIF (the internal wake-up line, which WUTF
  // holds high until it is cleared), SBF, EIWUP kept; the RAM lost.
  EXPECT_EQ(r[12], 0x103u);
  EXPECT_EQ(r[13], 0u);
  EXPECT_EQ(r[14], 1u);
  // The wake-up times (datasheet DS10916, "Low-power mode wakeup timings", typical): from Stop
  // with the low-power regulator and the flash in Stop mode, 22 us to the first instruction
  // (the mark follows the WFE within a few instructions at 16 MHz); from Standby, 308 us to the
  // reset (the mark follows the start-up).
  const Time from_stop = first_mark_after(p, kStopKey) - kStopKey;
  EXPECT_GE(from_stop, 22 * kUs);
  EXPECT_LE(from_stop, 25 * kUs);
  const Time from_standby = first_mark_after(p, kStandbyKey) - kStandbyKey;
  EXPECT_GE(from_standby, 308 * kUs);
  EXPECT_LE(from_standby, 1 * kMs);
}

// Stop between RTC alarms every minute (RM0385 4.3, "Stop mode": woken by EXTI line 17, the
// RTC's alarm; the RTC runs on the LSI, which Stop leaves on): each alarm 60 s after the last,
// the chip back in Stop after each, and the core idle between them: a few hundred instructions
// an alarm (the handler, its entry and return), where a core that ran on would execute 16
// million a second.
TEST(LowPower, StopBetweenRtcAlarmsEveryMinute) {
  ChipProgram p("stop_alarm_every_minute");
  p.board().run_until(190 * kS);
  const std::vector<sim::PinChange> marks = p.board().pin_changes('B', 0);
  ASSERT_EQ(marks.size(), 4u);  // 10:00:02, 10:01:02, 10:02:02, 10:03:02
  for (std::size_t i = 1; i < marks.size(); ++i) {
    EXPECT_GE(marks[i].time - marks[i - 1].time, 60 * kS - 1 * kMs);
    EXPECT_LE(marks[i].time - marks[i - 1].time, 60 * kS + 1 * kMs);
  }
  EXPECT_EQ(p.board().chip().pwr().mode(), sim::periph::Pwr::Mode::Stop);
  EXPECT_LT(p.machine().instructions(), 20'000u);
}

}  // namespace
}  // namespace chip_test
