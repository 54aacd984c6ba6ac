// PWR against RM0385 section 4: voltage scaling and over-drive with their ready flags.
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
