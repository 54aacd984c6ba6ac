// The RTC and the backup domain as programs of our own see them on the board (RM0385 section 29,
// RTC; RCC BDCR, PWR CR1 DBP): the calendar on the board's LSE crystal, an alarm every minute
// and the wake-up timer on their EXTI lines and NVIC vectors, with the core asleep between, and
// what a system reset and a backup domain reset leave of the domain. The times are those of PB0,
// which the programs toggle; RTCCLK is exact on the board (the LSE 32.768 kHz, the LSI at its
// typical 32 kHz).
#include <gtest/gtest.h>

#include <vector>

#include "board/description.h"
#include "chip_program.h"
#include "periph/rcc.h"

namespace chip_test {
namespace {

std::vector<Time> marks(ChipProgram& p) {
  std::vector<Time> out;
  for (const sim::PinChange& c : p.board().pin_changes('B', 0)) out.push_back(c.time);
  return out;
}

void expect_near(Time t, Time expected, Time tolerance, const char* what) {
  EXPECT_GE(t + tolerance, expected) << what;
  EXPECT_LE(t, expected + tolerance) << what;
}

TEST(Rtc, CalendarOnTheLseCrystalRollsIntoALeapDay) {
  ChipProgram p("rtc_calendar");
  ASSERT_TRUE(p.run_to_done(10 * kS));
  // BDCR (LSEON, LSERDY, RTCSEL 01, RTCEN), PRER, then 23:59:58, 23:59:59 and 00:00:00 of 2024-02-28/29
  // (Wednesday 3, Thursday 4).
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{0x00008103, 0x007F00FF, 0x00235958, 0x00246228, 0x00235959,
                                                     0x00246228, 0x00000000, 0x00248229}));
  const std::vector<Time> t = marks(p);
  ASSERT_EQ(t.size(), 3u);
  expect_near(t[0], 2 * kS, 100 * kUs, "the LSE's start-up, 2 s (datasheet)");
  expect_near(t[2] - t[1], 1 * kS, 100 * kUs, "one second of the calendar");
}

// The board's LSE is its description's [clocks] lse: a 32.768 kHz crystal, another frequency
// (a 65.536 kHz one: the same prescalers 127 / 255 count a second in half the time), or none
// fitted (lse = 0), where LSEON never gives LSERDY and the program waits for it for ever, as on a
// board without the crystal (RCC BDCR: "LSERDY ... set by hardware to indicate that the LSE
// oscillator is stable"; the datasheet's tSU(LSE), 2 s, for the crystal that is fitted).
struct LseCase {
  std::uint64_t lse_hz;
  Time second;  // 0: the LSE never becomes ready
};

class RtcLse : public ::testing::TestWithParam<LseCase> {};

TEST_P(RtcLse, TheBoardsCrystalIsTheOneItsDescriptionFits) {
  sim::BoardDescription d = sim::default_board();
  d.lse_hz = GetParam().lse_hz;
  ChipProgram p("rtc_calendar", d);
  const bool finished = p.run_to_done(10 * kS);
  const std::uint32_t bdcr = p.board().chip().rcc().read(sim::periph::rcc::kBdcr);
  const std::vector<Time> t = marks(p);
  if (GetParam().second == 0) {
    EXPECT_FALSE(finished);
    EXPECT_EQ(bdcr, sim::periph::rcc::kBdcrLseon.mask()) << "LSEON, and no LSERDY after 10 s";
    EXPECT_TRUE(t.empty());
    return;
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(bdcr & sim::periph::rcc::kBdcrLserdy.mask(), sim::periph::rcc::kBdcrLserdy.mask());
  ASSERT_EQ(t.size(), 3u);
  expect_near(t[0], 2 * kS, 100 * kUs, "the LSE's start-up, 2 s (datasheet)");
  expect_near(t[2] - t[1], GetParam().second, 100 * kUs, "one second of the calendar");
}

INSTANTIATE_TEST_SUITE_P(, RtcLse,
                         ::testing::Values(LseCase{32'768, 1 * kS}, LseCase{65'536, 500 * kMs}, LseCase{0, 0}),
                         [](const auto& info) { return "lse_" + std::to_string(info.param.lse_hz); });

TEST(Rtc, AnAlarmEveryMinuteWakesTheSleepingCore) {
  ChipProgram p("rtc_alarm_every_minute");
  ASSERT_TRUE(p.run_to_done(200 * kS));
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{0x00100002, 0x00100102, 0x00100202}));
  const std::vector<Time> t = marks(p);
  ASSERT_EQ(t.size(), 4u);
  // From the alarm's enable (about 10:00:00 plus the time to wait for RSF), 2 s, then a minute.
  expect_near(t[1] - t[0], 2 * kS, 1 * kMs, "10:00:02");
  expect_near(t[2] - t[1], 60 * kS, 1 * kMs, "10:01:02");
  expect_near(t[3] - t[2], 60 * kS, 1 * kMs, "10:02:02");
}

TEST(Rtc, WakeupTimerEveryHalfSecond) {
  ChipProgram p("rtc_wakeup");
  ASSERT_TRUE(p.run_to_done(5 * kS));
  // WUTWF set at first, cleared by WUTE, set again once WUTE is cleared; four wake-ups.
  EXPECT_EQ(p.results(), (std::vector<std::uint32_t>{4, 0, 4, 4}));
  const std::vector<Time> t = marks(p);
  ASSERT_EQ(t.size(), 5u);
  // (WUT + 1) x 16 / 32 kHz = 0.5 s, the first one 0.5 s after WUTE.
  for (std::size_t i = 1; i < t.size(); ++i) expect_near(t[i] - t[i - 1], 500 * kMs, 50 * kUs, "a wake-up");
}

TEST(Rtc, TheBackupDomainOutlivesASystemResetAndBdrstClearsItsRegistersOnly) {
  ChipProgram p("backup_domain_reset");
  ASSERT_TRUE(p.run_to_done(1 * kS));
  // PWR CR1 at its reset value (DBP 0); BKP0R, BKP31R and the SRAM word kept by the system reset;
  // BKP1R written without DBP: 0; after BDRST the backup registers 0, the SRAM word kept.
  EXPECT_EQ(p.results(),
            (std::vector<std::uint32_t>{0x0000C000, 0xB007B007, 0x31313131, 0x5A5A1234, 0, 0, 0, 0x5A5A1234}));
}

}  // namespace
}  // namespace chip_test
