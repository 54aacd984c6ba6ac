// The RTC against RM0385 section 29: write protection, initialization mode, the prescalers and
// the BCD calendar, the shadow registers, alarms, the wake-up timer, shift and daylight saving,
// the backup registers, and the resets of the backup domain.
#include "periph/rtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::rtc;
using periph_test::write32;

constexpr std::uint64_t kLse = 32768;
constexpr std::uint64_t kLsi = 32000;

// When cycle `c` of a clock of `hz` started at `origin` ends (the first picosecond it has passed).
Time cycle_end(Time origin, std::uint64_t c, std::uint64_t hz) { return origin + (c * kS + hz - 1) / hz; }

class RtcTest : public ::testing::Test {
 protected:
  RtcTest() {
    connect(clock, rtc.clock_input());
    connect(dbp, rtc.backup_access_input());
    dbp.raise();
  }
  void run_for(Time t) { sched.run_until(sched.now() + t); }
  void run_to(Time t) { sched.run_until(t); }
  void unlock() {
    write32(rtc, kWpr, 0xCA);
    write32(rtc, kWpr, 0x53);
  }
  std::uint32_t isr() { return rtc.read(kIsr); }
  // Clears ISR flags as firmware does: 0 written to them, 1 to the other flags, INIT left 0 (a 1
  // there would enter initialization mode).
  void clear(std::uint32_t flags) { write32(rtc, kIsr, ~(flags | kIsrInit.mask())); }
  // Starts RTCCLK at `hz`, sets the calendar in initialization mode and leaves it; returns the
  // time of leaving (the counters restart 4 cycles later).
  Time set_calendar(std::uint32_t tr, std::uint32_t dr, std::uint32_t prer = 0x007F00FF, std::uint64_t hz = kLse,
                    std::uint32_t cr = 0) {
    if (clock.hz() != hz) clock.set(hz);
    unlock();
    write32(rtc, kIsr, kIsrInit);
    run_for(100 * kUs);
    EXPECT_TRUE(isr() & kIsrInitf);
    write32(rtc, kCr, cr);
    write32(rtc, kPrer, prer);
    write32(rtc, kTr, tr);
    write32(rtc, kDr, dr);
    write32(rtc, kIsr, 0);
    return sched.now();
  }
  // The calendar read through the shadow registers once they have been copied afresh.
  std::pair<std::uint32_t, std::uint32_t> read_synced() {
    clear(kIsrRsf);
    run_for(100 * kUs);
    EXPECT_TRUE(isr() & kIsrRsf);
    const std::uint32_t tr = rtc.read(kTr);
    return {tr, rtc.read(kDr)};
  }

  Scheduler sched;
  Clock clock{"LSE"};
  Line dbp{"DBP"};
  Rtc rtc{sched};
};

TEST_F(RtcTest, ResetValues) {
  // RM0385 29.6: the registers after a backup domain reset.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {kTr, 0},       {kDr, 0x00002101}, {kCr, 0},    {kIsr, 0x00000007}, {kPrer, 0x007F00FF}, {kWutr, 0xFFFF},
      {kAlrmar, 0},   {kAlrmbr, 0},      {kSsr, 0},   {kCalr, 0},         {kTampcr, 0},        {kAlrmassr, 0},
      {kAlrmbssr, 0}, {kOr, 0},          {kBkp0r, 0}, {kBkp0r + 124, 0}};
  for (const auto& [offset, value] : cases) EXPECT_EQ(rtc.read(offset), value) << rtc.register_name(offset);
  EXPECT_TRUE(rtc.write_protected());
}

TEST_F(RtcTest, WritesNeedTheBackupDomainAccess) {
  // RM0385 29.3.8: "the RTC registers are protected against parasitic write access by clearing
  // the DBP bit in the PWR_CR1 register".
  dbp.lower();
  write32(rtc, kBkp0r, 0x12345678);
  EXPECT_EQ(rtc.read(kBkp0r), 0u);
  dbp.raise();
  write32(rtc, kBkp0r, 0x12345678);
  write32(rtc, kBkp0r + 4 * 31, 0xCAFEF00D);
  EXPECT_EQ(rtc.read(kBkp0r), 0x12345678u);
  EXPECT_EQ(rtc.read(kBkp0r + 4 * 31), 0xCAFEF00Du);
}

TEST_F(RtcTest, TheKeysUnlockEveryRegisterAndAWrongKeyLocksAgain) {
  // RM0385 29.3.8: 0xCA then 0x53 into WPR; "writing a wrong key reactivates the write
  // protection". The backup registers, TAMPCR, OR and ISR's flags need no key.
  write32(rtc, kCr, kCrBkp);
  EXPECT_EQ(rtc.read(kCr), 0u) << "locked";
  write32(rtc, kBkp0r + 8, 7);
  EXPECT_EQ(rtc.read(kBkp0r + 8), 7u) << "no key for the backup registers";
  unlock();
  EXPECT_FALSE(rtc.write_protected());
  write32(rtc, kCr, kCrBkp);
  EXPECT_EQ(rtc.read(kCr), kCrBkp);
  write32(rtc, kWpr, 0xFF);
  EXPECT_TRUE(rtc.write_protected());
  write32(rtc, kCr, 0);
  EXPECT_EQ(rtc.read(kCr), kCrBkp) << "locked again";
  // The two keys must follow one another.
  write32(rtc, kWpr, 0xCA);
  write32(rtc, kWpr, 0x00);
  write32(rtc, kWpr, 0x53);
  EXPECT_TRUE(rtc.write_protected());
  write32(rtc, kWpr, 0x53);
  write32(rtc, kWpr, 0xCA);
  write32(rtc, kWpr, 0x53);
  EXPECT_FALSE(rtc.write_protected());
}

TEST_F(RtcTest, InitfComesTwoRtcclkCyclesAfterInit) {
  // RM0385 29.3.5: "It takes around 2 RTCCLK clock cycles (due to clock synchronization)"; TR,
  // DR and PRER take writes only then.
  clock.set(kLse);
  unlock();
  write32(rtc, kIsr, kIsrInit);
  write32(rtc, kTr, 0x00123456);
  EXPECT_EQ(rtc.read(kTr), 0u) << "not yet in initialization mode";
  EXPECT_FALSE(isr() & kIsrInitf);
  run_to(cycle_end(0, 1, kLse));
  EXPECT_FALSE(isr() & kIsrInitf);
  run_to(cycle_end(0, 2, kLse));
  EXPECT_TRUE(isr() & kIsrInitf);
  write32(rtc, kTr, 0x00123456);
  EXPECT_EQ(rtc.read(kTr), 0x00123456u);
  // Leaving it: INITF falls with INIT, and TR no longer takes writes.
  write32(rtc, kIsr, 0);
  EXPECT_FALSE(isr() & (kIsrInit | kIsrInitf));
  write32(rtc, kTr, 0);
  EXPECT_EQ(rtc.calendar().seconds, 12u * 3600 + 34 * 60 + 56);
}

TEST_F(RtcTest, NoClockNoInitf) {
  // The synchronisation needs RTCCLK: without a clock INITF never comes.
  unlock();
  write32(rtc, kIsr, kIsrInit);
  run_for(1 * kS);
  EXPECT_FALSE(isr() & kIsrInitf);
}

struct PrescalerCase {
  const char* name;
  std::uint64_t hz;
  std::uint32_t prediv_a, prediv_s;
};

class RtcPrescalers : public RtcTest, public ::testing::WithParamInterface<PrescalerCase> {};

TEST_P(RtcPrescalers, ASecondIsPredivAPlusOneTimesPredivSPlusOneCycles) {
  // RM0385 29.3.1: ck_spre = RTCCLK / ((PREDIV_A + 1) x (PREDIV_S + 1)); SS counts ck_apre
  // periods down from PREDIV_S. Counting restarts 4 cycles after INIT is cleared.
  const PrescalerCase& c = GetParam();
  const Time exit = set_calendar(0x00000000, 0x00242101, (c.prediv_a << 16) | c.prediv_s, c.hz);
  const std::uint64_t c0 = static_cast<std::uint64_t>(static_cast<Wide>(exit) * c.hz / kS) + 4;
  const std::uint64_t apre = c.prediv_a + 1, second = apre * (c.prediv_s + 1);
  // SS before and after the first ck_apre period.
  run_to(cycle_end(0, c0 + apre, c.hz) - 1);
  EXPECT_EQ(rtc.subseconds(), c.prediv_s);
  run_to(cycle_end(0, c0 + apre, c.hz));
  EXPECT_EQ(rtc.subseconds(), c.prediv_s - 1);
  // The seconds, one after the other, to the cycle.
  for (std::uint64_t k = 1; k <= 3; ++k) {
    run_to(cycle_end(0, c0 + k * second, c.hz) - 1);
    EXPECT_EQ(rtc.calendar().seconds, k - 1) << "just before second " << k;
    EXPECT_EQ(rtc.subseconds(), 0u);
    run_to(cycle_end(0, c0 + k * second, c.hz));
    EXPECT_EQ(rtc.calendar().seconds, k) << "at second " << k;
    EXPECT_EQ(rtc.subseconds(), c.prediv_s);
  }
}

INSTANTIATE_TEST_SUITE_P(, RtcPrescalers,
                         ::testing::Values(PrescalerCase{"Lse128x256", kLse, 127, 255},
                                           PrescalerCase{"Lsi128x250", kLsi, 127, 249},
                                           PrescalerCase{"Lse1x32768", kLse, 0, 32767},
                                           PrescalerCase{"Hse1MHz125x8000", 1'000'000, 124, 7999}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CalendarCase {
  const char* name;
  std::uint32_t tr, dr;  // set
  unsigned seconds;      // run
  std::uint32_t tr_after, dr_after;
  bool am_pm = false;
};

class RtcCalendarRollover : public RtcTest, public ::testing::WithParamInterface<CalendarCase> {};

TEST_P(RtcCalendarRollover, TimeAndDateCarryAsTheCalendarDoes) {
  // RM0385 29.3.1 and the TR/DR descriptions: BCD time and date, the weekday 1 (Monday) .. 7,
  // months of 28 to 31 days with leap years (every fourth, 2000 included), 24-hour or AM/PM.
  const CalendarCase& c = GetParam();
  const Time exit = set_calendar(c.tr, c.dr, 0x007F00FF, kLse, c.am_pm ? kCrFmt.mask() : 0);
  run_to(exit + c.seconds * kS + 500 * kMs);
  const auto [tr, dr] = read_synced();
  EXPECT_EQ(tr, c.tr_after) << std::hex << tr;
  EXPECT_EQ(dr, c.dr_after) << std::hex << dr;
}

INSTANTIATE_TEST_SUITE_P(
    , RtcCalendarRollover,
    ::testing::Values(
        // 2024-05-16 (Thursday, 4) 12:34:56 + 3 s
        CalendarCase{"Seconds", 0x00123456, 0x00248516, 3, 0x00123459, 0x00248516},
        CalendarCase{"Minutes", 0x00125959, 0x00248516, 1, 0x00130000, 0x00248516},
        // 23:59:59 Sunday (7) 2024-06-30 -> 00:00:00 Monday (1) 2024-07-01
        CalendarCase{"DayMonthWeekday", 0x00235959, 0x0024E630, 1, 0x00000000, 0x00242701},
        CalendarCase{"LeapFebruary", 0x00235959, 0x00246228, 1, 0x00000000, 0x00248229},
        CalendarCase{"LeapDayToMarch", 0x00235959, 0x0024A229, 1, 0x00000000, 0x0024C301},
        CalendarCase{"PlainFebruary", 0x00235959, 0x00232228, 1, 0x00000000, 0x00234301},
        CalendarCase{"Year2000IsLeap", 0x00235959, 0x00002228, 1, 0x00000000, 0x00004229},
        CalendarCase{"ThirtyDays", 0x00235959, 0x00242930, 1, 0x00000000, 0x00245001},
        CalendarCase{"NewYear", 0x00235959, 0x00245231, 1, 0x00000000, 0x00256101},
        CalendarCase{"Year99To00", 0x00235959, 0x00995231, 1, 0x00000000, 0x00006101},
        // AM/PM: 11:59:59 AM -> 12:00:00 PM, 12:59:59 PM -> 01:00:00 PM, 11:59:59 PM -> 12:00:00 AM
        CalendarCase{"Noon", 0x00115959, 0x00248516, 1, 0x00520000, 0x00248516, true},
        CalendarCase{"OnePm", 0x00525959, 0x00248516, 1, 0x00410000, 0x00248516, true},
        CalendarCase{"Midnight", 0x00515959, 0x00248516, 1, 0x00120000, 0x0024A517, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtcTest, ShadowRegistersFollowTheCountersAndRsfSaysACopyCame) {
  // RM0385 29.3.6: the shadow registers are copied every two RTCCLK periods, each copy sets RSF;
  // software clears RSF and waits for it before reading after a change.
  const Time exit = set_calendar(0x00100000, 0x00242101);
  EXPECT_FALSE(isr() & kIsrRsf) << "cleared in initialization mode";
  run_for(100 * kUs);
  EXPECT_TRUE(isr() & kIsrRsf);
  EXPECT_EQ(rtc.read(kTr), 0x00100000u);
  rtc.read(kDr);
  // Cleared, RSF rises at the next copy: within two RTCCLK cycles.
  run_to(exit + 1500 * kMs);
  clear(kIsrRsf);
  EXPECT_FALSE(isr() & kIsrRsf);
  run_for(2 * kS / kLse + 1);
  EXPECT_TRUE(isr() & kIsrRsf);
  EXPECT_EQ(rtc.read(kTr), 0x00100001u);
  EXPECT_EQ(rtc.read(kDr), 0x00242101u);
}

TEST_F(RtcTest, ReadingTrLocksTheShadowRegistersUntilDrIsRead) {
  // RM0385 29.3.6: "When the APB interface reads RTC_SSR or RTC_TR, it locks the values in the
  // higher-order calendar shadow registers until RTC_DR is read."
  const Time exit = set_calendar(0x00235959, 0x00246228);  // a second before midnight
  run_to(exit + 900 * kMs);
  EXPECT_EQ(rtc.read(kTr), 0x00235959u);
  run_to(exit + 1100 * kMs);  // midnight has passed
  EXPECT_EQ(rtc.read(kTr), 0x00235959u) << "still locked";
  EXPECT_EQ(rtc.read(kDr), 0x00246228u) << "the date of the time read";
  run_for(100 * kUs);
  EXPECT_EQ(rtc.read(kTr), 0x00000000u);
  EXPECT_EQ(rtc.read(kDr), 0x00248229u);
}

TEST_F(RtcTest, BypshadReadsTheCountersThemselves) {
  // RM0385 29.3.6, BYPSHAD = 1: "Calendar values are taken directly from the calendar counters."
  const Time exit = set_calendar(0x00100000, 0x00242101);
  unlock();
  write32(rtc, kCr, kCrBypshad);
  const std::uint64_t c0 = static_cast<std::uint64_t>(static_cast<Wide>(exit) * kLse / kS) + 4;
  run_to(cycle_end(0, c0 + kLse, kLse) - 1);
  EXPECT_EQ(rtc.read(kTr), 0x00100000u);
  EXPECT_EQ(rtc.read(kSsr), 0u);
  run_to(cycle_end(0, c0 + kLse, kLse));
  EXPECT_EQ(rtc.read(kTr), 0x00100001u) << "no lock, no copy";
  EXPECT_EQ(rtc.read(kSsr), 255u);
  EXPECT_FALSE(isr() & kIsrRsf);
}

TEST_F(RtcTest, ASystemResetResetsTheShadowRegistersOnly) {
  // RM0385 RTC_TR, RTC_DR: "System reset: 0x0000 0000 when BYPSHAD = 0"; RTC_ISR: "not
  // affected except INIT, INITF and RSF bits which are cleared"; everything else is in the backup
  // domain.
  set_calendar(0x00100000, 0x00242101);
  write32(rtc, kBkp0r, 0xA5A5A5A5);
  run_for(3 * kS + 1 * kMs);
  rtc.read(kTr);  // locks: the reset unlocks
  rtc.reset();
  EXPECT_EQ(rtc.read(kTr), 0u);
  EXPECT_EQ(rtc.read(kDr), 0x00002101u);
  EXPECT_FALSE(isr() & kIsrRsf);
  EXPECT_EQ(rtc.read(kBkp0r), 0xA5A5A5A5u);
  EXPECT_EQ(rtc.read(kPrer), 0x007F00FFu);
  EXPECT_FALSE(rtc.write_protected()) << "the protection is not affected by a system reset";
  run_for(100 * kUs);
  EXPECT_TRUE(isr() & kIsrRsf);
  EXPECT_EQ(rtc.read(kTr), 0x00100003u);
  EXPECT_EQ(rtc.read(kDr), 0x00242101u);
}

TEST_F(RtcTest, ABackupDomainResetResetsEverything) {
  set_calendar(0x00100000, 0x00242101);
  write32(rtc, kBkp0r + 4, 1);
  Line bdrst{"BDRST"};
  connect(bdrst, rtc.backup_reset_input());
  bdrst.raise();
  write32(rtc, kBkp0r + 4, 2);
  EXPECT_EQ(rtc.read(kBkp0r + 4), 0u) << "held in reset";
  bdrst.lower();
  EXPECT_EQ(rtc.read(kBkp0r + 4), 0u);
  EXPECT_EQ(rtc.read(kPrer), 0x007F00FFu);
  EXPECT_EQ(rtc.read(kIsr) & ~std::uint32_t{kIsrRsf}, 0x7u);
  EXPECT_TRUE(rtc.write_protected());
  EXPECT_EQ(rtc.calendar(), RtcCalendar{});
}

TEST_F(RtcTest, AlarmAFiresAtItsTimeAndRaisesTheAlarmLine) {
  // RM0385 29.3.4, programmable alarms: ALRAF when TR/DR match ALRMAR under its masks (MSK4: the
  // date is not compared); with MASKSS 0 "the alarm is set when the seconds unit is
  // incremented". ALRAIE drives the alarm output (EXTI line 17).
  std::vector<std::pair<Time, bool>> line;
  rtc.alarm_output().subscribe([&](bool l) { line.emplace_back(sched.now(), l); });
  const Time exit = set_calendar(0x00100000, 0x00242101);
  const std::uint64_t c0 = static_cast<std::uint64_t>(static_cast<Wide>(exit) * kLse / kS) + 4;
  EXPECT_FALSE(isr() & kIsrAlrawf) << "cleared in initialization mode";
  run_for(2 * kS / kLse + 1);
  ASSERT_TRUE(isr() & kIsrAlrawf);
  write32(rtc, kAlrmar, kAlrmMsk4.mask() | 0x00100003);
  write32(rtc, kCr, kCrAlrae | kCrAlraie);
  EXPECT_EQ(rtc.read(kAlrmar), 0x80100003u);
  const Time at = cycle_end(0, c0 + 3 * kLse, kLse);
  run_to(at - 1);
  EXPECT_FALSE(isr() & kIsrAlraf);
  run_to(at);
  EXPECT_TRUE(isr() & kIsrAlraf);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0], std::make_pair(at, true));
  // ALRAF is cleared by writing 0, without the keys; the line falls.
  write32(rtc, kWpr, 0);
  clear(kIsrAlraf);
  EXPECT_FALSE(isr() & kIsrAlraf);
  EXPECT_FALSE(rtc.alarm_output().level());
  // The next match is a day later.
  run_for(10 * kS);
  EXPECT_FALSE(isr() & kIsrAlraf);
}

TEST_F(RtcTest, AlarmWritesNeedAlrawf) {
  // RM0385 RTC_ALRMAR: "can be written only when ALRAWF is set to 1 in RTC_ISR, or in
  // initialization mode"; ALRAWF rises around 2 RTCCLK cycles after ALRAE is cleared.
  set_calendar(0x00100000, 0x00242101);
  write32(rtc, kCr, kCrAlrae);
  EXPECT_FALSE(isr() & kIsrAlrawf);
  write32(rtc, kAlrmar, 0x00100005);
  EXPECT_EQ(rtc.read(kAlrmar), 0u);
  write32(rtc, kCr, 0);
  write32(rtc, kAlrmar, 0x00100005);
  EXPECT_EQ(rtc.read(kAlrmar), 0u) << "ALRAWF not yet set";
  run_for(2 * kS / kLse + 1);
  EXPECT_TRUE(isr() & kIsrAlrawf);
  write32(rtc, kAlrmar, 0x00100005);
  EXPECT_EQ(rtc.read(kAlrmar), 0x00100005u);
  EXPECT_TRUE(isr() & kIsrAlrbwf);
}

struct AlarmCase {
  const char* name;
  std::uint32_t tr, dr;          // the calendar set
  std::uint32_t alrm, alrmss;    // alarm A
  std::vector<double> expected;  // seconds after the counters restart at which ALRAF rises
  double run = 0;                // seconds
  bool am_pm = false;
};

class RtcAlarms : public RtcTest, public ::testing::WithParamInterface<AlarmCase> {};

TEST_P(RtcAlarms, MatchesComeWhereTheMasksSay) {
  // RM0385 29.3.4 and RTC_ALRMAR / RTC_ALRMASSR: each field compared unless masked; WDSEL makes
  // DU a weekday; MASKSS n compares SS[n-1:0]. The test clears ALRAF at each match.
  const AlarmCase& c = GetParam();
  const Time exit = set_calendar(c.tr, c.dr, 0x007F00FF, kLse, c.am_pm ? kCrFmt.mask() : 0);
  const Time t0 = cycle_end(0, static_cast<std::uint64_t>(static_cast<Wide>(exit) * kLse / kS) + 4, kLse);
  run_for(100 * kUs);  // ALRAWF
  write32(rtc, kAlrmar, c.alrm);
  write32(rtc, kAlrmassr, c.alrmss);
  write32(rtc, kCr, (c.am_pm ? kCrFmt.mask() : 0) | kCrAlrae);
  std::vector<Time> seen;
  const Time end = exit + static_cast<Time>(c.run * kS);
  while (sched.now() < end) {
    const auto next = sched.next_time();
    if (!next || *next > end) break;
    run_to(*next);
    if (isr() & kIsrAlraf) {
      seen.push_back(sched.now());
      clear(kIsrAlraf);
    }
  }
  ASSERT_EQ(seen.size(), c.expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const double s = static_cast<double>(seen[i] - t0) / kS;
    EXPECT_NEAR(s, c.expected[i], 1e-4) << "match " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , RtcAlarms,
    ::testing::Values(
        // every second: all four masks
        AlarmCase{"EverySecond", 0x00100000, 0x00242101, 0x80808080, 0, {1, 2, 3}, 3.5},
        // every minute at second 30
        AlarmCase{"EveryMinute", 0x00100020, 0x00242101, 0x80808030, 0, {10, 70, 130}, 140},
        // at 10:01:00, any day
        AlarmCase{"HourMinute", 0x00100050, 0x00242101, 0x80100100, 0, {10}, 100},
        // the date 2 (tomorrow) at 00:00:05
        AlarmCase{"Date", 0x00235950, 0x00242101, 0x02000005, 0, {15}, 30},
        // weekday 3 (Wednesday) at 00:00:00, starting Monday 23:59:58: two days on
        AlarmCase{"Weekday", 0x00235958, 0x00242101, 0x43000000, 0, {2 + 86400}, 86410},
        // 12:00:01 PM in AM/PM format, starting 11:59:59 AM
        AlarmCase{"PmHour", 0x00115959, 0x00242101, 0x80520001, 0, {2}, 5, true},
        // subseconds: every second as SS becomes 0x80 (MASKSS 15), with the other masks set
        AlarmCase{"Subsecond", 0x00100000, 0x00242101, 0x80808080, 0x0F000080, {127.0 / 256, 1 + 127.0 / 256}, 1.9},
        // the low bit of SS: every other ck_apre period (MASKSS 1, SS 0)
        AlarmCase{
            "LowBit", 0x00100000, 0x00242101, 0x80808080, 0x01000000, {1.0 / 256, 3.0 / 256, 5.0 / 256}, 5.5 / 256},
        // a value the calendar never takes: never
        AlarmCase{"Never", 0x00100000, 0x00242101, 0x80807080, 0, {}, 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtcTest, AlarmBOnItsOwnFlag) {
  const Time exit = set_calendar(0x00100000, 0x00242101);
  run_for(100 * kUs);                 // ALRBWF
  write32(rtc, kAlrmbr, 0x80808002);  // every minute at :02
  write32(rtc, kCr, kCrAlrbe | kCrAlrbie);
  run_to(exit + 2100 * kMs);
  EXPECT_EQ(isr() & (kIsrAlraf | kIsrAlrbf), kIsrAlrbf.mask());
  EXPECT_TRUE(rtc.alarm_output().level()) << "alarm B shares the alarm line";
}

TEST_F(RtcTest, WakeupTimerFromRtcclkDividedBy16) {
  // RM0385 29.3.7: WUCKSEL 000 counts RTCCLK / 16; WUTF every WUT + 1 periods of it, the first
  // one (WUT + 1) periods after WUTE; WUTIE drives the wake-up output (EXTI line 22). WUTR and
  // WUCKSEL take writes only while WUTWF is set.
  clock.set(kLse);
  unlock();
  write32(rtc, kWutr, 2047);  // 2048 x 16 = 32768 cycles: 1 s
  write32(rtc, kCr, kCrWute | kCrWutie);
  const std::uint64_t c0 = static_cast<std::uint64_t>(static_cast<Wide>(sched.now()) * kLse / kS);
  EXPECT_FALSE(isr() & kIsrWutwf);
  write32(rtc, kWutr, 5);
  EXPECT_EQ(rtc.read(kWutr), 2047u) << "WUTWF clear";
  for (std::uint64_t k = 1; k <= 3; ++k) {
    const Time at = cycle_end(0, c0 + k * kLse, kLse);
    run_to(at - 1);
    EXPECT_FALSE(isr() & kIsrWutf) << k;
    run_to(at);
    EXPECT_TRUE(isr() & kIsrWutf) << k;
    EXPECT_TRUE(rtc.wakeup_output().level());
    clear(kIsrWutf);
    EXPECT_FALSE(rtc.wakeup_output().level());
  }
  write32(rtc, kCr, 0);
  run_for(2 * kS / kLse + 1);
  EXPECT_TRUE(isr() & kIsrWutwf);
  write32(rtc, kWutr, 5);
  EXPECT_EQ(rtc.read(kWutr), 5u);
}

TEST_F(RtcTest, WakeupTimerOnCkSpre) {
  // WUCKSEL 10x: ck_spre (1 Hz here); 11x adds 2^16 to WUT.
  const Time exit = set_calendar(0x00100000, 0x00242101);
  const Time t0 = cycle_end(0, static_cast<std::uint64_t>(static_cast<Wide>(exit) * kLse / kS) + 4, kLse);
  write32(rtc, kWutr, 1);  // every 2 s
  write32(rtc, kCr, kCrWucksel.put(4));
  run_to(t0 + 1500 * kMs);
  write32(rtc, kCr, kCrWucksel.put(4) | kCrWute);  // between the first and second seconds
  run_to(t0 + 3 * kS - 1);
  EXPECT_FALSE(isr() & kIsrWutf);
  run_to(t0 + 3 * kS + kS / kLse);
  EXPECT_TRUE(isr() & kIsrWutf) << "at the second second boundary after WUTE";
  clear(kIsrWutf);
  run_to(t0 + 5 * kS - 1);
  EXPECT_FALSE(isr() & kIsrWutf);
  run_to(t0 + 5 * kS + kS / kLse);
  EXPECT_TRUE(isr() & kIsrWutf);
}

TEST_F(RtcTest, AlarmsEveryMinuteCostAFewEventsEachAcrossAnHour) {
  // The board may sleep between alarms: the RTC schedules only what firmware can see, so an hour
  // with an alarm every minute is a few events a minute, not one per ck_apre period (256 a
  // second here).
  const Time exit = set_calendar(0x00100000, 0x00242101);
  run_for(100 * kUs);                 // ALRAWF
  write32(rtc, kAlrmar, 0x80808000);  // every minute at :00
  write32(rtc, kCr, kCrAlrae | kCrAlraie);
  unsigned events = 0, alarms = 0;
  while (sched.now() < exit + 3600 * kS) {
    const auto next = sched.next_time();
    if (!next) break;
    sched.run_until(*next);
    ++events;
    if (rtc.alarm_output().level()) {
      ++alarms;
      clear(kIsrAlraf);  // what the handler does
    }
  }
  EXPECT_EQ(alarms, 60u);
  EXPECT_LE(events, 3 * 60u);
}

TEST_F(RtcTest, ShiftDelaysOrAdvancesTheClockBySubseconds) {
  // RM0385 29.3.9, RTC_SHIFTR: SUBFS is added to SS (the next second comes SUBFS ck_apre periods
  // later); ADD1S adds a second, for an advance of 1 - SUBFS / (PREDIV_S + 1) s.
  const Time exit = set_calendar(0x00100000, 0x00242101);
  const Time t0 = cycle_end(0, static_cast<std::uint64_t>(static_cast<Wide>(exit) * kLse / kS) + 4, kLse);
  run_to(t0 + kS / 2);
  EXPECT_EQ(rtc.subseconds(), 127u);
  write32(rtc, kShiftr, 64);  // a quarter of a second later
  EXPECT_EQ(rtc.subseconds(), 191u);
  run_to(t0 + kS + kS / 4 - kS / 1000);
  EXPECT_EQ(rtc.calendar().seconds, 10u * 3600);
  run_to(t0 + kS + kS / 4 + kS / 1000);
  EXPECT_EQ(rtc.calendar().seconds, 10u * 3600 + 1);
  write32(rtc, kShiftr, kShiftrAdd1s.mask() | 192);  // a quarter of a second earlier
  EXPECT_EQ(rtc.calendar().seconds, 10u * 3600 + 2);
}

TEST_F(RtcTest, DaylightSavingAddsOrTakesAnHour) {
  // RM0385 RTC_CR ADD1H, SUB1H: outside initialization mode; SUB1H only when the hour is not 0.
  set_calendar(0x00103000, 0x00242101);
  write32(rtc, kCr, kCrAdd1h);
  EXPECT_EQ(rtc.calendar().seconds, 11u * 3600 + 30 * 60);
  EXPECT_EQ(rtc.read(kCr), 0u) << "ADD1H reads 0";
  write32(rtc, kCr, kCrSub1h);
  write32(rtc, kCr, kCrSub1h);
  EXPECT_EQ(rtc.calendar().seconds, 9u * 3600 + 30 * 60);
}

TEST_F(RtcTest, InitsSaysTheYearHasBeenSet) {
  EXPECT_FALSE(isr() & kIsrInits);
  set_calendar(0x00100000, 0x00242101);
  EXPECT_TRUE(isr() & kIsrInits);
}

TEST_F(RtcTest, AStateSavedRunsOnInAnotherModel) {
  // A battery keeps the domain across a power cycle: the calendar and its phase go on.
  const Time exit = set_calendar(0x00100000, 0x00242101);
  write32(rtc, kBkp0r + 12, 0xBEEF);
  run_for(100 * kUs);  // ALRAWF
  write32(rtc, kAlrmar, 0x80808005);
  write32(rtc, kCr, kCrAlrae);
  run_to(exit + 2500 * kMs);
  const std::uint32_t ss = rtc.subseconds();
  const std::vector<std::uint32_t> saved = rtc.save();

  Scheduler s2;
  Clock lse{"LSE"};
  Rtc next{s2};
  next.restore(saved);
  connect(lse, next.clock_input());
  lse.set(kLse);
  EXPECT_EQ(next.read(kBkp0r + 12), 0xBEEFu);
  EXPECT_EQ(next.subseconds(), ss);
  EXPECT_EQ(next.calendar().seconds, 10u * 3600 + 2);
  s2.run_until(3 * kS);
  EXPECT_TRUE(next.read(kIsr) & kIsrAlraf) << "10:00:05 came 2.5 s later";
  EXPECT_FALSE(next.write_protected());

  std::vector<std::uint32_t> bad = saved;
  bad.pop_back();
  EXPECT_THROW(next.restore(bad), std::invalid_argument);
  bad = saved;
  bad[0] = 99;
  EXPECT_THROW(next.restore(bad), std::invalid_argument);
}

TEST_F(RtcTest, TimestampTamperAndCalibrationAreReportedWhenUsed) {
  // RM0385 29.3 (time-stamp function, tamper detection, smooth digital calibration, calibration
  // output): kept as registers and reported once; no timestamp or tamper event is ever taken, so
  // TSF, TSOVF, TAMPxF stay 0, TSTR, TSDR and TSSSR 0, and EXTI line 21 low.
  std::vector<std::string> notices;
  rtc.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40002800);
  set_calendar(0x00100000, 0x00242101);
  EXPECT_TRUE(notices.empty()) << "the calendar's fields are modelled";
  write32(rtc, kCr, kCrTse | kCrTsie);
  write32(rtc, kCr, kCrTse | kCrTsie);
  write32(rtc, kTampcr, 1u << 0 | 1u << 2);  // TAMP1E, TAMPIE
  write32(rtc, kCalr, 1u << 15 | 0x10);      // CALP, CALM 16
  write32(rtc, kCr, kCrCoe);                 // the calibration output
  EXPECT_EQ(rtc.read(kCalr), (1u << 15) | 0x10u) << "kept";
  run_for(3 * kS);
  EXPECT_EQ(isr() & (kIsrTsf | kIsrTsovf | kIsrTamp1f | kIsrTamp2f | kIsrTamp3f | kIsrItsf), 0u);
  for (std::uint32_t r : {kTstr, kTsdr, kTsssr}) EXPECT_EQ(rtc.read(r), 0u) << r;
  EXPECT_FALSE(rtc.tamper_stamp_output().level());
  const auto said = [&](std::string_view what) {
    return std::count_if(notices.begin(), notices.end(),
                         [&](const std::string& m) { return m.find(what) != std::string::npos; });
  };
  for (std::string_view field : {"RTC CR.TSE ", "RTC CR.TSIE ", "RTC TAMPCR.TAMP1E ", "RTC TAMPCR.TAMPIE ",
                                 "RTC CALR.CALM ", "RTC CALR.CALP ", "RTC CR.COE "})
    EXPECT_EQ(said(field), 1) << field;
}

}  // namespace
