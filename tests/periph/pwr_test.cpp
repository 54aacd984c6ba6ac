// PWR against RM0385 section 4: voltage scaling and over-drive with their ready flags, and the
// low-power modes (RM0385 4.3 "Low-power modes": Sleep, Stop, Standby; PWR_CR1, PWR_CSR1,
// PWR_CR2, PWR_CSR2).
#include "periph/pwr.h"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::pwr;
using periph_test::connect_to_rcc;
using periph_test::write32;

constexpr Time kOverDriveSwitch = 45 * kUs;  // datasheet tOD_swen, typical

class PwrTest : public ::testing::Test {
 protected:
  void run_for(Time t) { sched.run_until(sched.now() + t); }
  std::uint32_t csr1() { return pwr.read(kCsr1); }
  std::uint32_t cr1() { return pwr.read(kCr1); }

  Scheduler sched;
  Pwr pwr{sched};
};

TEST_F(PwrTest, ResetValues) {
  EXPECT_EQ(pwr.read(kCr1), 0x0000C000u);
  EXPECT_EQ(pwr.read(kCsr1), 0u);
  EXPECT_EQ(pwr.read(kCr2), 0u);
  EXPECT_EQ(pwr.read(kCsr2), 0u);
  EXPECT_EQ(pwr.voltage_scale(), 3u) << "scale 3 while the PLL is off";
}

TEST_F(PwrTest, StatusFlagsAreReadOnly) {
  write32(pwr, kCsr1, 0xFFFFFFFF);
  EXPECT_EQ(csr1(), 0x00000300u) << "only EIWUP and BRE are writable";
}

TEST_F(PwrTest, VoltageScaleReadyFollowsThePll) {
  pwr.pll_on().set(true);
  EXPECT_FALSE(csr1() & kCsr1Vosrdy);
  run_for(100 * kUs);
  EXPECT_TRUE(csr1() & kCsr1Vosrdy);
  EXPECT_EQ(pwr.voltage_scale(), 1u);
  pwr.pll_on().set(false);
  run_for(100 * kUs);
  EXPECT_FALSE(csr1() & kCsr1Vosrdy);
}

TEST_F(PwrTest, VosWritableOnlyWhileThePllIsOff) {
  write32(pwr, kCr1, 0x4000);  // scale 3
  EXPECT_EQ(cr1() & kCr1Vos, 0x4000u);
  pwr.pll_on().set(true);
  write32(pwr, kCr1, 0xC000);
  EXPECT_EQ(cr1() & kCr1Vos, 0x4000u);
}

TEST_F(PwrTest, OverDriveReadyThenSwitch) {
  pwr.pll_on().set(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(kOverDriveSwitch - 1);
  EXPECT_FALSE(csr1() & kCsr1Odrdy);
  run_for(1);
  EXPECT_TRUE(csr1() & kCsr1Odrdy);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  EXPECT_FALSE(csr1() & kCsr1Odswrdy);
  run_for(kOverDriveSwitch);
  EXPECT_TRUE(csr1() & kCsr1Odswrdy);
  EXPECT_TRUE(pwr.overdrive_active());
}

// RM0385 4.4.1 (PWR_CR1: VOS is in force only while the PLL is on; over-drive is enabled by
// ODEN) and 4.4.2 (PWR_CSR1 ODRDY). Over-drive exists in scales 1 and 2; nothing in the manual
// makes ODRDY wait for the PLL, and silicon raises it before PLLON: ODRDY follows ODEN at the
// programmed scale 1 or 2, PLL or not.
struct OverDriveCase {
  const char* name;
  std::uint32_t vos;  // CR1 VOS as programmed
  bool pll_on;
  bool ready;
};

class OverDriveReady : public ::testing::TestWithParam<OverDriveCase> {};

TEST_P(OverDriveReady, FollowsOdenAtTheProgrammedScale) {
  const OverDriveCase& c = GetParam();
  Scheduler sched;
  Pwr pwr{sched};
  write32(pwr, kCr1, kCr1Vos.put(c.vos));
  pwr.pll_on().set(c.pll_on);
  write32(pwr, kCr1, pwr.read(kCr1) | kCr1Oden);
  sched.run_until(sched.now() + kOverDriveSwitch - 1);
  EXPECT_FALSE(pwr.read(kCsr1) & kCsr1Odrdy) << "not before its delay";
  sched.run_until(sched.now() + 10 * kMs);
  EXPECT_EQ((pwr.read(kCsr1) & kCsr1Odrdy) != 0, c.ready);
  EXPECT_EQ(pwr.voltage_scale(), c.pll_on ? (c.vos == 3   ? 1u
                                             : c.vos == 2 ? 2u
                                                          : 3u)
                                          : 3u)
      << "the scale in force: the programmed one only while the PLL runs";
}

INSTANTIATE_TEST_SUITE_P(
    Pwr, OverDriveReady,
    ::testing::Values(OverDriveCase{"Scale1PllOff", 3, false, true}, OverDriveCase{"Scale2PllOff", 2, false, true},
                      OverDriveCase{"Scale3PllOff", 1, false, false}, OverDriveCase{"Scale1PllOn", 3, true, true},
                      OverDriveCase{"Scale2PllOn", 2, true, true}, OverDriveCase{"Scale3PllOn", 1, true, false},
                      OverDriveCase{"ReservedScale", 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PwrTest, LeavingScales1And2DropsOverDrive) {
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(kOverDriveSwitch);
  ASSERT_TRUE(csr1() & kCsr1Odrdy);
  write32(pwr, kCr1, (cr1() & ~kCr1Vos) | kCr1Vos.put(1));  // scale 3, PLL off: VOS writable
  run_for(1 * kMs);
  EXPECT_FALSE(csr1() & kCsr1Odrdy);
}

// RM0385 PWR_CR1 ODSWEN: "must only be set when the ODRDY flag is set" (a rule of use). The
// model's switch starts once both hold, and says once that the order was broken.
TEST_F(PwrTest, SwitchStartsOnlyOnceOverDriveIsReady) {
  std::vector<std::string> notices;
  pwr.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40007000);
  pwr.pll_on().set(true);
  write32(pwr, kCr1, cr1() | kCr1Oden | kCr1Odswen);  // ODSWEN too early
  run_for(kOverDriveSwitch);
  EXPECT_TRUE(csr1() & kCsr1Odrdy);
  EXPECT_FALSE(csr1() & kCsr1Odswrdy) << "the switch begins when ODRDY is set";
  run_for(kOverDriveSwitch);
  EXPECT_TRUE(csr1() & kCsr1Odswrdy);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(
      notices[0],
      "PWR CR1.ODSWEN set before CSR1.ODRDY: the manual asks to wait for ODRDY; the model switches once it rises");
  write32(pwr, kCr1, cr1() & ~kCr1Odswen);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  EXPECT_EQ(notices.size(), 1u) << "in the right order: nothing to say";
}

// RM0385 PWR_CSR1 BRE / BRR: the backup regulator is ready (BRR) some time after BRE; both
// belong to the backup domain and BRE is "not reset ... by a system reset, or by a power reset".
TEST_F(PwrTest, BackupRegulatorReadyAfterBreAndKeptOverResets) {
  write32(pwr, kCsr1, kCsr1Bre);
  EXPECT_EQ(csr1(), kCsr1Bre);
  run_for(10 * kUs);
  EXPECT_EQ(csr1(), kCsr1Bre | kCsr1Brr);
  pwr.reset();
  EXPECT_EQ(csr1(), kCsr1Bre | kCsr1Brr) << "the backup domain runs on";
  EXPECT_EQ(cr1(), 0x0000C000u);
  write32(pwr, kCsr1, 0);
  EXPECT_TRUE(csr1() & kCsr1Brr);
  run_for(10 * kUs);
  EXPECT_EQ(csr1(), 0u);
}

// PWR_CR1 PLS 111 compares the external PVD_IN pin, which the model does not; the internal
// levels are all below the board's 3.3 V and PVDO stays 0 (RM0385 PWR_CSR1 PVDO).
TEST_F(PwrTest, PvdAtTheBoardsSupply) {
  std::vector<std::string> notices;
  pwr.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40007000);
  for (std::uint32_t pls = 0; pls < 7; ++pls) {
    write32(pwr, kCr1, kCr1Vos.put(3) | kCr1Pvde | kCr1Pls.put(pls));
    run_for(1 * kMs);
    EXPECT_FALSE(csr1() & kCsr1Pvdo) << "PLS " << pls;
  }
  EXPECT_TRUE(notices.empty());
  write32(pwr, kCr1, kCr1Vos.put(3) | kCr1Pvde | kCr1Pls.put(7));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "PWR CR1.PLS=111 (PVD_IN) (0x40007000 bits 7:5) is not modelled: kept, no effect");
}

TEST_F(PwrTest, ClearingOdenClearsOdswenAndTheFlags) {
  pwr.pll_on().set(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(kOverDriveSwitch);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  run_for(kOverDriveSwitch);
  write32(pwr, kCr1, cr1() & ~kCr1Oden);
  EXPECT_FALSE(cr1() & kCr1Odswen);
  run_for(1 * kMs);
  EXPECT_EQ(csr1() & (kCsr1Odrdy | kCsr1Odswrdy), 0u);
}

TEST_F(PwrTest, FaultOverDriveStuck) {
  pwr.faults.overdrive_stuck = true;
  pwr.pll_on().set(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(1 * kS);
  EXPECT_FALSE(csr1() & kCsr1Odrdy);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  run_for(1 * kS);
  EXPECT_FALSE(csr1() & kCsr1Odswrdy);
}

TEST_F(PwrTest, FaultOverDriveSwitchStuck) {
  pwr.faults.odswitch_stuck = true;
  pwr.pll_on().set(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(kOverDriveSwitch);
  EXPECT_TRUE(csr1() & kCsr1Odrdy);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  run_for(1 * kS);
  EXPECT_FALSE(csr1() & kCsr1Odswrdy);
}

TEST_F(PwrTest, FollowsTheRccPll) {
  Rcc rcc{sched, 8'000'000};
  connect_to_rcc(rcc, pwr);
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(1 * kMs);
  EXPECT_TRUE(csr1() & kCsr1Odrdy);
  EXPECT_TRUE(csr1() & kCsr1Vosrdy);
}

// RM0385 PWR_CR1 ODEN / ODSWEN: "To set or reset the ODEN bit, the HSI or HSE must be selected
// as system clock": a rule of use; the model keeps the old value and says so once.
TEST_F(PwrTest, OverDriveBitsFrozenWhileThePllRunsTheSystem) {
  std::vector<std::string> notices;
  pwr.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40007000);
  pwr.sysclk_from_pll().raise();
  write32(pwr, kCr1, cr1() | kCr1Dbp);
  EXPECT_TRUE(notices.empty()) << "a write that leaves ODEN as it is meets no lock";
  write32(pwr, kCr1, cr1() | kCr1Oden);
  EXPECT_FALSE(cr1() & kCr1Oden);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "PWR CR1.ODEN/ODSWEN written while the PLL is the system clock: the manual asks for the HSI or "
                        "HSE first; the model keeps the old value");
  pwr.sysclk_from_pll().lower();
  write32(pwr, kCr1, cr1() | kCr1Oden);
  EXPECT_TRUE(cr1() & kCr1Oden);
  pwr.sysclk_from_pll().raise();
  write32(pwr, kCr1, cr1() & ~kCr1Oden);
  EXPECT_TRUE(cr1() & kCr1Oden) << "nor cleared";
}

TEST_F(PwrTest, BackupDomainWritableOnlyWithDbp) {
  Rcc rcc{sched, 8'000'000};
  connect_to_rcc(rcc, pwr);
  write32(rcc, rcc::kBdcr, rcc::kBdcrLseon);
  EXPECT_EQ(rcc.read(rcc::kBdcr), 0u) << "protected after reset";
  write32(pwr, kCr1, cr1() | kCr1Dbp);
  write32(rcc, rcc::kBdcr, rcc::kBdcrLseon);
  EXPECT_EQ(rcc.read(rcc::kBdcr), rcc::kBdcrLseon);
}

TEST_F(PwrTest, TheDbpLineFollowsCr1AndASystemResetLowersIt) {
  // The RTC and the backup SRAM follow the same protection through this line.
  std::vector<bool> line;
  pwr.backup_access().subscribe([&](bool l) { line.push_back(l); });
  write32(pwr, kCr1, cr1() | kCr1Dbp);
  write32(pwr, kCr1, cr1() | kCr1Dbp);
  pwr.reset();
  EXPECT_EQ(line, (std::vector<bool>{true, false}));
}

TEST_F(PwrTest, TheBackupRegulatorComesBackReadyAfterAPowerCycle) {
  // BRE "is not reset ... by a power reset" while the battery holds the domain; the regulator ran
  // on, so BRR is back at once.
  write32(pwr, kCsr1, kCsr1Bre);
  run_for(1 * kMs);
  const std::uint32_t kept = pwr.backup_regulator();
  EXPECT_EQ(kept, kCsr1Bre | kCsr1Brr);
  Scheduler s2;
  Pwr next{s2};
  next.restore_backup_regulator(kept);
  EXPECT_EQ(next.read(kCsr1), kCsr1Bre | kCsr1Brr);
}

TEST_F(PwrTest, ResetDropsPendingFlags) {
  pwr.pll_on().set(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  pwr.reset();
  EXPECT_EQ(cr1(), 0x0000C000u);
  run_for(1 * kMs);
  EXPECT_FALSE(csr1() & kCsr1Odrdy);
  EXPECT_TRUE(csr1() & kCsr1Vosrdy) << "the PLL still runs";
}

}  // namespace

namespace {

// The highest HCLK of each voltage scale (datasheet, general operating conditions): scale 1
// 180 MHz, 216 MHz in over-drive; scale 2 168 MHz, 180 MHz in over-drive; scale 3 144 MHz. Above
// it the chip is outside its datasheet limits: the model runs on and says so once.
struct ScaleCase {
  const char* name;
  std::uint32_t vos;
  bool overdrive;
  std::uint32_t plln;  // HSE 8 MHz / 8 * N / 2
  bool notice;
};

const ScaleCase kScaleCases[] = {
    {"Scale1Overdrive216", 3, true, 432, false}, {"Scale1Plain216", 3, false, 432, true},
    {"Scale1Plain180", 3, false, 360, false},    {"Scale2Overdrive180", 2, true, 360, false},
    {"Scale2Overdrive216", 2, true, 432, true},  {"Scale2Plain168", 2, false, 336, false},
    {"Scale2Plain180", 2, false, 360, true},     {"Scale3Plain144", 1, false, 288, false},
    {"Scale3Plain168", 1, false, 336, true},
};

class ScaleLimit : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleLimit, HclkAboveTheScaleInForceIsReported) {
  const ScaleCase& c = GetParam();
  Scheduler sched;
  Rcc rcc{sched, 8'000'000};
  Pwr pwr{sched};
  connect_to_rcc(rcc, pwr);
  std::vector<std::string> notices;
  pwr.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40007000);
  write32(pwr, kCr1, kCr1Vos.put(c.vos));
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrHseon);
  write32(rcc, rcc::kPllcfgr, 0x20400008 | (c.plln << 6));
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
  sched.run_until(3 * kMs);
  if (c.overdrive) {
    write32(pwr, kCr1, pwr.read(kCr1) | kCr1Oden);
    sched.run_until(sched.now() + 100 * kUs);
    write32(pwr, kCr1, pwr.read(kCr1) | kCr1Odswen);
    sched.run_until(sched.now() + 100 * kUs);
    ASSERT_TRUE(pwr.overdrive_active());
  }
  EXPECT_TRUE(notices.empty()) << "on the HSI";
  write32(rcc, rcc::kCfgr, rcc::kSwPll);
  sched.run_until(sched.now() + 10 * kUs);
  ASSERT_EQ(rcc.hclk_hz(), c.plln * 500'000ull);
  EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
  if (c.notice && !notices.empty()) {
    EXPECT_EQ(notices[0].rfind("PWR HCLK ", 0), 0u) << notices[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Pwr, ScaleLimit, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The datasheet's typical wake-up times (DS10916, "Low-power mode wakeup timings").
constexpr Time kStopMain = 13 * kUs, kStopMainFlashDown = 105 * kUs, kStopLowPower = 22 * kUs,
               kStopLowPowerFlashDown = 112 * kUs, kStopMainUnderDrive = 107 * kUs, kStopLowPowerUnderDrive = 112 * kUs,
               kStandby = 308 * kUs;

class PwrLowPower : public PwrTest {
 protected:
  PwrLowPower() {
    pwr.set_notices([this](const std::string& m) { notices.push_back(m); }, 0x40007000);
    pwr.standby_exit().subscribe([this](bool level) {
      if (level) exits.push_back(sched.now());
    });
  }
  // The core as it goes to sleep and wakes: SLEEPDEEP leads into a deep sleep, trails out of it.
  void core_sleeps(bool deep) {
    pwr.core_sleep_deep().set(deep);
    pwr.core_sleeping().raise();
  }
  void core_wakes() {
    pwr.core_sleeping().lower();
    pwr.core_sleep_deep().lower();
  }
  std::uint32_t csr2() { return pwr.read(kCsr2); }

  std::vector<std::string> notices;
  std::vector<Time> exits;  // the standby exit's pulses
};

// RM0385 4.3.4, "Sleep mode": WFI or WFE without SLEEPDEEP; the peripherals run (the RCC's LPENR
// decide which).
TEST_F(PwrLowPower, SleepWhileTheCoreSleepsWithoutSleepDeep) {
  core_sleeps(false);
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Sleep);
  EXPECT_TRUE(pwr.sleep_mode().level());
  EXPECT_FALSE(pwr.stop_mode().level());
  core_wakes();
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Run);
  EXPECT_FALSE(pwr.sleep_mode().level());
}

// RM0385 4.3.6, "Stop mode": SLEEPDEEP with PDDS 0; the core's wake-up (an EXTI line through the
// NVIC or RXEV) restarts the clocks after the wake-up time of the regulator and flash modes.
struct StopCase {
  const char* name;
  std::uint32_t cr1;
  Time wakeup;
  bool under_drive;  // UDRDY set
};

class StopWakeup : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWakeup, TheClocksComeBackAfterTheWakeUpTime) {
  const StopCase& c = GetParam();
  Scheduler sched;
  Pwr pwr{sched};
  write32(pwr, kCr1, kCr1Vos.put(3) | c.cr1);
  EXPECT_EQ(pwr.stop_wakeup_time(), c.wakeup);
  pwr.core_sleep_deep().raise();
  pwr.core_sleeping().raise();
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Stop);
  EXPECT_TRUE(pwr.stop_mode().level());
  EXPECT_FALSE(pwr.standby().level());
  EXPECT_EQ((pwr.read(kCsr1) & kCsr1Udrdy) == kCsr1Udrdy.mask(), c.under_drive);
  sched.run_until(10 * kMs);
  EXPECT_TRUE(pwr.stop_mode().level()) << "only the core's wake-up ends it";
  pwr.core_sleeping().lower();
  pwr.core_sleep_deep().lower();
  const Time woke = sched.now();
  sched.run_until(woke + c.wakeup - 1);
  EXPECT_TRUE(pwr.stop_mode().level());
  sched.run_until(woke + c.wakeup);
  EXPECT_FALSE(pwr.stop_mode().level());
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Run);
}

INSTANTIATE_TEST_SUITE_P(
    Pwr, StopWakeup,
    ::testing::Values(StopCase{"MainRegulator", 0, kStopMain, false},
                      StopCase{"MainRegulatorFlashPowerDown", kCr1Fpds, kStopMainFlashDown, false},
                      StopCase{"LowPowerRegulator", kCr1Lpds, kStopLowPower, false},
                      StopCase{"LowPowerRegulatorFlashPowerDown", kCr1Lpds | kCr1Fpds, kStopLowPowerFlashDown, false},
                      StopCase{"MainRegulatorUnderDrive", kCr1Uden.put(3) | kCr1Mruds, kStopMainUnderDrive, true},
                      StopCase{"LowPowerRegulatorUnderDrive", kCr1Uden.put(3) | kCr1Lpds | kCr1Lpuds,
                               kStopLowPowerUnderDrive, true},
                      // LPUDS does not act with the main regulator, nor UDEN without MRUDS/LPUDS
                      StopCase{"LpudsWithTheMainRegulator", kCr1Uden.put(3) | kCr1Lpuds, kStopMain, false},
                      StopCase{"UdenAlone", kCr1Uden.put(3) | kCr1Lpds, kStopLowPower, false}),
    [](const auto& info) { return std::string(info.param.name); });

// PWR_CSR1 UDRDY: "set by hardware when MCU is in Stop Under-drive Mode ... cleared by programming
// them to 1".
TEST_F(PwrLowPower, UdrdyIsClearedByWritingOnes) {
  write32(pwr, kCr1, cr1() | kCr1Uden.put(3) | kCr1Mruds);
  core_sleeps(true);
  core_wakes();
  run_for(1 * kMs);
  EXPECT_EQ(csr1() & kCsr1Udrdy, kCsr1Udrdy.mask());
  write32(pwr, kCsr1, kCsr1Udrdy.mask());
  EXPECT_EQ(csr1() & kCsr1Udrdy, 0u);
}

// PWR_CR1 ODEN and ODSWEN are cleared by hardware when the chip leaves Stop: the regulator comes
// back without over-drive.
TEST_F(PwrLowPower, LeavingStopDropsOverDrive) {
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(kOverDriveSwitch);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  run_for(kOverDriveSwitch);
  ASSERT_TRUE(pwr.overdrive_active());
  core_sleeps(true);
  EXPECT_TRUE(cr1() & kCr1Oden) << "kept through the Stop";
  core_wakes();
  run_for(kStopMain);
  EXPECT_EQ(cr1() & (kCr1Oden | kCr1Odswen), 0u);
  run_for(1 * kMs);
  EXPECT_EQ(csr1() & (kCsr1Odrdy | kCsr1Odswrdy), 0u);
}

// RM0385 4.3.6: with an EXTI line pending "the Stop mode entry procedure is ignored and program
// execution continues": the chip stays in Sleep, and says so once.
TEST_F(PwrLowPower, AnExtiLinePendingKeepsTheChipOutOfStop) {
  pwr.exti_pending().raise();
  core_sleeps(true);
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Sleep);
  EXPECT_FALSE(pwr.stop_mode().level());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Stop entered with an EXTI line pending"), std::string::npos) << notices[0];
  core_wakes();
  pwr.exti_pending().lower();
  core_sleeps(true);
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Stop);
}

// RM0385 "Debug MCU configuration register": with DBG_STOP the HSI keeps FCLK and HCLK in Stop.
TEST_F(PwrLowPower, DbgStopKeepsTheDebugClock) {
  pwr.debug_stop().raise();
  core_sleeps(true);
  EXPECT_TRUE(pwr.stop_mode().level());
  EXPECT_TRUE(pwr.debug_clock().level());
  core_wakes();
  run_for(kStopMain);
  EXPECT_FALSE(pwr.debug_clock().level());
}

// RM0385 4.3.7, "Standby mode": SLEEPDEEP with PDDS 1; SBF; the 1.2 V domain off; the core's own
// wake-up does not end it.
TEST_F(PwrLowPower, StandbyAndAWakeUpPinEdge) {
  write32(pwr, kCr1, cr1() | kCr1Pdds);
  write32(pwr, kCsr2, kCsr2Ewup.put(1u << 3));  // WKUP4 (PC13), rising edge
  core_sleeps(true);
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Standby);
  EXPECT_TRUE(pwr.standby().level());
  EXPECT_TRUE(pwr.stop_mode().level());
  EXPECT_TRUE(csr1() & kCsr1Sbf);
  core_wakes();  // an interrupt the core would take: it is off
  run_for(10 * kMs);
  EXPECT_TRUE(exits.empty());
  pwr.wakeup_pin(1).raise();  // not enabled
  run_for(1 * kMs);
  EXPECT_TRUE(exits.empty());
  const Time edge = sched.now();
  pwr.wakeup_pin(4).raise();
  EXPECT_EQ(kCsr2Wupf.get(csr2()), 1u << 3);
  run_for(kStandby - 1);
  EXPECT_TRUE(exits.empty());
  run_for(1);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0], edge + kStandby);
  // the chip's power reset: Run again, SBF and the wake-up flags kept for the firmware, CR1 and
  // CR2 reset
  pwr.reset();
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Run);
  EXPECT_FALSE(pwr.standby().level());
  EXPECT_FALSE(pwr.stop_mode().level());
  EXPECT_TRUE(csr1() & kCsr1Sbf);
  EXPECT_EQ(csr2(), kCsr2Ewup.put(1u << 3) | kCsr2Wupf.put(1u << 3));
  EXPECT_EQ(cr1(), 0x0000C000u);
  // CWUPFx and CSBF clear them
  write32(pwr, kCr2, kCr2Cwupf.put(1u << 3));
  write32(pwr, kCr1, cr1() | kCr1Csbf);
  EXPECT_EQ(kCsr2Wupf.get(csr2()), 0u);
  EXPECT_FALSE(csr1() & kCsr1Sbf);
}

// PWR_CR2 WUPPx: the falling edge; PWR_CSR2 EWUPx: "an additional wakeup event is detected if
// WKUP pin is enabled ... when WKUP pin level is already high when WUPPx selects rising edge, or
// low when WUPPx selects falling edge".
TEST_F(PwrLowPower, WakeUpPinPolarityAndTheEventOfAnEnableAtTheActiveLevel) {
  write32(pwr, kCr2, kCr2Wupp.put(1u << 0));  // WKUP1 (PA0) on its falling edge
  pwr.wakeup_pin(1).raise();
  write32(pwr, kCsr2, kCsr2Ewup.put(1u << 0));
  EXPECT_EQ(kCsr2Wupf.get(csr2()), 0u) << "high: not the falling edge's level";
  pwr.wakeup_pin(1).lower();
  EXPECT_EQ(kCsr2Wupf.get(csr2()), 1u);
  write32(pwr, kCr2, kCr2Wupp.put(1u << 0) | kCr2Cwupf.put(1u << 0));
  EXPECT_EQ(kCsr2Wupf.get(csr2()), 0u);
  pwr.wakeup_pin(2).raise();  // WKUP2 at its (rising) level, then enabled
  write32(pwr, kCsr2, kCsr2Ewup.put(0x3));
  EXPECT_EQ(kCsr2Wupf.get(csr2()), 1u << 1);
  EXPECT_THROW(pwr.wakeup_pin(7), std::out_of_range);
}

// PWR_CSR1 EIWUP and WUIF: the RTC's events wake the chip from Standby only with EIWUP; WUIF
// follows the internal wake-up line.
TEST_F(PwrLowPower, TheRtcsEventsWakeFromStandbyWithEiwup) {
  write32(pwr, kCr1, cr1() | kCr1Pdds);
  core_sleeps(true);
  pwr.internal_wakeup().raise();
  EXPECT_TRUE(csr1() & kCsr1Wuif);
  run_for(1 * kMs);
  EXPECT_TRUE(exits.empty()) << "EIWUP clear";
  pwr.internal_wakeup().lower();
  EXPECT_FALSE(csr1() & kCsr1Wuif);
  write32(pwr, kCsr1, kCsr1Eiwup);
  pwr.internal_wakeup().raise();
  run_for(kStandby);
  ASSERT_EQ(exits.size(), 1u);
  pwr.reset();
  EXPECT_TRUE(csr1() & kCsr1Eiwup) << "kept by the Standby's reset";
  EXPECT_TRUE(csr1() & kCsr1Wuif) << "the line is still high";
}

// RM0385 4.3.7: the wake-up flags must be clear to enter Standby; with one set the board keeps
// the chip in Sleep and says so once.
TEST_F(PwrLowPower, AWakeUpFlagSetKeepsTheChipOutOfStandby) {
  write32(pwr, kCsr2, kCsr2Ewup.put(1u << 0));
  pwr.wakeup_pin(1).raise();
  ASSERT_NE(kCsr2Wupf.get(csr2()), 0u);
  write32(pwr, kCr1, cr1() | kCr1Pdds);
  core_sleeps(true);
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Sleep);
  EXPECT_FALSE(pwr.standby().level());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Standby entered with a wake-up flag set"), std::string::npos) << notices[0];
}

// RM0385 "Debug MCU configuration register", DBG_STANDBY: "the digital part is not unpowered":
// no power-down of the 1.2 V domain, FCLK and HCLK kept; a wake-up still resets.
TEST_F(PwrLowPower, DbgStandbyKeepsTheDomainPowered) {
  pwr.debug_standby().raise();
  write32(pwr, kCr1, cr1() | kCr1Pdds);
  write32(pwr, kCsr2, kCsr2Ewup.put(1u << 0));
  core_sleeps(true);
  EXPECT_EQ(pwr.mode(), Pwr::Mode::Standby);
  EXPECT_FALSE(pwr.standby().level());
  EXPECT_TRUE(pwr.debug_clock().level());
  pwr.wakeup_pin(1).raise();
  run_for(kStandby);
  EXPECT_EQ(exits.size(), 1u);
}

// PWR_CSR1 SBF: "cleared only by a POR/PDR reset or by setting the CSBF bit"; a system reset
// outside Standby resets CSR2.
TEST_F(PwrLowPower, ASystemResetKeepsSbfAndClearsTheWakeUpPins) {
  write32(pwr, kCr1, cr1() | kCr1Pdds);
  core_sleeps(true);
  pwr.reset();
  core_wakes();
  write32(pwr, kCsr2, kCsr2Ewup.put(0x3F));
  pwr.reset();
  EXPECT_TRUE(csr1() & kCsr1Sbf);
  EXPECT_EQ(csr2(), 0u);
}

}  // namespace
