// From reset to the end of the clock set-up: the state main starts in (also when the core is
// reset while the chip runs at 216 MHz), the interrupt scheme and tick after HAL_Init, and the
// clock tree, tick and frequency queries after SystemClock_Config.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "board_fixture.h"

namespace board_test {
namespace {

namespace c = chip;
namespace d = design;

// A frequency query of the HAL called on the board. A query missing from the image is
// reported once, by FrequencyQueriesAreAllInTheImage; here it is left out.
void expect_query(Firmware& fw, const char* name, std::uint32_t hz) {
  if (fw.board().symbol(name)) {
    EXPECT_EQ(fw.call(name), hz) << name;
  }
}

std::uint32_t prigroup(Firmware& fw) { return (fw.read32(c::SCB_AIRCR) & c::kAircrPrigroup) >> c::kAircrPrigroupShift; }

// --- state at main ---

enum class Start { PowerOn, CoreResetAt216MHz };

std::ostream& operator<<(std::ostream& os, Start s) {
  return os << (s == Start::PowerOn ? "PowerOn" : "CoreResetAt216MHz");
}

class StateAtMain : public BoardTestP<Start> {};

TEST_P(StateAtMain, IsTheResetStateTheSystemRelieson) {
  Firmware fw;
  if (GetParam() == Start::CoreResetAt216MHz) {
    // Bring the chip to 216 MHz from the PLL, then reset the core only: the clock controller
    // keeps that state when Reset_Handler starts.
    fw.run_to("MX_GPIO_Init", 200 * kMs);
    ASSERT_EQ(fw.board().chip().rcc().hclk_hz(), d::kSysclk216);
    ASSERT_EQ(fw.read32(c::RCC_CFGR) & c::kCfgrSw, c::kCfgrSwPll);
    fw.machine().reset();
  }
  fw.run_to("main", 10 * kMs);

  EXPECT_EQ(fw.machine().reg(sim::Reg::SP), fw.sym("__initial_sp"));
  EXPECT_EQ(fw.machine().reg(sim::Reg::SP), 0x200004C0u);
  EXPECT_EQ(fw.machine().active_exception(), 0u) << "main runs in thread mode";
  EXPECT_EQ(fw.read32(c::SCB_VTOR), 0x08000000u);
  EXPECT_EQ(fw.read32(c::SCB_CPACR) & c::kCpacrCp10Cp11, c::kCpacrCp10Cp11);

  const std::uint32_t cr = fw.read32(c::RCC_CR);
  EXPECT_TRUE(cr & c::kCrHsion) << std::hex << cr;
  EXPECT_FALSE(cr & c::kCrHseon) << std::hex << cr;
  EXPECT_FALSE(cr & c::kCrCsson) << std::hex << cr;
  EXPECT_FALSE(cr & c::kCrPllon) << std::hex << cr;
  EXPECT_FALSE(cr & c::kCrHsebyp) << std::hex << cr;
  EXPECT_EQ(fw.read32(c::RCC_CFGR), 0u) << "HSI is the system clock, every prescaler 1";
  EXPECT_EQ(fw.read32(c::RCC_PLLCFGR), c::kPllcfgrReset);
  EXPECT_EQ(fw.read32(c::RCC_CIR), 0u);
  EXPECT_EQ(fw.board().chip().rcc().hclk_hz(), d::kHsiHz) << "the core runs from HSI";

  EXPECT_EQ(fw.var32("SystemCoreClock"), d::kHsiHz);
  EXPECT_EQ(fw.var32("uwTick"), 0u);
  EXPECT_EQ(fw.var8("pressed"), 0u);
  const auto banner = fw.read_bytes(fw.sym("txBuffer"), 42);
  EXPECT_EQ(std::string(banner.begin(), banner.end()), d::kBanner);
  const auto report = fw.read_bytes(fw.sym("txBuffer2"), 23);
  EXPECT_EQ(std::string(report.begin(), report.end()), d::kReport);

  ASSERT_EQ(fw.sym_size("huart3"), d::huart::kSize);
  const auto handle = fw.read_bytes(fw.sym("huart3"), d::huart::kSize);
  for (std::size_t i = 0; i < handle.size(); ++i) EXPECT_EQ(handle[i], 0u) << "huart3 byte " << i;

  // The stack region is cleared too, and no interrupt can occur yet.
  const std::uint32_t stack = fw.sym("STACK");
  const auto words = fw.read_bytes(stack, fw.sym("__initial_sp") - stack);
  std::size_t nonzero = 0;
  for (auto b : words) nonzero += b != 0;
  EXPECT_EQ(nonzero, 0u) << "bytes of the stack not cleared";
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(fw.read32(c::NVIC_ISER0 + 4 * i), 0u) << "ISER" << i;
  EXPECT_EQ(fw.read32(c::SYST_CSR) & 0x7, 0u) << "SysTick stopped";
}

INSTANTIATE_TEST_SUITE_P(, StateAtMain, ::testing::Values(Start::PowerOn, Start::CoreResetAt216MHz),
                         [](const auto& info) {
                           return info.param == Start::PowerOn ? "PowerOn" : "CoreResetAt216MHz";
                         });

// The four frequency queries must be in the image to be called on the board: nothing in the
// firmware itself may call HAL_RCC_GetPCLK2Freq, and a link that drops unused sections drops it.
TEST_F(BoardTest, FrequencyQueriesAreAllInTheImage) {
  Firmware fw;
  for (const char* name :
       {"HAL_RCC_GetSysClockFreq", "HAL_RCC_GetHCLKFreq", "HAL_RCC_GetPCLK1Freq", "HAL_RCC_GetPCLK2Freq"})
    EXPECT_TRUE(fw.board().symbol(name).has_value()) << "the firmware image has no " << name;
}

// --- after HAL_Init ---

TEST_F(BoardTest, HalInitLeavesGroupingFiveAndAOneMillisecondTickAtTheResetClock) {
  Firmware fw;
  fw.run_to("HAL_Init", 10 * kMs);
  const Time init = fw.now();
  fw.run_to("SystemClock_Config", 10 * kMs);  // HAL_Init has returned

  EXPECT_EQ(prigroup(fw), 5u) << "NVIC_PRIORITYGROUP_2";
  EXPECT_EQ(fw.read8(c::kSysTickPriorityByte), 0x00u);
  EXPECT_EQ(fw.read32(c::SYST_RVR), d::systick_reload(d::kHsiHz));
  EXPECT_EQ(fw.read32(c::SYST_CSR) & 0x7, 0x7u);
  EXPECT_EQ(fw.var32("SystemCoreClock"), d::kHsiHz);
  // The counter started a few microseconds ago: not a whole millisecond yet.
  EXPECT_LT(fw.now() - init, 1 * kMs);
  EXPECT_EQ(fw.var32("uwTick"), 0u);

  expect_query(fw, "HAL_RCC_GetSysClockFreq", d::kHsiHz);
  expect_query(fw, "HAL_RCC_GetHCLKFreq", d::kHsiHz);
  expect_query(fw, "HAL_RCC_GetPCLK1Freq", d::kHsiHz);
  expect_query(fw, "HAL_RCC_GetPCLK2Freq", d::kHsiHz);

  // From here on uwTick counts milliseconds: 20 ms later it has counted 20, give or take the
  // tick in progress, the two re-programmings of the clock set-up (each restarts the period
  // in progress) and the one early tick between the switch to 216 MHz and the new reload.
  const std::uint32_t before = fw.var32("uwTick");
  fw.run_for(20 * kMs);
  const std::uint32_t counted = fw.var32("uwTick") - before;
  EXPECT_GE(counted, 17u);
  EXPECT_LE(counted, 21u);
}

// --- after the clock set-up ---

TEST_F(BoardTest, ClockSetUpReaches216MHzWithTheTickRetimed) {
  Firmware fw;
  fw.run_to("MX_GPIO_Init", 200 * kMs);

  EXPECT_EQ(prigroup(fw), 5u);
  EXPECT_EQ(fw.read8(c::kSysTickPriorityByte), 0x00u);
  EXPECT_EQ(fw.read32(c::SYST_RVR), d::systick_reload(d::kSysclk216));
  EXPECT_EQ(fw.read32(c::SYST_CSR) & 0x7, 0x7u) << "counter on, interrupt on, processor clock";
  EXPECT_EQ(fw.var32("SystemCoreClock"), d::kSysclk216);

  EXPECT_EQ(fw.read32(c::RCC_PLLCFGR), c::kPllcfgr216);
  EXPECT_EQ(fw.read32(c::FLASH_ACR), 7u) << "7 wait states; prefetch and ART stay off";
  EXPECT_EQ(fw.read32(c::RCC_CFGR), c::kCfgr216);
  EXPECT_EQ(fw.read32(c::RCC_DCKCFGR2) & c::kDckcfgr2Usart3sel, 0u) << "USART3 from PCLK1";
  const std::uint32_t cr = fw.read32(c::RCC_CR);
  EXPECT_EQ(cr & (c::kCrHseon | c::kCrHserdy | c::kCrPllon | c::kCrPllrdy | c::kCrHsion),
            c::kCrHseon | c::kCrHserdy | c::kCrPllon | c::kCrPllrdy | c::kCrHsion)
      << std::hex << cr;
  EXPECT_FALSE(cr & c::kCrHsebyp) << "oscillator mode, not bypass";
  EXPECT_TRUE(fw.read32(c::RCC_APB1ENR) & c::kApb1enrPwr);
  EXPECT_EQ(fw.read32(c::PWR_CR1) & (c::kPwrCr1VosScale1 | c::kPwrCr1Oden | c::kPwrCr1Odswen),
            c::kPwrCr1VosScale1 | c::kPwrCr1Oden | c::kPwrCr1Odswen);

  expect_query(fw, "HAL_RCC_GetSysClockFreq", d::kSysclk216);
  expect_query(fw, "HAL_RCC_GetHCLKFreq", d::kSysclk216);
  expect_query(fw, "HAL_RCC_GetPCLK1Freq", d::kPclk1_216);
  expect_query(fw, "HAL_RCC_GetPCLK2Freq", d::kPclk2_216);
  EXPECT_EQ(fw.var32("SystemCoreClock"), d::kSysclk216) << "each HCLK query stores its result";

  // The board's own clock tree agrees: the core now runs at 216 MHz.
  EXPECT_EQ(fw.board().chip().rcc().hclk_hz(), d::kSysclk216);
  EXPECT_EQ(fw.board().chip().rcc().pclk1_hz(), d::kPclk1_216);
}

}  // namespace
}  // namespace board_test

namespace board_test {
namespace {

// The clock set-up returns to main with the stack as it found it, and the over-drive wait on a
// healthy board costs microseconds (the regulator's 45 us flags), not its 1000 ms limit. Every
// HAL call of SystemClock_Config starts from the same frame, so the stack pointer is the same
// at each entry. A core that replays instructions of a block it has already partly run (a
// push executed twice) breaks all three.
TEST_F(BoardTest, ClockSetUpKeepsTheStackBalancedAndWaitsOnlyAsLongAsTheHardware) {
  Firmware fw;
  fw.run_to("SystemClock_Config", 10 * kMs);
  const std::uint32_t sp_main = fw.machine().reg(sim::Reg::SP);
  Watch w(fw);
  std::map<std::string, std::uint32_t> sp;
  for (const char* f : {"HAL_RCC_OscConfig", "HAL_PWREx_EnableOverDrive", "HAL_RCC_ClockConfig",
                        "HAL_RCCEx_PeriphCLKConfig", "MX_GPIO_Init"})
    w.on_entry(f, 0, [&sp, f](Firmware& fw2, unsigned, Time) { sp[f] = fw2.machine().reg(sim::Reg::SP); });
  w.run_until_entries("MX_GPIO_Init", 1, fw.now() + 8 * kS);
  EXPECT_LT(w.entry("HAL_RCC_ClockConfig", 0) - w.entry("HAL_PWREx_EnableOverDrive", 0), 1 * kMs)
      << "over-drive ready and switch flags each rise within 45 us on a healthy board";
  EXPECT_EQ(sp["HAL_PWREx_EnableOverDrive"], sp["HAL_RCC_OscConfig"]);
  EXPECT_EQ(sp["HAL_RCC_ClockConfig"], sp["HAL_RCC_OscConfig"]);
  EXPECT_EQ(sp["HAL_RCCEx_PeriphCLKConfig"], sp["HAL_RCC_OscConfig"]);
  EXPECT_EQ(sp["MX_GPIO_Init"], sp_main) << "main's stack pointer after SystemClock_Config returned";
}

}  // namespace
}  // namespace board_test
