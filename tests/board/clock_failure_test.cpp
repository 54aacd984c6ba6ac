// Every failure path of the clock set-up, with the board's fault switches: the state the
// set-up ends in, the frequencies the HAL reports, SystemCoreClock, the tick, the serial
// divisor taken from PCLK1, and the time each failing wait costs. A HAL clock wait gives up
// once more than its limit has elapsed in 1 ms ticks: after (limit, limit + 1 ms] of time.
#include <gtest/gtest.h>

#include <array>
#include <ostream>

#include "board_fixture.h"
#include "loop_run.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;

// The HAL calls of SystemClock_Config that can wait, in order.
constexpr std::array<const char*, 3> kWaitingCalls = {"HAL_RCC_OscConfig", "HAL_PWREx_EnableOverDrive",
                                                      "HAL_RCC_ClockConfig"};

struct ClockFailure {
  const char* name;
  sim::Faults faults;
  std::array<Time, 3> limits;  // the limit of the wait that gives up in each call, 0 for none
  std::uint32_t cfgr;
  std::uint32_t latency;
  std::uint32_t cr_on;   // RCC CR enable bits set at the end (HSEON, PLLON)
  std::uint32_t pwr_od;  // PWR CR1 ODEN / ODSWEN at the end
  std::uint32_t sysclk, hclk, pclk1, pclk2;
};

std::ostream& operator<<(std::ostream& os, const ClockFailure& f) { return os << f.name; }

sim::Faults faults(bool no_hse, bool pll_no_lock, bool od, bool odsw, bool sw, bool lat) {
  sim::Faults f;
  f.no_hse = no_hse;
  f.pll_no_lock = pll_no_lock;
  f.overdrive_stuck = od;
  f.odswitch_stuck = odsw;
  f.switch_stuck = sw;
  f.latency_stuck = lat;
  return f;
}

constexpr std::uint32_t kOd = c::kPwrCr1Oden | c::kPwrCr1Odswen;
constexpr std::uint32_t kHsePll = c::kCrHseon | c::kCrPllon;
constexpr std::uint32_t kHsi = d::kHsiHz;

const ClockFailure kClockFailures[] = {
    {"NoFault",
     {},
     {0, 0, 0},
     c::kCfgr216,
     7,
     kHsePll,
     kOd,
     d::kSysclk216,
     d::kSysclk216,
     d::kPclk1_216,
     d::kPclk2_216},
    // No HSE: the PLL part never runs, so the PLL stays off and the regulator in scale 3. Scale 1
    // is programmed all the same, and over-drive follows ODEN at the programmed scale whether the
    // PLL runs or not: ODRDY and ODSWRDY rise after their 45 us each. The clock call writes
    // latency 7 and AHB /1, finds no PLL ready and returns: fallback on HSI.
    {"NoHse",
     faults(true, false, false, false, false, false),
     {d::kHseTimeout, 0, 0},
     0,
     7,
     c::kCrHseon,
     kOd,
     kHsi,
     kHsi,
     kHsi,
     kHsi},
    // HSE ready, PLL never locks: PLLON stays set (scale 1 in force), over-drive completes.
    {"PllNoLock",
     faults(false, true, false, false, false, false),
     {d::kPllTimeout, 0, 0},
     0,
     7,
     kHsePll,
     kOd,
     kHsi,
     kHsi,
     kHsi,
     kHsi},
    // Over-drive flags: the clock call does not look at them; 216 MHz all the same.
    {"OverdriveStuck",
     faults(false, false, true, false, false, false),
     {0, d::kOverDriveTimeout, 0},
     c::kCfgr216,
     7,
     kHsePll,
     c::kPwrCr1Oden,
     d::kSysclk216,
     d::kSysclk216,
     d::kPclk1_216,
     d::kPclk2_216},
    {"OdSwitchStuck",
     faults(false, false, false, true, false, false),
     {0, d::kOverDriveTimeout, 0},
     c::kCfgr216,
     7,
     kHsePll,
     kOd,
     d::kSysclk216,
     d::kSysclk216,
     d::kPclk1_216,
     d::kPclk2_216},
    // SW holds the PLL code, SWS stays on HSI, the APB dividers are never written: everything
    // runs at 16 MHz and the tick follows the HCLK that SWS reports.
    {"SwitchStuck",
     faults(false, false, false, false, true, false),
     {0, 0, d::kSwitchTimeout},
     c::kCfgrSwPll,
     7,
     kHsePll,
     kOd,
     kHsi,
     kHsi,
     kHsi,
     kHsi},
    // The latency reads back 0: the clock call ends before the dividers and the switch.
    {"LatencyStuck",
     faults(false, false, false, false, false, true),
     {0, 0, 0},
     0,
     0,
     kHsePll,
     kOd,
     kHsi,
     kHsi,
     kHsi,
     kHsi},
};

// When main reaches MX_GPIO_Init on a board without faults (measured once).
Time healthy_pin_setup_time() {
  static const Time t = [] {
    Firmware fw;
    return fw.run_to("MX_GPIO_Init", 200 * kMs);
  }();
  return t;
}

class ClockFailures : public BoardTestP<ClockFailure> {};

TEST_P(ClockFailures, EndInTheStateOfTheDesignAfterTheirWaits) {
  const ClockFailure& f = GetParam();
  Firmware fw(f.faults);
  LoopRun loop(fw);
  for (const char* call : kWaitingCalls) loop.watch().watch(call);
  loop.watch().watch("HAL_RCCEx_PeriphCLKConfig");
  loop.run(2, 1 * kMs, f.limits[0] + f.limits[1] + f.limits[2]);  // set-up, banner, one whole pass

  // The time each call took: a failing wait costs (limit, limit + 1 ms], a healthy call only
  // the hardware's own start-up (the crystal's 2 ms at most), which may also precede the
  // failing wait in the same call (HSE ready, then the PLL that does not lock).
  const auto& w = loop.watch();
  const std::array<Time, 4> entries = {w.entry("HAL_RCC_OscConfig", 0), w.entry("HAL_PWREx_EnableOverDrive", 0),
                                       w.entry("HAL_RCC_ClockConfig", 0), w.entry("HAL_RCCEx_PeriphCLKConfig", 0)};
  Time total_limits = 0;
  unsigned failing = 0;
  for (std::size_t i = 0; i < kWaitingCalls.size(); ++i) {
    SCOPED_TRACE(kWaitingCalls[i]);
    const Time took = entries[i + 1] - entries[i];
    if (f.limits[i] == 0) {
      EXPECT_LT(took, 3 * kMs);
    } else {
      EXPECT_TRUE(in_range(took, f.limits[i], f.limits[i] + 1 * kMs + 3 * kMs));
      total_limits += f.limits[i];
      ++failing;
    }
  }
  // main reaches the pin set-up later by the waits' limits, less the start-up times that the
  // healthy board spends in those waits instead (the crystal's 2 ms at most).
  const Time late = loop.pin_setup() - healthy_pin_setup_time();
  if (failing == 0) {
    EXPECT_LT(loop.pin_setup(), healthy_pin_setup_time() + 1 * kMs);
  } else {
    EXPECT_TRUE(in_range(late, total_limits - 3 * kMs, total_limits + failing * kMs + d::kSlack))
        << "main reaches MX_GPIO_Init late";
  }

  // The state reached.
  EXPECT_EQ(fw.read32(c::RCC_CFGR), f.cfgr) << std::hex << fw.read32(c::RCC_CFGR);
  EXPECT_EQ(fw.read32(c::FLASH_ACR) & c::kAcrLatency, f.latency);
  EXPECT_EQ(fw.read32(c::RCC_CR) & (c::kCrHseon | c::kCrPllon | c::kCrHsebyp | c::kCrHsion), f.cr_on | c::kCrHsion);
  EXPECT_EQ(fw.read32(c::PWR_CR1) & kOd, f.pwr_od);
  EXPECT_EQ(fw.read32(c::RCC_PLLCFGR), (f.faults.no_hse ? c::kPllcfgrReset : c::kPllcfgr216));

  // What the rest of the system sees: the HAL's queries, the core clock variable, the tick.
  EXPECT_EQ(fw.call("HAL_RCC_GetSysClockFreq"), f.sysclk);
  EXPECT_EQ(fw.call("HAL_RCC_GetHCLKFreq"), f.hclk);
  EXPECT_EQ(fw.call("HAL_RCC_GetPCLK1Freq"), f.pclk1);
  EXPECT_EQ(fw.var32("SystemCoreClock"), f.hclk);
  EXPECT_EQ(fw.read32(c::SYST_RVR), d::systick_reload(f.hclk));
  EXPECT_EQ(fw.read32(c::SYST_CSR) & 0x7, 0x7u);
  EXPECT_EQ(fw.read8(c::kSysTickPriorityByte), 0x00u);
  EXPECT_EQ(fw.board().chip().rcc().hclk_hz(), f.hclk) << "the core runs at the HCLK the HAL reports";
  // (A query missing from the image fails FrequencyQueriesAreAllInTheImage on its own.)
  if (fw.board().symbol("HAL_RCC_GetPCLK2Freq")) {
    EXPECT_EQ(fw.call("HAL_RCC_GetPCLK2Freq"), f.pclk2);
  }

  // The tick is 1 ms in either state: the first pass lasts one 500 ms delay.
  EXPECT_TRUE(in_range(loop.delay_start(1) - loop.delay_start(0), d::kLoopDelay - 1 * kMs, d::kLoopDelay + d::kSlack));

  // The serial port takes its divisor from the live PCLK1: 468 at 54 MHz, 138 at 16 MHz, and
  // the banner goes out whole at that rate.
  const std::uint32_t brr = d::brr(f.pclk1);
  EXPECT_EQ(fw.read32(c::USART_BRR), brr);
  const auto msgs = fw.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].bytes, d::kBanner);
  const double bit_ps = d::bit_time_ps(brr, f.pclk1);
  for (const auto& frame : msgs[0].frames) EXPECT_NEAR(static_cast<double>(frame.bit_time), bit_ps, 1.0);
}

INSTANTIATE_TEST_SUITE_P(, ClockFailures, ::testing::ValuesIn(kClockFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// In the fallback the serial line runs at 16 MHz / 138 = 115,942 baud.
TEST_F(BoardTest, FallbackDivisorIs138For115942Baud) {
  sim::Faults f;
  f.no_hse = true;
  Firmware fw(f);
  fw.run_to("HAL_Delay", 3 * kS);
  EXPECT_EQ(fw.read32(c::USART_BRR), 138u);
  ASSERT_FALSE(fw.board().serial_frames().empty());
  EXPECT_NEAR(1e12 / static_cast<double>(fw.board().serial_frames()[0].bit_time), 115942.0, 1.0);
}

}  // namespace
}  // namespace board_test
