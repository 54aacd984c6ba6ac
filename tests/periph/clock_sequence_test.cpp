// RCC, PWR and FLASH together, driven through the chip's documented order for entering
// over-drive at 216 MHz (RM0385 4.1.4): PLL on, ODEN / ODRDY, ODSWEN / ODSWRDY, flash
// latency, then the system clock switch; and through the order reported on silicon, over-drive
// before the PLL is switched on.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "periph/flash.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using periph_test::connect_to_rcc;
using periph_test::write32;

class ClockSequence : public ::testing::Test {
 protected:
  ClockSequence() {
    connect_to_rcc(rcc, pwr);
    connect_to_rcc(rcc, flash);
    const auto keep = [this](const std::string& m) { notices.push_back(m); };
    rcc.set_notices(keep, 0x40023800);
    pwr.set_notices(keep, 0x40007000);
    flash.set_notices(keep, 0x40023C00);
    rcc.hclk().subscribe([this](std::uint64_t hz) { hclk_seen.push_back(hz); });
  }
  // Polls `done` every microsecond, as firmware spinning on a flag would; returns the time it
  // became true, or fails after `limit`.
  Time wait_for(const std::function<bool()>& done, Time limit) {
    const Time end = sched.now() + limit;
    while (!done()) {
      if (sched.now() >= end) {
        ADD_FAILURE() << "timed out";
        return sched.now();
      }
      sched.run_until(sched.now() + 1 * kUs);
    }
    return sched.now();
  }
  bool rcc_bit(std::uint32_t offset, std::uint32_t b) { return (rcc.read(offset) & b) != 0; }
  bool pwr_bit(std::uint32_t offset, std::uint32_t b) { return (pwr.read(offset) & b) != 0; }

  Scheduler sched;
  Rcc rcc{sched, 8'000'000};
  Pwr pwr{sched};
  Flash flash{sched};
  std::vector<std::uint64_t> hclk_seen;
  std::vector<std::string> notices;
};

TEST_F(ClockSequence, ToOverDriveAt216MHz) {
  write32(rcc, rcc::kApb1enr, bit(28) /* PWREN */);
  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Vos);  // scale 1, PLL still off
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrHseon);
  const Time hse = wait_for([&] { return rcc_bit(rcc::kCr, rcc::kCrHserdy); }, 100 * kMs);
  EXPECT_EQ(hse, 2 * kMs);
  write32(rcc, rcc::kPllcfgr, 0x22406C08);
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
  const Time pll = wait_for([&] { return rcc_bit(rcc::kCr, rcc::kCrPllrdy); }, 100 * kMs);
  EXPECT_EQ(pll - hse, 100 * kUs);
  EXPECT_TRUE(pwr_bit(pwr::kCsr1, pwr::kCsr1Vosrdy));

  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Oden);
  const Time od = wait_for([&] { return pwr_bit(pwr::kCsr1, pwr::kCsr1Odrdy); }, 1 * kS);
  EXPECT_EQ(od - pll, 45 * kUs);
  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Odswen);
  const Time sw = wait_for([&] { return pwr_bit(pwr::kCsr1, pwr::kCsr1Odswrdy); }, 1 * kS);
  EXPECT_EQ(sw - od, 45 * kUs);

  write32(flash, flash::kAcr, 7);
  EXPECT_EQ(flash.read(flash::kAcr) & flash::kAcrLatency, 7u);
  write32(rcc, rcc::kCfgr, rcc::kSwPll);
  wait_for([&] { return rcc::kCfgrSws.get(rcc.read(rcc::kCfgr)) == rcc::kSwPll; }, 5 * kS);
  write32(rcc, rcc::kCfgr, rcc.read(rcc::kCfgr) | rcc::kCfgrPpre1.put(0x5) | rcc::kCfgrPpre2.put(0x4));

  EXPECT_EQ(rcc.hclk_hz(), 216'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 54'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 108'000'000u);
  EXPECT_EQ(rcc.usart_kernel_hz(3), 54'000'000u);
  EXPECT_EQ(pwr.voltage_scale(), 1u);
  EXPECT_TRUE(pwr.overdrive_active());
  ASSERT_FALSE(hclk_seen.empty());
  EXPECT_EQ(hclk_seen.back(), 216'000'000u);
  EXPECT_TRUE(notices.empty()) << notices.front();
}

// Over-drive entered before PLLON (RM0385 PWR_CR1 / PWR_CSR1: nothing makes ODRDY wait for the
// PLL; firmware doing it this way runs on silicon), at the two scales that have over-drive:
// 216 MHz in scale 1 (latency 7), 168 MHz in scale 2 (latency 5). The scale becomes the one in
// force once the PLL runs; nothing is out of range at any step.
struct EarlyOverDrive {
  const char* name;
  std::uint32_t vos;
  std::uint32_t plln;  // HSE 8 MHz / 8 * N / 2
  std::uint32_t latency;
  unsigned scale;
};

class OverDriveFirst : public ClockSequence, public ::testing::WithParamInterface<EarlyOverDrive> {};

TEST_P(OverDriveFirst, ThenThePllAndTheSwitch) {
  const EarlyOverDrive& c = GetParam();
  write32(pwr, pwr::kCr1, pwr::kCr1Vos.put(c.vos));
  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Oden);
  wait_for([&] { return pwr_bit(pwr::kCsr1, pwr::kCsr1Odrdy); }, 1 * kMs);
  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Odswen);
  wait_for([&] { return pwr_bit(pwr::kCsr1, pwr::kCsr1Odswrdy); }, 1 * kMs);
  EXPECT_EQ(pwr.voltage_scale(), 3u) << "PLL off: scale 3 in force";
  EXPECT_FALSE(pwr_bit(pwr::kCsr1, pwr::kCsr1Vosrdy));
  write32(rcc, rcc::kCfgr, rcc::kCfgrPpre1.put(0x5) | rcc::kCfgrPpre2.put(0x4));
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrHseon);
  wait_for([&] { return rcc_bit(rcc::kCr, rcc::kCrHserdy); }, 100 * kMs);
  write32(rcc, rcc::kPllcfgr, 0x20400008 | (c.plln << 6));
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
  wait_for([&] { return rcc_bit(rcc::kCr, rcc::kCrPllrdy); }, 100 * kMs);
  EXPECT_TRUE(pwr_bit(pwr::kCsr1, pwr::kCsr1Vosrdy));
  EXPECT_EQ(pwr.voltage_scale(), c.scale);
  write32(flash, flash::kAcr, c.latency);
  write32(rcc, rcc::kCfgr, rcc.read(rcc::kCfgr) | rcc::kSwPll);
  wait_for([&] { return rcc::kCfgrSws.get(rcc.read(rcc::kCfgr)) == rcc::kSwPll; }, 1 * kMs);
  EXPECT_EQ(rcc.hclk_hz(), c.plln * 500'000ull);
  EXPECT_TRUE(pwr.overdrive_active());
  EXPECT_TRUE(notices.empty()) << notices.front();
}

INSTANTIATE_TEST_SUITE_P(, OverDriveFirst,
                         ::testing::Values(EarlyOverDrive{"Scale1At216MHz", 3, 432, 7, 1},
                                           EarlyOverDrive{"Scale2At168MHz", 2, 336, 5, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClockSequence, WithoutHseEverythingStaysOnHsi) {
  rcc.faults.no_hse = true;
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrHseon);
  sched.run_until(101 * kMs);  // the firmware's HSE time-out
  EXPECT_FALSE(rcc_bit(rcc::kCr, rcc::kCrHserdy));
  // Over-drive is tried anyway. Scale 1 is programmed (the reset value), so ODRDY rises although
  // the PLL is off and the regulator stays in scale 3 (RM0385 PWR_CR1 VOS: the scale is in force
  // only while the PLL runs).
  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Oden);
  sched.run_until(sched.now() + 45 * kUs);
  EXPECT_TRUE(pwr_bit(pwr::kCsr1, pwr::kCsr1Odrdy));
  EXPECT_EQ(pwr.voltage_scale(), 3u);
  write32(flash, flash::kAcr, 7);
  write32(rcc, rcc::kCfgr, 0);
  EXPECT_EQ(rcc.hclk_hz(), 16'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 16'000'000u);
  EXPECT_EQ(rcc.usart_kernel_hz(3), 16'000'000u);
}

}  // namespace

namespace {

// Start-up code that finds the system on the PLL selects the HSI and stops the PLL at once (the
// RCC takes the stop once the switch completes): for that moment PLLON is clear while HCLK is
// still the PLL's. Nothing runs out of its scale: no notice.
TEST_F(ClockSequence, LeavingThePllAtOnceIsNoOverClock) {
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrHseon);
  sched.run_until(3 * kMs);
  write32(rcc, rcc::kPllcfgr, 0x22406C08);
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) | rcc::kCrPllon);
  sched.run_until(4 * kMs);
  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Oden);
  sched.run_until(sched.now() + 100 * kUs);
  write32(pwr, pwr::kCr1, pwr.read(pwr::kCr1) | pwr::kCr1Odswen);
  sched.run_until(sched.now() + 100 * kUs);
  write32(flash, flash::kAcr, 7);
  write32(rcc, rcc::kCfgr, rcc::kSwPll);
  sched.run_until(sched.now() + 10 * kUs);
  ASSERT_EQ(rcc.hclk_hz(), 216'000'000u);
  write32(rcc, rcc::kCfgr, rcc::kSwHsi);
  write32(rcc, rcc::kCr, rcc.read(rcc::kCr) & ~rcc::kCrPllon);
  ASSERT_EQ(rcc.hclk_hz(), 216'000'000u) << "the switch away is under way";
  sched.run_until(sched.now() + 10 * kUs);
  EXPECT_EQ(rcc.hclk_hz(), 16'000'000u);
  EXPECT_TRUE(notices.empty()) << notices.front();
}

}  // namespace
