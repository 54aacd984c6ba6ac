// RCC, PWR and FLASH together, driven through the chip's documented order for entering
// over-drive at 216 MHz (RM0385 4.1.4): PLL on, ODEN / ODRDY, ODSWEN / ODSWRDY, flash
// latency, then the system clock switch.
#include <gtest/gtest.h>

#include <functional>

#include "periph/flash.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "test_support.h"

namespace {

using namespace sim;
using namespace sim::periph;
using periph_test::write32;

class ClockSequence : public ::testing::Test {
 protected:
  ClockSequence() {
    pwr.follow(rcc);
    rcc.add_clock_listener([this] { hclk_seen.push_back(rcc.hclk_hz()); });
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
  Flash flash;
  std::vector<std::uint64_t> hclk_seen;
};

TEST_F(ClockSequence, ToOverDriveAt216MHz) {
  write32(rcc, rcc::kApb1enr, bit(28)  /* PWREN */);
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
}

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
