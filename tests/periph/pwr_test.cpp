// PWR against RM0385 section 4: voltage scaling and over-drive with their ready flags.
#include "periph/pwr.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::pwr;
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
  pwr.set_pll_enabled(true);
  EXPECT_FALSE(csr1() & kCsr1Vosrdy);
  run_for(100 * kUs);
  EXPECT_TRUE(csr1() & kCsr1Vosrdy);
  EXPECT_EQ(pwr.voltage_scale(), 1u);
  pwr.set_pll_enabled(false);
  run_for(100 * kUs);
  EXPECT_FALSE(csr1() & kCsr1Vosrdy);
}

TEST_F(PwrTest, VosWritableOnlyWhileThePllIsOff) {
  write32(pwr, kCr1, 0x4000);  // scale 3
  EXPECT_EQ(cr1() & kCr1Vos, 0x4000u);
  pwr.set_pll_enabled(true);
  write32(pwr, kCr1, 0xC000);
  EXPECT_EQ(cr1() & kCr1Vos, 0x4000u);
}

TEST_F(PwrTest, OverDriveReadyThenSwitch) {
  pwr.set_pll_enabled(true);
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
  pwr.set_pll_enabled(c.pll_on);
  write32(pwr, kCr1, pwr.read(kCr1) | kCr1Oden);
  sched.run_until(sched.now() + kOverDriveSwitch - 1);
  EXPECT_FALSE(pwr.read(kCsr1) & kCsr1Odrdy) << "not before its delay";
  sched.run_until(sched.now() + 10 * kMs);
  EXPECT_EQ((pwr.read(kCsr1) & kCsr1Odrdy) != 0, c.ready);
  EXPECT_EQ(pwr.voltage_scale(), c.pll_on ? (c.vos == 3 ? 1u : c.vos == 2 ? 2u : 3u) : 3u)
      << "the scale in force: the programmed one only while the PLL runs";
}

INSTANTIATE_TEST_SUITE_P(Pwr, OverDriveReady,
                         ::testing::Values(OverDriveCase{"Scale1PllOff", 3, false, true},
                                           OverDriveCase{"Scale2PllOff", 2, false, true},
                                           OverDriveCase{"Scale3PllOff", 1, false, false},
                                           OverDriveCase{"Scale1PllOn", 3, true, true},
                                           OverDriveCase{"Scale2PllOn", 2, true, true},
                                           OverDriveCase{"Scale3PllOn", 1, true, false},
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

TEST_F(PwrTest, SwitchStartsOnlyOnceOverDriveIsReady) {
  pwr.set_pll_enabled(true);
  write32(pwr, kCr1, cr1() | kCr1Oden | kCr1Odswen);  // ODSWEN too early
  run_for(kOverDriveSwitch);
  EXPECT_TRUE(csr1() & kCsr1Odrdy);
  EXPECT_FALSE(csr1() & kCsr1Odswrdy) << "the switch begins when ODRDY is set";
  run_for(kOverDriveSwitch);
  EXPECT_TRUE(csr1() & kCsr1Odswrdy);
}

TEST_F(PwrTest, ClearingOdenClearsOdswenAndTheFlags) {
  pwr.set_pll_enabled(true);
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
  pwr.set_pll_enabled(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(1 * kS);
  EXPECT_FALSE(csr1() & kCsr1Odrdy);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  run_for(1 * kS);
  EXPECT_FALSE(csr1() & kCsr1Odswrdy);
}

TEST_F(PwrTest, FaultOverDriveSwitchStuck) {
  pwr.faults.odswitch_stuck = true;
  pwr.set_pll_enabled(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(kOverDriveSwitch);
  EXPECT_TRUE(csr1() & kCsr1Odrdy);
  write32(pwr, kCr1, cr1() | kCr1Odswen);
  run_for(1 * kS);
  EXPECT_FALSE(csr1() & kCsr1Odswrdy);
}

TEST_F(PwrTest, FollowsTheRccPll) {
  Rcc rcc{sched, 8'000'000};
  pwr.follow(rcc);
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  run_for(1 * kMs);
  EXPECT_TRUE(csr1() & kCsr1Odrdy);
  EXPECT_TRUE(csr1() & kCsr1Vosrdy);
}

TEST_F(PwrTest, OverDriveBitsFrozenWhileThePllRunsTheSystem) {
  bool from_pll = true;
  pwr.set_sysclk_from_pll([&] { return from_pll; });
  write32(pwr, kCr1, cr1() | kCr1Oden);
  EXPECT_FALSE(cr1() & kCr1Oden);
  from_pll = false;
  write32(pwr, kCr1, cr1() | kCr1Oden);
  EXPECT_TRUE(cr1() & kCr1Oden);
  from_pll = true;
  write32(pwr, kCr1, cr1() & ~kCr1Oden);
  EXPECT_TRUE(cr1() & kCr1Oden) << "nor cleared";
}

TEST_F(PwrTest, BackupDomainWritableOnlyWithDbp) {
  Rcc rcc{sched, 8'000'000};
  pwr.follow(rcc);
  write32(rcc, rcc::kBdcr, rcc::kBdcrLseon);
  EXPECT_EQ(rcc.read(rcc::kBdcr), 0u) << "protected after reset";
  write32(pwr, kCr1, cr1() | kCr1Dbp);
  write32(rcc, rcc::kBdcr, rcc::kBdcrLseon);
  EXPECT_EQ(rcc.read(rcc::kBdcr), rcc::kBdcrLseon);
}

TEST_F(PwrTest, ResetDropsPendingFlags) {
  pwr.set_pll_enabled(true);
  write32(pwr, kCr1, cr1() | kCr1Oden);
  pwr.reset();
  EXPECT_EQ(cr1(), 0x0000C000u);
  run_for(1 * kMs);
  EXPECT_FALSE(csr1() & kCsr1Odrdy);
  EXPECT_TRUE(csr1() & kCsr1Vosrdy) << "the PLL still runs";
}

}  // namespace
