// RCC against RM0385 section 5 and the datasheet's oscillator timings.
#include "periph/rcc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

constexpr unsigned kRccIrq = 5;  // RCC global interrupt
// Enable and reset bits of the chip's table.
constexpr unsigned kApb1Usart3 = 18;
constexpr unsigned kApb1Pwr = 28;
constexpr unsigned kApb2Syscfg = 14;

using namespace sim;
using namespace sim::periph;
using namespace sim::periph::rcc;
using periph_test::IrqRecorder;
using periph_test::write32;

constexpr std::uint64_t kCrystalHz = 8'000'000;  // the board's HSE crystal
constexpr Time kHseStartup = 2 * kMs;            // datasheet typical, 8 MHz crystal
constexpr Time kPllLock = 100 * kUs;             // datasheet typical lock time
// The firmware's final PLL setting: HSE / 8 * 432 / 2, PLLQ 2, reserved bit 29 kept at 1.
constexpr std::uint32_t kPll216 = 0x22406C08;
constexpr std::uint32_t kCfgrPll = 0x2 | (0x5u << 10) | (0x4u << 13);  // SW PLL, APB1 /4, APB2 /2

class RccTest : public ::testing::Test {
 protected:
  void run_for(Time t) { sched.run_until(sched.now() + t); }
  std::uint32_t cr() { return rcc.read(kCr); }
  std::uint32_t sws() { return (rcc.read(kCfgr) >> 2) & 0x3; }
  // HSE on and ready, the main PLL configured from it and locked.
  void start_pll() {
    write32(rcc, kCr, cr() | kCrHseon);
    run_for(kHseStartup);
    ASSERT_TRUE(cr() & kCrHserdy);
    write32(rcc, kPllcfgr, kPll216);
    write32(rcc, kCr, cr() | kCrPllon);
    run_for(kPllLock);
    ASSERT_TRUE(cr() & kCrPllrdy);
  }

  RccTest() { irqs.watch(kRccIrq, rcc.irq()); }

  Scheduler sched;
  IrqRecorder irqs;
  Rcc rcc{sched, kCrystalHz};
};

struct ResetCase {
  std::uint32_t offset;
  const char* name;
  std::uint32_t value;
};

// Reset values from RM0385 5.3 (CR: HSION, HSIRDY, HSITRIM 16; the HSICAL byte of this part is 0).
const ResetCase kResetValues[] = {
    {kCr, "CR", 0x00000083},
    {kPllcfgr, "PLLCFGR", 0x24003010},
    {kCfgr, "CFGR", 0},
    {kCir, "CIR", 0},
    {kAhb1rstr, "AHB1RSTR", 0},
    {kAhb2rstr, "AHB2RSTR", 0},
    {kAhb3rstr, "AHB3RSTR", 0},
    {kApb1rstr, "APB1RSTR", 0},
    {kApb2rstr, "APB2RSTR", 0},
    {kAhb1enr, "AHB1ENR", 0x00100000},
    {kAhb2enr, "AHB2ENR", 0},
    {kAhb3enr, "AHB3ENR", 0},
    {kApb1enr, "APB1ENR", 0},
    {kApb2enr, "APB2ENR", 0},
    {kAhb1lpenr, "AHB1LPENR", 0x7EF7B7FF},
    {kAhb2lpenr, "AHB2LPENR", 0x000000F1},
    {kAhb3lpenr, "AHB3LPENR", 0x00000003},
    {kApb1lpenr, "APB1LPENR", 0xFFFFCBFF},
    {kApb2lpenr, "APB2LPENR", 0x04F77F33},
    {kBdcr, "BDCR", 0},
    {kCsr, "CSR", 0x0E000000},
    {kSscgr, "SSCGR", 0},
    {kPlli2scfgr, "PLLI2SCFGR", 0x24003000},
    {kPllsaicfgr, "PLLSAICFGR", 0x24003000},
    {kDckcfgr1, "DCKCFGR1", 0},
    {kDckcfgr2, "DCKCFGR2", 0},
};

TEST_F(RccTest, ResetValues) {
  for (const auto& c : kResetValues) {
    EXPECT_EQ(rcc.read(c.offset), c.value) << c.name;
    EXPECT_EQ(rcc.register_name(c.offset), c.name);
  }
  EXPECT_EQ(rcc.sysclk_source(), Rcc::SysclkSource::Hsi);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 16'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 16'000'000u);
}

TEST_F(RccTest, ReadyBitsAndCalibrationAreReadOnly) {
  write32(rcc, kCr, 0xFFFFFFFF);
  const std::uint32_t v = cr();
  EXPECT_EQ(v & (kCrHserdy | kCrPllrdy | kCrPlli2srdy | kCrPllsairdy), 0u);
  EXPECT_EQ(v & kCrHsical, 0u);
  EXPECT_EQ((v & kCrHsitrim) >> 3, 31u);
  EXPECT_TRUE(v & kCrHsirdy);
  write32(rcc, kCfgr, 0xFFFFFFFF);
  EXPECT_EQ(sws(), 0u) << "SWS is read-only";
}

TEST_F(RccTest, HseReadyAfterItsStartUpTime) {
  write32(rcc, kCr, cr() | kCrHseon);
  EXPECT_FALSE(cr() & kCrHserdy);
  run_for(kHseStartup - 1);
  EXPECT_FALSE(cr() & kCrHserdy);
  run_for(1);
  EXPECT_TRUE(cr() & kCrHserdy);
  EXPECT_TRUE(rcc.hse_ready());
}

TEST_F(RccTest, HseReadyFallsSixHseCyclesAfterSwitchOff) {
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  write32(rcc, kCr, cr() & ~kCrHseon);
  EXPECT_TRUE(cr() & kCrHserdy) << "not at once";
  run_for(749 * kNs);  // 6 cycles of 8 MHz = 750 ns
  EXPECT_TRUE(cr() & kCrHserdy);
  run_for(1 * kNs);
  EXPECT_FALSE(cr() & kCrHserdy);
}

// RM0385 RCC_CR HSEBYP: "can be written only if the HSE oscillator is disabled": a hardware
// lock, judged on HSEON (the enable bit), not on HSERDY, which falls 6 HSE cycles later.
TEST_F(RccTest, HseBypassWritableOnlyWhileHseOff) {
  write32(rcc, kCr, cr() | kCrHseon);
  write32(rcc, kCr, cr() | kCrHsebyp);
  EXPECT_FALSE(cr() & kCrHsebyp);
  run_for(kHseStartup);
  write32(rcc, kCr, cr() & ~kCrHseon);
  ASSERT_TRUE(cr() & kCrHserdy) << "the oscillator still runs for a few cycles";
  write32(rcc, kCr, cr() | kCrHsebyp);
  EXPECT_TRUE(cr() & kCrHsebyp) << "HSEON clear: disabled, writable";
  write32(rcc, kCr, cr() & ~kCrHsebyp);
  EXPECT_FALSE(cr() & kCrHsebyp);
  write32(rcc, kCr, cr() | kCrHsebyp | kCrHseon);
  EXPECT_TRUE(cr() & kCrHsebyp) << "set with HSEON in one write: judged on the state before it";
}

// RM0385 RCC_CR HSEBYP: bypass takes an external clock on OSC_IN. What the board puts there
// decides: a crystal needs the oscillator's amplifier (no clock in bypass mode), an external
// clock comes through either way, at once in bypass mode, after the start-up time otherwise.
struct HseInputCase {
  const char* name;
  OscillatorInput input;
  bool bypass;
  Time ready_at;  // 0: never
  bool notice;
};

const HseInputCase kHseInputs[] = {
    {"CrystalOscillator", OscillatorInput::Crystal, false, kHseStartup, false},
    {"CrystalBypassed", OscillatorInput::Crystal, true, 0, true},
    {"ExternalClockBypassed", OscillatorInput::ExternalClock, true, 750 * kNs, false},  // 6 cycles
    {"ExternalClockThroughTheOscillator", OscillatorInput::ExternalClock, false, kHseStartup, false},
};

class HseInput : public ::testing::TestWithParam<HseInputCase> {};

TEST_P(HseInput, ReadyAsTheBoardsInputAllows) {
  const HseInputCase& c = GetParam();
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz, {c.input, OscillatorInput::Crystal}};
  std::vector<std::string> notices;
  rcc.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40023800);
  write32(rcc, kCr, rcc.read(kCr) | (c.bypass ? kCrHsebyp : 0));
  write32(rcc, kCr, rcc.read(kCr) | kCrHseon);
  if (c.ready_at == 0) {
    sched.run_until(1 * kS);
    EXPECT_FALSE(rcc.read(kCr) & kCrHserdy);
  } else {
    sched.run_until(c.ready_at - 1);
    EXPECT_FALSE(rcc.read(kCr) & kCrHserdy);
    sched.run_until(c.ready_at);
    EXPECT_TRUE(rcc.read(kCr) & kCrHserdy);
  }
  EXPECT_EQ(notices.size(), c.notice ? 1u : 0u);
  if (c.notice && !notices.empty()) {
    EXPECT_NE(notices[0].find("RCC CR.HSEBYP"), std::string::npos) << notices[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Rcc, HseInput, ::testing::ValuesIn(kHseInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// RM0385 RCC_BDCR LSEBYP: the same for the LSE. The board's LSE is a 32.768 kHz crystal.
TEST_F(RccTest, LseBypassLockAndInput) {
  write32(rcc, kBdcr, kBdcrLseon);
  write32(rcc, kBdcr, kBdcrLseon | kBdcrLsebyp);
  EXPECT_FALSE(rcc.read(kBdcr) & kBdcrLsebyp) << "LSEON set: locked";
  run_for(2 * kS);
  ASSERT_TRUE(rcc.read(kBdcr) & kBdcrLserdy);
  write32(rcc, kBdcr, 0);
  ASSERT_TRUE(rcc.read(kBdcr) & kBdcrLserdy) << "still running for a few cycles";
  write32(rcc, kBdcr, kBdcrLsebyp);
  EXPECT_TRUE(rcc.read(kBdcr) & kBdcrLsebyp) << "LSEON clear: writable";
  run_for(1 * kMs);
  ASSERT_FALSE(rcc.read(kBdcr) & kBdcrLserdy);
  write32(rcc, kBdcr, kBdcrLsebyp | kBdcrLseon);
  run_for(10 * kS);
  EXPECT_FALSE(rcc.read(kBdcr) & kBdcrLserdy) << "a crystal in bypass mode gives no clock";

  Scheduler s2;
  Rcc clocked{s2, kCrystalHz, {OscillatorInput::Crystal, OscillatorInput::ExternalClock}};
  write32(clocked, kBdcr, kBdcrLsebyp | kBdcrLseon);
  s2.run_until(1 * kMs);
  EXPECT_TRUE(clocked.read(kBdcr) & kBdcrLserdy) << "an external 32.768 kHz clock: ready within cycles";
}

TEST_F(RccTest, PllLocksAfterItsLockTime) {
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  write32(rcc, kPllcfgr, kPll216);
  EXPECT_EQ(rcc.read(kPllcfgr), kPll216);
  write32(rcc, kCr, cr() | kCrPllon);
  run_for(kPllLock - 1);
  EXPECT_FALSE(cr() & kCrPllrdy);
  run_for(1);
  EXPECT_TRUE(cr() & kCrPllrdy);
  EXPECT_EQ(rcc.pll_p_hz(), 216'000'000u);
  EXPECT_EQ(rcc.pll_q_hz(), 216'000'000u);
}

TEST_F(RccTest, PllWaitsForItsInputOscillator) {
  write32(rcc, kPllcfgr, kPll216);
  write32(rcc, kCr, cr() | kCrHseon | kCrPllon);
  run_for(kHseStartup);
  EXPECT_TRUE(cr() & kCrHserdy);
  EXPECT_FALSE(cr() & kCrPllrdy);
  run_for(kPllLock);
  EXPECT_TRUE(cr() & kCrPllrdy);
}

TEST_F(RccTest, PllConfigurationLockedWhileThePllRuns) {
  start_pll();
  write32(rcc, kPllcfgr, 0x24003010);
  EXPECT_EQ(rcc.read(kPllcfgr), kPll216);
  write32(rcc, kCr, cr() & ~kCrPllon);
  EXPECT_TRUE(cr() & kCrPllrdy) << "the PLL takes a few input cycles to stop";
  write32(rcc, kPllcfgr, 0x24003010);
  EXPECT_EQ(rcc.read(kPllcfgr), 0x24003010u) << "disabled (PLLON clear): writable again";
  run_for(10 * kUs);
  EXPECT_FALSE(cr() & kCrPllrdy);
}

// Start-up code that finds the PLL running the system clock selects the HSI and stops the PLL
// and the HSE at once, before the switch has completed: the stops are taken and the sources
// keep running until the system clock has left them.
TEST_F(RccTest, StopsRequestedDuringTheSwitchAwayTakeEffectAfterIt) {
  start_pll();
  write32(rcc, kCfgr, kSwPll);
  run_for(1 * kUs);
  ASSERT_EQ(sws(), kSwPll);
  write32(rcc, kCfgr, 0);  // back to the HSI
  write32(rcc, kCr, cr() & ~(kCrHseon | kCrPllon));
  EXPECT_FALSE(cr() & (kCrHseon | kCrPllon)) << "the switch away is under way: the stops are taken";
  EXPECT_TRUE(cr() & kCrPllrdy) << "the PLL still runs the system clock";
  EXPECT_EQ(sws(), kSwPll);
  run_for(10 * kUs);
  EXPECT_EQ(sws(), 0u) << "on the HSI";
  EXPECT_FALSE(cr() & (kCrHserdy | kCrPllrdy)) << "both stopped once unused";
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
}

TEST_F(RccTest, ASourceInUseWithoutASwitchAwayCannotBeStopped) {
  start_pll();
  write32(rcc, kCfgr, kSwPll);
  run_for(1 * kUs);
  write32(rcc, kCr, cr() & ~(kCrHseon | kCrPllon));
  EXPECT_EQ(cr() & (kCrHseon | kCrPllon), kCrHseon | kCrPllon);
  run_for(10 * kUs);
  EXPECT_TRUE(cr() & kCrPllrdy);
  EXPECT_EQ(rcc.sysclk_hz(), 216'000'000u);
}

TEST_F(RccTest, OtherPllConfigurationsLockedWhileTheyRun) {
  write32(rcc, kCr, cr() | kCrPlli2son | kCrPllsaion);
  write32(rcc, kPlli2scfgr, 0x20003000);
  write32(rcc, kPllsaicfgr, 0x20003000);
  EXPECT_EQ(rcc.read(kPlli2scfgr), 0x24003000u);
  EXPECT_EQ(rcc.read(kPllsaicfgr), 0x24003000u);
  run_for(kPllLock);
  EXPECT_TRUE(cr() & kCrPlli2srdy);
  EXPECT_TRUE(cr() & kCrPllsairdy);
  write32(rcc, kPllcfgr, 0x24003011);
  EXPECT_EQ(rcc.read(kPllcfgr), 0x24003010u) << "PLLM is shared: held while PLLI2S or PLLSAI runs";
  // RM0385 RCC_PLLI2SCFGR / RCC_PLLSAICFGR: written only while the PLL is disabled, which is its
  // enable bit: writable again right after it is cleared, while the ready bit still falls.
  write32(rcc, kCr, cr() & ~(kCrPlli2son | kCrPllsaion));
  ASSERT_TRUE(cr() & kCrPlli2srdy);
  write32(rcc, kPlli2scfgr, 0x20003000);
  write32(rcc, kPllsaicfgr, 0x20003000);
  EXPECT_EQ(rcc.read(kPlli2scfgr), 0x20003000u);
  EXPECT_EQ(rcc.read(kPllsaicfgr), 0x20003000u);
}

// RM0385 RCC_PLLI2SCFGR / RCC_PLLSAICFGR: PLLI2SN and PLLSAIN codes outside 50..432 are "wrong
// configurations", as for the main PLL: no lock.
TEST_F(RccTest, PllI2sAndSaiWithNOutOfRangeNeverLock) {
  write32(rcc, kPlli2scfgr, 0x24000000 | (49u << 6));
  write32(rcc, kPllsaicfgr, 0x24000000 | (433u << 6));
  write32(rcc, kCr, cr() | kCrPlli2son | kCrPllsaion);
  run_for(10 * kMs);
  EXPECT_FALSE(cr() & (kCrPlli2srdy | kCrPllsairdy));
}

// RM0385 RCC_PLLCFGR PLLM and PLLN "Caution": VCO input 1 to 2 MHz, VCO output 100 to 432 MHz.
// Outside them (but with codes the manual allows) the chip is outside its datasheet limits, not stopped:
// the model locks at the frequency the dividers give and says so once.
struct VcoCase {
  const char* name;
  std::uint32_t m, n;  // from the HSI (16 MHz)
  const char* notice;  // part of the one notice, "" for none
};

const VcoCase kVcoCases[] = {
    {"InRange", 16, 432, ""},
    {"LowInput", 32, 200, "PLL: VCO input 0.5 MHz (PLLM 32) is outside the 1 to 2 MHz"},
    {"HighInput", 4, 100, "PLL: VCO input 4 MHz (PLLM 4) is outside the 1 to 2 MHz"},
    {"HighOutput", 8, 240, "PLL: VCO output 480 MHz (N 240) is outside the 100 to 432 MHz"},
    {"LowOutput", 16, 50, "PLL: VCO output 50 MHz (N 50) is outside the 100 to 432 MHz"},
};

class VcoRange : public ::testing::TestWithParam<VcoCase> {};

TEST_P(VcoRange, LocksAndSaysSoOutsideTheManualsRange) {
  const VcoCase& c = GetParam();
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz};
  std::vector<std::string> notices;
  rcc.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40023800);
  write32(rcc, kPllcfgr, 0x24000000 | (c.n << 6) | c.m);
  write32(rcc, kCr, rcc.read(kCr) | kCrPllon);
  sched.run_until(kPllLock);
  EXPECT_TRUE(rcc.read(kCr) & kCrPllrdy);
  EXPECT_EQ(rcc.pll_p_hz(), 16'000'000ull / c.m * c.n / 2);
  if (c.notice[0] == '\0') {
    EXPECT_TRUE(notices.empty());
  } else {
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(c.notice), std::string::npos) << notices[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Rcc, VcoRange, ::testing::ValuesIn(kVcoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RccTest, PllcfgrReservedBitsKeepTheirResetValue) {
  write32(rcc, kPllcfgr, 0);
  EXPECT_EQ(rcc.read(kPllcfgr), 0x20000000u) << "bit 29 reads 1";
  write32(rcc, kPllcfgr, 0xFFFFFFFF);
  EXPECT_EQ(rcc.read(kPllcfgr), 0x2F437FFFu);
}

TEST_F(RccTest, PllWithDividerOutOfRangeNeverLocks) {
  write32(rcc, kPllcfgr, (kPll216 & ~kPllcfgrPllm) | 1);  // PLLM = 1 is a wrong setting
  write32(rcc, kCr, cr() | kCrPllon);
  run_for(10 * kMs);
  EXPECT_FALSE(cr() & kCrPllrdy);
}

TEST_F(RccTest, SwsFollowsSwAfterTheSwitch) {
  start_pll();
  std::vector<std::uint64_t> hclk;
  rcc.hclk().subscribe([&](std::uint64_t hz) { hclk.push_back(hz); });
  sched.take_attention();
  write32(rcc, kCfgr, kCfgrPll);
  EXPECT_EQ(sws(), 0u) << "the switch is not instantaneous";
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  EXPECT_TRUE(hclk.empty());
  run_for(1 * kUs);  // a few cycles of both clocks
  EXPECT_EQ(sws(), 2u);
  EXPECT_EQ(hclk, std::vector<std::uint64_t>{216'000'000});
  EXPECT_EQ(rcc.sysclk().hz(), 216'000'000u);
  EXPECT_TRUE(rcc.sysclk_from_pll().level());
  EXPECT_TRUE(sched.attention());
}

TEST_F(RccTest, SwitchWaitsForAnUnreadySource) {
  write32(rcc, kCfgr, kSwHse);
  run_for(10 * kMs);
  EXPECT_EQ(sws(), 0u) << "HSE is off: no switch";
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  run_for(1 * kUs);
  EXPECT_EQ(sws(), 1u) << "the switch happens once the source is ready";
  EXPECT_EQ(rcc.sysclk_hz(), kCrystalHz);
}

TEST_F(RccTest, SwitchToPllRefusedWhileUnlocked) {
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  write32(rcc, kCfgr, kCfgrPll);
  run_for(1 * kMs);
  EXPECT_EQ(sws(), 0u);
  EXPECT_EQ(rcc.pclk1_hz(), 4'000'000u) << "HSI / 4 while the switch waits";
}

TEST_F(RccTest, ClockTreeOfTheFinalSetting) {
  start_pll();
  write32(rcc, kCfgr, kCfgrPll);
  run_for(1 * kUs);
  EXPECT_EQ(rcc.sysclk_source(), Rcc::SysclkSource::Pll);
  EXPECT_EQ(rcc.sysclk_hz(), 216'000'000u);
  EXPECT_EQ(rcc.hclk_hz(), 216'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 54'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 108'000'000u);
  EXPECT_EQ(rcc.usart_kernel_hz(3), 54'000'000u);
}

struct DividerCase {
  std::uint32_t hpre, ppre1, ppre2;
  std::uint64_t hclk, pclk1, pclk2;
};

// HPRE: 0xxx /1, 1000 /2 .. 1011 /16, 1100 /64 .. 1111 /512; PPRE: 0xx /1, 100 /2 .. 111 /16.
const DividerCase kDividers[] = {
    {0x0, 0x0, 0x0, 16'000'000, 16'000'000, 16'000'000}, {0x7, 0x3, 0x3, 16'000'000, 16'000'000, 16'000'000},
    {0x8, 0x4, 0x5, 8'000'000, 4'000'000, 2'000'000},    {0xB, 0x6, 0x7, 1'000'000, 125'000, 62'500},
    {0xC, 0x4, 0x4, 250'000, 125'000, 125'000},          {0xF, 0x0, 0x0, 31'250, 31'250, 31'250},
};

TEST_F(RccTest, BusPrescalersOnHsi) {
  for (const auto& c : kDividers) {
    write32(rcc, kCfgr, (c.hpre << 4) | (c.ppre1 << 10) | (c.ppre2 << 13));
    EXPECT_EQ(rcc.hclk_hz(), c.hclk) << "HPRE " << c.hpre;
    EXPECT_EQ(rcc.pclk1_hz(), c.pclk1) << "PPRE1 " << c.ppre1;
    EXPECT_EQ(rcc.pclk2_hz(), c.pclk2) << "PPRE2 " << c.ppre2;
  }
}

TEST_F(RccTest, Usart3KernelClockSelection) {
  start_pll();
  write32(rcc, kCfgr, kCfgrPll);
  run_for(1 * kUs);
  const struct {
    std::uint32_t sel;
    std::uint64_t hz;
  } cases[] = {{0, 54'000'000}, {1, 216'000'000}, {2, 16'000'000}, {3, 0}};
  for (const auto& c : cases) {
    write32(rcc, kDckcfgr2, c.sel << 4);
    EXPECT_EQ(rcc.usart_kernel_hz(3), c.hz) << "USART3SEL " << c.sel;
  }
  write32(rcc, kBdcr, kBdcrLseon);
  run_for(2 * kS);
  EXPECT_EQ(rcc.usart_kernel_hz(3), 32'768u) << "LSE once it runs";
  write32(rcc, kDckcfgr2, 0);
  EXPECT_EQ(rcc.usart_kernel_hz(1), 108'000'000u) << "USART1 sits on APB2";
  EXPECT_THROW(rcc.usart_kernel_hz(9), std::out_of_range);
}

TEST_F(RccTest, RunningSourcesCannotBeStopped) {
  start_pll();
  write32(rcc, kCfgr, kCfgrPll);
  run_for(1 * kUs);
  write32(rcc, kCr, 0);
  EXPECT_TRUE(cr() & kCrPllon);
  EXPECT_TRUE(cr() & kCrHseon) << "HSE feeds the PLL that runs SYSCLK";
  EXPECT_FALSE(cr() & kCrHsion) << "HSI is not in use any more";
  run_for(1 * kMs);
  EXPECT_TRUE(cr() & kCrPllrdy);
  EXPECT_EQ(rcc.sysclk_hz(), 216'000'000u);
}

TEST_F(RccTest, FaultNoHse) {
  rcc.faults.no_hse = true;
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(100 * kMs);
  EXPECT_FALSE(cr() & kCrHserdy);
  EXPECT_TRUE(cr() & kCrHseon);
  write32(rcc, kPllcfgr, kPll216);
  write32(rcc, kCr, cr() | kCrPllon);
  write32(rcc, kCfgr, kCfgrPll);
  run_for(100 * kMs);
  EXPECT_FALSE(cr() & kCrPllrdy);
  EXPECT_EQ(sws(), 0u);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 4'000'000u);
}

TEST_F(RccTest, FaultPllNoLock) {
  rcc.faults.pll_no_lock = true;
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  write32(rcc, kPllcfgr, kPll216);
  write32(rcc, kCr, cr() | kCrPllon);
  run_for(100 * kMs);
  EXPECT_TRUE(cr() & kCrHserdy);
  EXPECT_FALSE(cr() & kCrPllrdy);
}

TEST_F(RccTest, FaultSwitchStuck) {
  rcc.faults.switch_stuck = true;
  start_pll();
  write32(rcc, kCfgr, kCfgrPll);
  run_for(5 * kS);
  EXPECT_EQ(sws(), 0u);
  EXPECT_EQ(rcc.hclk_hz(), 16'000'000u);
  write32(rcc, kCfgr, kSwHse);
  run_for(1 * kUs);
  EXPECT_EQ(sws(), 1u) << "only the switch to the PLL is stuck";
}

TEST_F(RccTest, ReadyInterruptFlagsAndClear) {
  write32(rcc, kCir, bit(kCirHse + kCirIeShift));
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  EXPECT_TRUE(rcc.read(kCir) & bit(kCirHse));
  EXPECT_TRUE(irqs.asserted(kRccIrq));
  write32(rcc, kCir, rcc.read(kCir) | bit(kCirHse + kCirClearShift));
  EXPECT_FALSE(rcc.read(kCir) & bit(kCirHse));
  EXPECT_EQ(rcc.read(kCir) & 0x00FF0000u, 0u) << "clear bits read 0";
  EXPECT_FALSE(irqs.asserted(kRccIrq));
}

TEST_F(RccTest, ReadyFlagNotSetWhileItsInterruptIsDisabled) {
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  EXPECT_FALSE(rcc.read(kCir) & bit(kCirHse));
  EXPECT_FALSE(irqs.asserted(kRccIrq));
}

TEST_F(RccTest, EnableBitsAsGates) {
  EXPECT_TRUE(rcc.enabled(chip::Bus::Ahb1, kAhb1DtcmRam));
  EXPECT_FALSE(rcc.enabled(chip::Bus::Ahb1, kAhb1GpioA + 3));
  write32(rcc, kAhb1enr, rcc.read(kAhb1enr) | bit(kAhb1GpioA + 3));
  EXPECT_TRUE(rcc.enabled(chip::Bus::Ahb1, kAhb1GpioA + 3));
  write32(rcc, kApb1enr, bit(kApb1Usart3) | bit(kApb1Pwr));
  EXPECT_TRUE(rcc.enabled(chip::Bus::Apb1, kApb1Usart3));
  EXPECT_TRUE(rcc.enabled(chip::Bus::Apb1, kApb1Pwr));
  EXPECT_FALSE(rcc.enabled(chip::Bus::Apb2, kApb2Syscfg));
  write32(rcc, kApb1enr, bit(10));  // reserved bit
  EXPECT_FALSE(rcc.enabled(chip::Bus::Apb1, 10));
  EXPECT_THROW(rcc.enabled(chip::Bus::Apb1, 32), std::out_of_range);
  EXPECT_THROW(rcc.enabled(chip::Bus::Ppb, 0), std::invalid_argument);  // no enable register there
}

TEST_F(RccTest, APeripheralResetBitIsALine) {
  std::vector<bool> usart3;
  rcc.reset_line(chip::Bus::Apb1, kApb1Usart3).subscribe([&](bool held) { usart3.push_back(held); });
  write32(rcc, kApb1rstr, bit(kApb1Usart3));
  write32(rcc, kApb1rstr, bit(kApb1Usart3));  // still asserted: not a new reset
  write32(rcc, kApb1rstr, 0);
  EXPECT_EQ(usart3, (std::vector<bool>{true, false}));
  write32(rcc, kApb1rstr, bit(kApb1Usart3));
  rcc.reset();  // a system reset clears the register
  EXPECT_FALSE(rcc.reset_line(chip::Bus::Apb1, kApb1Usart3).level());
  EXPECT_THROW(rcc.reset_line(chip::Bus::Apb1, 32), std::out_of_range);
  EXPECT_THROW(rcc.reset_line(chip::Bus::Itcm, 0), std::invalid_argument);
}

TEST_F(RccTest, AnEnableBitIsALine) {
  Line& gpiod = rcc.enable_line(chip::Bus::Ahb1, kAhb1GpioA + 3);
  EXPECT_FALSE(gpiod.level());
  EXPECT_TRUE(rcc.enable_line(chip::Bus::Ahb1, kAhb1DtcmRam).level()) << "DTCMRAMEN is set at reset";
  write32(rcc, kAhb1enr, rcc.read(kAhb1enr) | bit(kAhb1GpioA + 3));
  EXPECT_TRUE(gpiod.level());
  rcc.reset();
  EXPECT_FALSE(gpiod.level());
}

// RM0385 clock tree: each block's clock behind its enable bit; the U(S)ARTs count the kernel
// clock DCKCFGR2 selects, the timers TIMxCLK, the others their bus clock.
TEST_F(RccTest, ABlocksClockRunsBehindItsEnableBit) {
  Clock& usart3 = rcc.block_clock(chip::block("USART3"));
  Clock& tim2 = rcc.block_clock(chip::block("TIM2"));
  Clock& gpioa = rcc.block_clock(chip::block("GPIOA"));
  EXPECT_EQ(&rcc.block_clock(chip::block("USART3")), &usart3) << "one clock per block";
  EXPECT_EQ(usart3.hz(), 0u);
  write32(rcc, kApb1enr, bit(kApb1Usart3) | bit(0));  // USART3EN, TIM2EN
  write32(rcc, kAhb1enr, rcc.read(kAhb1enr) | bit(kAhb1GpioA));
  EXPECT_EQ(usart3.hz(), 16'000'000u);  // PCLK1 on the HSI
  EXPECT_EQ(tim2.hz(), 16'000'000u);
  EXPECT_EQ(gpioa.hz(), 16'000'000u);
  write32(rcc, kCfgr, kCfgrPpre1.put(0x4));  // PCLK1 = HCLK / 2: the timers get twice PCLK1
  EXPECT_EQ(usart3.hz(), 8'000'000u);
  EXPECT_EQ(tim2.hz(), 16'000'000u);
  write32(rcc, kDckcfgr2, 0x2u << 4);  // USART3SEL: the HSI
  EXPECT_EQ(usart3.hz(), 16'000'000u);
  EXPECT_EQ(rcc.usart_kernel_clock(3).hz(), 16'000'000u);
  write32(rcc, kApb1enr, bit(0));
  EXPECT_EQ(usart3.hz(), 0u) << "its enable bit cleared: the U(S)ART stands still";
  EXPECT_EQ(rcc.usart_kernel_clock(3).hz(), 16'000'000u) << "the kernel clock itself runs on";
  EXPECT_THROW(rcc.block_clock(chip::block("EXTI")), std::invalid_argument);  // no enable bit
}

TEST_F(RccTest, PllonIsALine) {
  std::vector<bool> states;
  rcc.pll_on().subscribe([&](bool on) { states.push_back(on); });
  write32(rcc, kCr, cr() | kCrPllon);
  write32(rcc, kCr, cr() | kCrPllon);
  write32(rcc, kCr, cr() & ~kCrPllon);
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
}

TEST_F(RccTest, CsrRemoveFlagClearsResetFlags) {
  write32(rcc, kCsr, kCsrRmvf);
  EXPECT_EQ(rcc.read(kCsr), 0u);
  write32(rcc, kCsr, kCsrLsion);
  run_for(15 * kUs);  // LSI start-up, datasheet typical
  EXPECT_EQ(rcc.read(kCsr), kCsrLsion | kCsrLsirdy);
}

TEST(RccConstruction, RefusesAZeroCrystal) {
  Scheduler s;
  EXPECT_THROW(Rcc(s, 0), std::invalid_argument);
}

TEST_F(RccTest, SystemResetKeepsOnlyTheBackupDomainAndTheResetFlags) {
  write32(rcc, kCsr, kCsrRmvf);
  start_pll();
  write32(rcc, kCfgr, kCfgrPll);
  run_for(1 * kUs);
  write32(rcc, kBdcr, kBdcrLseon);
  write32(rcc, kApb1enr, bit(kApb1Usart3));
  std::vector<bool> pll;
  rcc.pll_on().subscribe([&](bool on) { pll.push_back(on); });
  rcc.reset();
  for (const auto& c : kResetValues) {
    if (c.offset == kBdcr || c.offset == kCsr) continue;
    EXPECT_EQ(rcc.read(c.offset), c.value) << c.name;
  }
  EXPECT_EQ(rcc.read(kCsr), kCsrSftrstf | kCsrPinrstf) << "the flags of a software reset";
  EXPECT_EQ(rcc.read(kBdcr), kBdcrLseon);
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);
  EXPECT_EQ(pll, (std::vector<bool>{false}));
  run_for(10 * kMs);
  EXPECT_EQ(cr(), 0x00000083u) << "nothing left over from before the reset";
}

}  // namespace

namespace {

// RM0385 RCC_CSR: the reset flags are set by their reset, cleared only by RMVF or a power reset.
// A power-on sets PORRSTF, BORRSTF and PINRSTF (the reset value 0x0E000000); a pin reset
// PINRSTF; SYSRESETREQ SFTRSTF, and PINRSTF with it, since the chip drives NRST low for every
// internal reset (silicon reads both after a software reset).
struct ResetFlagCase {
  const char* name;
  ResetCause cause;
  bool clear_first;     // RMVF before the reset
  std::uint32_t flags;  // CSR[31:24] after it
  bool keeps_backup;    // BDCR and the running LSE survive
};

const ResetFlagCase kResetFlagCases[] = {
    {"SoftwareAfterPowerOn", ResetCause::Software, false, 0x1E000000, true},
    {"SoftwareAfterRmvf", ResetCause::Software, true, 0x14000000, true},
    {"PinAfterRmvf", ResetCause::Pin, true, 0x04000000, true},
    {"PinAfterPowerOn", ResetCause::Pin, false, 0x0E000000, true},
    {"PowerOnAfterRmvf", ResetCause::PowerOn, true, 0x0E000000, false},
    // The watchdogs' resets: their own flag, and PINRSTF, NRST being driven low as for SYSRESETREQ.
    {"IndependentWatchdogAfterRmvf", ResetCause::IndependentWatchdog, true, 0x24000000, true},
    {"WindowWatchdogAfterRmvf", ResetCause::WindowWatchdog, true, 0x44000000, true},
    {"IndependentWatchdogAfterPowerOn", ResetCause::IndependentWatchdog, false, 0x2E000000, true},
    // Leaving Standby is a power reset (RM0385 "Power reset": "when exiting from Standby mode"),
    // which gives CSR its reset value; the backup domain runs on.
    {"StandbyAfterRmvf", ResetCause::Standby, true, 0x0E000000, true},
    {"StandbyWithoutRmvf", ResetCause::Standby, false, 0x0E000000, true},
};

class ResetFlags : public ::testing::TestWithParam<ResetFlagCase> {};

TEST_P(ResetFlags, EachResetAddsItsOwn) {
  const ResetFlagCase& c = GetParam();
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz};
  write32(rcc, kBdcr, kBdcrLseon);
  sched.run_until(2 * kS);
  ASSERT_TRUE(rcc.read(kBdcr) & kBdcrLserdy);
  if (c.clear_first) write32(rcc, kCsr, kCsrRmvf);
  write32(rcc, kCsr, rcc.read(kCsr) | kCsrLsion);
  rcc.reset(c.cause);
  EXPECT_EQ(rcc.read(kCsr), c.flags) << "LSION cleared, the flags as the reset leaves them";
  EXPECT_EQ(rcc.read(kBdcr), c.keeps_backup ? kBdcrLseon | kBdcrLserdy : 0u);
  sched.run_until(sched.now() + 1 * kS);
  EXPECT_EQ((rcc.read(kBdcr) & kBdcrLserdy) != 0, c.keeps_backup);
}

INSTANTIATE_TEST_SUITE_P(Rcc, ResetFlags, ::testing::ValuesIn(kResetFlagCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The 48 MHz clock (PLL48CLK, RM0385 RCC clock tree and DCKCFGR2 CK48MSEL): the main PLL's Q
// output while it is locked, or PLLSAI's P output.
TEST(RccClock48, FromPllQOrPllsaiPWhileLocked) {
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz};
  std::vector<std::uint64_t> seen;
  rcc.ck48_clock().subscribe([&](std::uint64_t hz) { seen.push_back(hz); });
  EXPECT_EQ(rcc.ck48_hz(), 0u) << "the PLL is off";
  // The reset PLLCFGR: HSI / 16 * 192 / Q 4 = 48 MHz.
  write32(rcc, kCr, rcc.read(kCr) | kCrPllon);
  sched.run_until(kPllLock);
  EXPECT_EQ(rcc.ck48_hz(), 48'000'000u);
  EXPECT_EQ(rcc.ck48_clock().hz(), 48'000'000u);
  // PLLSAI: HSI / 16 * N 192 / P 4 (PLLSAIP 01) = 48 MHz; selected before it locks: 0.
  write32(rcc, kPllsaicfgr, (rcc.read(kPllsaicfgr) & ~0x3FFC0u) | (192u << 6) | (1u << 16));
  write32(rcc, kDckcfgr2, kDckcfgr2Ck48msel);
  EXPECT_EQ(rcc.ck48_hz(), 0u);
  write32(rcc, kCr, rcc.read(kCr) | kCrPllsaion);
  sched.run_until(sched.now() + kPllLock);
  EXPECT_EQ(rcc.ck48_hz(), 48'000'000u);
  write32(rcc, kCr, rcc.read(kCr) & ~kCrPllsaion);
  sched.run_until(sched.now() + kUs);
  EXPECT_EQ(rcc.ck48_hz(), 0u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{48'000'000, 0, 48'000'000, 0}));
}

// RM0385 IWDG: while the watchdog runs the LSI is forced on; LSION keeps software's value.
TEST(RccLsi, ForcedOnWhileTheIwdgAsksAndItsClockFollowsLsirdy) {
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz};
  EXPECT_EQ(rcc.lsi_clock().hz(), 0u);
  rcc.lsi_forced().raise();
  sched.run_until(40 * kUs);  // start-up 15 us typical
  EXPECT_EQ(rcc.read(kCsr) & (kCsrLsion | kCsrLsirdy), kCsrLsirdy.mask());
  EXPECT_EQ(rcc.lsi_clock().hz(), 32'000u);
  write32(rcc, kCsr, kCsrLsion);
  write32(rcc, kCsr, 0);
  sched.run_until(sched.now() + 1 * kMs);
  EXPECT_TRUE(rcc.read(kCsr) & kCsrLsirdy) << "LSION clear does not stop a forced LSI";
  rcc.lsi_forced().lower();
  sched.run_until(sched.now() + 1 * kMs);
  EXPECT_FALSE(rcc.read(kCsr) & kCsrLsirdy);
  EXPECT_EQ(rcc.lsi_clock().hz(), 0u);
}

// The memories' Sleep-mode enables are not modelled and say so under their manual names (RM0385
// RCC_AHB1LPENR: AXILPEN bit 13, FLITFLPEN bit 15); LSEDRV, the crystal amplifier's drive, lies
// below the board and is not reported.
TEST(RccFields, UnmodelledFieldsAreReportedUnderTheirNames) {
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz};
  std::vector<std::string> notices;
  rcc.set_notices([&](const std::string& m) { notices.push_back(m); }, 0x40023800);
  write32(rcc, kAhb1lpenr, rcc.read(kAhb1lpenr) & ~(bit(13) | bit(15)));
  write32(rcc, kBdcr, kBdcrLsedrv.put(3));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "RCC AHB1LPENR.AXI (0x40023850 bit 13) is not modelled: kept, no effect");
  EXPECT_EQ(notices[1], "RCC AHB1LPENR.FLITF (0x40023850 bit 15) is not modelled: kept, no effect");
  EXPECT_EQ(rcc.read(kBdcr), kBdcrLsedrv.put(3)) << "kept";
}

struct RtcClockCase {
  const char* name;
  std::uint32_t bdcr;    // written after the oscillators are set up
  std::uint32_t rtcpre;  // CFGR RTCPRE
  bool lse, lsi, hse;    // which oscillators run
  std::uint64_t hz;      // RTCCLK
};

class RtcClock : public ::testing::TestWithParam<RtcClockCase> {};

// RM0385 5.3.20 RCC_BDCR RTCSEL, RTCEN, and 5.3.3 RCC_CFGR RTCPRE: RTCCLK is the LSE (01), the
// LSI (10) or HSE / RTCPRE (11), while the source runs and RTCEN is set.
TEST_P(RtcClock, TheSelectedSourceWhileItRunsAndRtcenIsSet) {
  const RtcClockCase& c = GetParam();
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz};
  if (c.lse) write32(rcc, kBdcr, kBdcrLseon);
  if (c.lsi) write32(rcc, kCsr, kCsrLsion);
  if (c.hse) write32(rcc, kCr, rcc.read(kCr) | kCrHseon);
  write32(rcc, kCfgr, kCfgrRtcpre.put(c.rtcpre));
  sched.run_until(2100 * kMs);  // the LSE's 2 s start-up
  write32(rcc, kBdcr, (rcc.read(kBdcr) & kBdcrLseon) | c.bdcr);
  EXPECT_EQ(rcc.rtc_clock().hz(), c.hz);
}

INSTANTIATE_TEST_SUITE_P(
    , RtcClock,
    ::testing::Values(RtcClockCase{"Lse", kBdcrRtcsel.put(1) | kBdcrRtcen, 0, true, false, false, 32768},
                      RtcClockCase{"Lsi", kBdcrRtcsel.put(2) | kBdcrRtcen, 0, false, true, false, 32000},
                      RtcClockCase{"HseBy8", kBdcrRtcsel.put(3) | kBdcrRtcen, 8, false, false, true, 1'000'000},
                      RtcClockCase{"HseRtcpre1GivesNone", kBdcrRtcsel.put(3) | kBdcrRtcen, 1, false, false, true, 0},
                      RtcClockCase{"WithoutRtcen", kBdcrRtcsel.put(1), 0, true, false, false, 0},
                      RtcClockCase{"LseNotStarted", kBdcrRtcsel.put(1) | kBdcrRtcen, 0, false, false, false, 0},
                      RtcClockCase{"NoSource", kBdcrRtcen, 0, true, true, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RccTest, RtcclkFollowsItsSourceAcrossAStopAndASystemReset) {
  // The LSI is reset by a system reset (RCC_CSR LSION), the LSE is not (backup domain).
  write32(rcc, kCsr, kCsrLsion);
  run_for(100 * kUs);
  write32(rcc, kBdcr, kBdcrRtcsel.put(2) | kBdcrRtcen);
  EXPECT_EQ(rcc.rtc_clock().hz(), 32000u);
  rcc.reset();
  EXPECT_EQ(rcc.rtc_clock().hz(), 0u) << "LSI off after the reset";
  EXPECT_EQ(rcc.read(kBdcr), kBdcrRtcsel.put(2) | kBdcrRtcen) << "BDCR kept";
  write32(rcc, kCsr, kCsrLsion);
  run_for(100 * kUs);
  EXPECT_EQ(rcc.rtc_clock().hz(), 32000u);
}

TEST_F(RccTest, BdrstResetsTheBackupDomainAndFreesRtcsel) {
  // RM0385 RCC_BDCR BDRST: "Resets the entire Backup domain"; RTCSEL "Once the RTC clock source
  // has been selected, it cannot be changed anymore unless the Backup domain is reset".
  write32(rcc, kBdcr, kBdcrLseon | kBdcrRtcsel.put(1) | kBdcrRtcen);
  run_for(2100 * kMs);
  EXPECT_EQ(rcc.rtc_clock().hz(), 32768u);
  write32(rcc, kBdcr, kBdcrLseon | kBdcrRtcsel.put(2) | kBdcrRtcen);
  EXPECT_EQ(kBdcrRtcsel.get(rcc.read(kBdcr)), 1u) << "fixed";
  std::vector<bool> line;
  rcc.backup_reset().subscribe([&](bool l) { line.push_back(l); });
  write32(rcc, kBdcr, kBdcrBdrst);
  EXPECT_EQ(rcc.read(kBdcr), kBdcrBdrst.mask());
  EXPECT_EQ(rcc.rtc_clock().hz(), 0u);
  write32(rcc, kBdcr, 0);
  write32(rcc, kBdcr, kBdcrRtcsel.put(2));
  EXPECT_EQ(kBdcrRtcsel.get(rcc.read(kBdcr)), 2u);
  EXPECT_EQ(line, (std::vector<bool>{true, false}));
}

TEST(RccLse, ABoardWithoutTheCrystalNeverHasAnLse) {
  // The board's description may fit no LSE crystal (lse = 0): LSEON then never gives LSERDY.
  Scheduler sched;
  Rcc rcc{sched, kCrystalHz, OscillatorInputs{.lse_hz = 0}};
  write32(rcc, kBdcr, kBdcrLseon | kBdcrRtcsel.put(1) | kBdcrRtcen);
  sched.run_until(10 * kS);
  EXPECT_FALSE(rcc.read(kBdcr) & kBdcrLserdy);
  EXPECT_EQ(rcc.rtc_clock().hz(), 0u);
}

TEST_F(RccTest, TheBackupDomainComesBackAfterAPowerCycleWithItsLseRunning) {
  write32(rcc, kBdcr, kBdcrLseon | kBdcrRtcsel.put(1) | kBdcrRtcen);
  run_for(2100 * kMs);
  const std::uint32_t kept = rcc.backup_domain();
  Scheduler s2;
  Rcc next{s2, kCrystalHz};
  next.restore_backup_domain(kept);
  EXPECT_EQ(next.read(kBdcr), kBdcrLseon | kBdcrLserdy | kBdcrRtcsel.put(1) | kBdcrRtcen);
  EXPECT_EQ(next.rtc_clock().hz(), 32768u) << "no new start-up";
}

}  // namespace

namespace {

// RM0385 "RCC AHB1 peripheral clock enable in low-power mode register" and its APB1 sibling: in
// Sleep mode a block is clocked only while its LPENR bit is set as well as its ENR bit.
TEST_F(RccTest, SleepModeGatesTheBlocksWhoseLowPowerEnableIsClear) {
  constexpr unsigned kTim2 = 0, kTim3 = 1;
  Clock& tim2 = rcc.block_clock(chip::block("TIM2"));
  Clock& tim3 = rcc.block_clock(chip::block("TIM3"));
  write32(rcc, kApb1enr, bit(kTim2) | bit(kTim3));
  const std::uint64_t hz = rcc.timer_clock_hz(chip::Bus::Apb1);
  ASSERT_EQ(tim2.hz(), hz);
  rcc.sleep_mode_input().raise();  // every LPENR bit set, as at reset: nothing changes
  EXPECT_TRUE(rcc.enabled(chip::Bus::Apb1, kTim2));
  EXPECT_EQ(tim2.hz(), hz);
  rcc.sleep_mode_input().lower();
  write32(rcc, kApb1lpenr, rcc.read(kApb1lpenr) & ~bit(kTim2));
  EXPECT_TRUE(rcc.enabled(chip::Bus::Apb1, kTim2)) << "LPENR acts in Sleep mode only";
  EXPECT_EQ(tim2.hz(), hz);
  rcc.sleep_mode_input().raise();
  EXPECT_FALSE(rcc.enabled(chip::Bus::Apb1, kTim2));
  EXPECT_EQ(tim2.hz(), 0u);
  EXPECT_EQ(tim3.hz(), hz);
  rcc.sleep_mode_input().lower();
  EXPECT_TRUE(rcc.enabled(chip::Bus::Apb1, kTim2));
  EXPECT_EQ(tim2.hz(), hz);
  EXPECT_FALSE(rcc.enabled(chip::Bus::Apb1, 2)) << "TIM4 is not enabled at all";
}

// RM0385 RCC_CR (HSEON, PLLON, PLLI2SON, PLLSAION "cleared by hardware when entering Stop or
// Standby mode"; HSION "set by hardware ... when leaving the Stop or Standby mode") and "Exiting
// Stop mode" (the HSI is the system clock): the clocks of the 1.2 V domain stop, the LSE and the
// LSI run on.
TEST_F(RccTest, StopTurnsThePllsAndTheHseOffAndLeavesOnTheHsi) {
  start_pll();
  write32(rcc, kCr, cr() | kCrPlli2son);
  write32(rcc, kCfgr, kCfgrPll);
  write32(rcc, kCsr, kCsrLsion);
  run_for(kPllLock);
  ASSERT_EQ(rcc.sysclk_source(), Rcc::SysclkSource::Pll);
  ASSERT_EQ(rcc.lsi_hz(), Rcc::kLsiHz);
  std::vector<bool> pll;
  rcc.pll_on().subscribe([&](bool on) { pll.push_back(on); });

  rcc.stop_mode_input().raise();
  EXPECT_EQ(cr() & (kCrHseon | kCrHserdy | kCrPllon | kCrPllrdy | kCrPlli2son | kCrPlli2srdy | kCrHsirdy), 0u);
  EXPECT_EQ(rcc.read(kCfgr) & 0xF, 0u) << "SW and SWS: the HSI";
  EXPECT_EQ(rcc.sysclk_hz(), 0u);
  EXPECT_EQ(rcc.hclk_hz(), 0u);
  EXPECT_EQ(rcc.pclk1_hz(), 0u);
  EXPECT_EQ(rcc.timer_clock_hz(chip::Bus::Apb1), 0u);
  EXPECT_EQ(rcc.usart_kernel_hz(3), 0u);
  EXPECT_EQ(pll, std::vector<bool>{false});
  run_for(1 * kS);
  EXPECT_EQ(rcc.sysclk_hz(), 0u) << "nothing starts again by itself";
  EXPECT_EQ(rcc.lsi_hz(), Rcc::kLsiHz);

  rcc.stop_mode_input().lower();
  EXPECT_EQ(cr() & (kCrHsion | kCrHsirdy | kCrHseon | kCrPllon), kCrHsion | kCrHsirdy);
  EXPECT_EQ(rcc.sysclk_source(), Rcc::SysclkSource::Hsi);
  EXPECT_EQ(rcc.sysclk_hz(), Rcc::kHsiHz);
  EXPECT_EQ(rcc.hclk_hz(), Rcc::kHsiHz);
  EXPECT_EQ(rcc.pclk1_hz(), Rcc::kHsiHz / 4) << "the prescalers are kept";
}

TEST_F(RccTest, StopFromTheHseWithTheHsiOffStartsTheHsiAtTheWakeUp) {
  write32(rcc, kCr, cr() | kCrHseon);
  run_for(kHseStartup);
  write32(rcc, kCfgr, 0x1);  // SW HSE
  run_for(1 * kUs);
  write32(rcc, kCr, cr() & ~kCrHsion);
  run_for(1 * kUs);
  ASSERT_FALSE(cr() & kCrHsirdy);
  write32(rcc, kCir, bit(kCirHsi + kCirIeShift));  // HSIRDYIE
  rcc.stop_mode_input().raise();
  EXPECT_EQ(rcc.sysclk_hz(), 0u);
  rcc.stop_mode_input().lower();
  EXPECT_EQ(cr() & (kCrHsion | kCrHsirdy), kCrHsion | kCrHsirdy);
  EXPECT_EQ(rcc.sysclk_hz(), Rcc::kHsiHz);
  EXPECT_TRUE(rcc.read(kCir) & bit(kCirHsi)) << "HSIRDYF: the HSI became ready";
}

// RM0385 "Debug MCU configuration register" (DBG_STOP): FCLK and HCLK come from the HSI, which
// stays on in Stop.
TEST_F(RccTest, ADebuggersClockKeepsTheHsiRunningInStop) {
  start_pll();
  write32(rcc, kCfgr, kCfgrPll);
  run_for(1 * kUs);
  rcc.debug_clock_input().raise();
  rcc.stop_mode_input().raise();
  EXPECT_EQ(rcc.sysclk_hz(), Rcc::kHsiHz);
  EXPECT_EQ(cr() & (kCrHseon | kCrPllon), 0u);
  rcc.stop_mode_input().lower();
  rcc.debug_clock_input().lower();
  EXPECT_EQ(rcc.sysclk_hz(), Rcc::kHsiHz);
}

}  // namespace
