// The firmware's arithmetic, run on the host from the firmware's own headers: priority bytes,
// the UART divisor, the PLL word and the clock frequencies from register values.
#include <gtest/gtest.h>

#include <cstdint>

#include "hal_arith.h"
#include "stm32f7xx_hal_conf.h"

namespace {

using namespace hal_arith;

constexpr std::uint32_t GROUP_4 = 3;  // NVIC_PRIORITYGROUP_4: 4 bits pre-emption
constexpr std::uint32_t GROUP_2 = 5;  // NVIC_PRIORITYGROUP_2: 2 bits pre-emption, 2 bits sub-priority

// Register values of the full-speed clock tree.
constexpr std::uint32_t PLLCFGR_216MHZ = 0x22406C08;  // M 8, N 432, P /2, Q 2, HSE, bit 29
constexpr std::uint32_t CFGR_216MHZ =
    (0x2U << 2) | (0x2U << 0) | (0x5U << 10) | (0x4U << 13);  // SWS=SW=PLL, APB1 /4, APB2 /2

TEST(PriorityByte, PairsInUseUnderBothGroupings) {
  EXPECT_EQ(nvic_priority_byte(GROUP_4, 0, 0), 0x00);
  EXPECT_EQ(nvic_priority_byte(GROUP_4, 3, 3), 0x30);  // no sub-priority bits: the 3 is dropped
  EXPECT_EQ(nvic_priority_byte(GROUP_2, 0, 0), 0x00);
  EXPECT_EQ(nvic_priority_byte(GROUP_2, 3, 3), 0xF0);
}

TEST(PriorityByte, LevelsBeyondAFieldAreCutOffNotSaturated) {
  // Grouping 5: two bits each. Pre-emption 4 is 0b100: its mask keeps 0b00.
  EXPECT_EQ(nvic_priority_byte(GROUP_2, 4, 0), 0x00);
  EXPECT_EQ(nvic_priority_byte(GROUP_2, 5, 0), 0x40);
  EXPECT_EQ(nvic_priority_byte(GROUP_2, 0, 4), 0x00);
  EXPECT_EQ(nvic_priority_byte(GROUP_2, 0, 7), 0x30);
  EXPECT_EQ(nvic_priority_byte(GROUP_2, 7, 7), 0xF0);
  // Grouping 3: four pre-emption bits, no sub-priority at all.
  EXPECT_EQ(nvic_priority_byte(GROUP_4, 15, 0), 0xF0);
  EXPECT_EQ(nvic_priority_byte(GROUP_4, 16, 0), 0x00);
  EXPECT_EQ(nvic_priority_byte(GROUP_4, 17, 3), 0x10);
  EXPECT_EQ(nvic_priority_byte(GROUP_4, 0, 15), 0x00);
}

TEST(PriorityByte, FieldWidthsOfEveryGrouping) {
  // PRIGROUP 0..3 leave no sub-priority bits; 7 leaves no pre-emption bits.
  for (std::uint32_t group = 0; group <= 3; ++group) EXPECT_EQ(nvic_encode_priority(group, 9, 1), 9U) << group;
  EXPECT_EQ(nvic_encode_priority(4, 3, 1), 0b111U);          // 3 + 1 bits
  EXPECT_EQ(nvic_encode_priority(6, 1, 5), 0b1101U);         // 1 + 3 bits
  EXPECT_EQ(nvic_encode_priority(7, 1, 9), 0b1001U);         // 0 + 4 bits: the pre-emption level is gone
  EXPECT_EQ(nvic_encode_priority(8 + GROUP_2, 3, 3), 0xFU);  // the grouping is cut to 3 bits
}

TEST(PriorityByte, LeastUrgentLevelOfTheTick) { EXPECT_EQ(nvic_priority_byte(15U), 0xF0); }

TEST(UartDivisor, TruncatesTowardZero) {
  EXPECT_EQ(uart_brr_oversampling16(54'000'000, 115'200), 468);  // 468.75: not rounded to 469
  EXPECT_EQ(uart_brr_oversampling16(16'000'000, 115'200), 138);  // 138.89: not 139
  EXPECT_EQ(uart_brr_oversampling16(115'200 * 3 - 1, 115'200), 2);
}

TEST(UartDivisor, KeptTo16Bits) {
  EXPECT_EQ(uart_brr_oversampling16(216'000'000, 1'000), 216'000 & 0xFFFF);
  EXPECT_EQ(uart_brr_oversampling16(54'000'000, 0), 0);
}

TEST(PllWord, FullSpeedConfiguration) {
  EXPECT_EQ(pllcfgr_value(RCC_PLLCFGR_PLLSRC, 8, 432, 2, 2), PLLCFGR_216MHZ);
  EXPECT_EQ(pllcfgr_value(0, 16, 192, 2, 4), RCC_PLLCFGR_RESET_VALUE);  // the reset value, from HSI
}

TEST(Frequencies, FullSpeedRegisters) {
  const std::uint32_t sysclk = sysclk_hz(CFGR_216MHZ, PLLCFGR_216MHZ, HSE_VALUE, HSI_VALUE);
  EXPECT_EQ(sysclk, 216'000'000U);
  const std::uint32_t hclk = hclk_hz(sysclk, CFGR_216MHZ);
  EXPECT_EQ(hclk, 216'000'000U);
  EXPECT_EQ(pclk1_hz(hclk, CFGR_216MHZ), 54'000'000U);
  EXPECT_EQ(pclk2_hz(hclk, CFGR_216MHZ), 108'000'000U);
  EXPECT_EQ(hclk / 1000 - 1, 215'999U);  // the tick's reload
}

TEST(Frequencies, HsiFallback) {
  // Switch status HSI: 16 MHz whatever the PLL and the dividers of the switch field say.
  const std::uint32_t cfgr = 0;
  EXPECT_EQ(sysclk_hz(cfgr, PLLCFGR_216MHZ, HSE_VALUE, HSI_VALUE), 16'000'000U);
  EXPECT_EQ(sysclk_hz(0x2U /* SW = PLL, SWS still HSI */, PLLCFGR_216MHZ, HSE_VALUE, HSI_VALUE), 16'000'000U);
  EXPECT_EQ(hclk_hz(16'000'000, cfgr), 16'000'000U);
  EXPECT_EQ(pclk1_hz(16'000'000, cfgr), 16'000'000U);
  EXPECT_EQ(pclk2_hz(16'000'000, cfgr), 16'000'000U);
  EXPECT_EQ(uart_brr_oversampling16(pclk1_hz(16'000'000, cfgr), 115'200), 138);
  // The reserved switch status code 0b11 is answered with HSI too.
  EXPECT_EQ(sysclk_hz(0x3U << 2, PLLCFGR_216MHZ, HSE_VALUE, HSI_VALUE), 16'000'000U);
}

TEST(Frequencies, HseAndPllFromHsi) {
  EXPECT_EQ(sysclk_hz(0x1U << 2, 0, HSE_VALUE, HSI_VALUE), 8'000'000U);
  // The reset PLL word (HSI / 16 * 192 / 2) = 96 MHz.
  EXPECT_EQ(sysclk_hz(0x2U << 2, RCC_PLLCFGR_RESET_VALUE, HSE_VALUE, HSI_VALUE), 96'000'000U);
}

TEST(Frequencies, IntegerOrderOfThePllFormula) {
  // (input / M) * N / P, in that order: 8 MHz / 3 = 2666666, * 100 = 266666600, / 2.
  const std::uint32_t pllcfgr = pllcfgr_value(RCC_PLLCFGR_PLLSRC, 3, 100, 2, 2);
  EXPECT_EQ(sysclk_hz(0x2U << 2, pllcfgr, HSE_VALUE, HSI_VALUE), 133'333'300U);
}

TEST(Frequencies, PllWithoutAnInputDividerGivesZero) {
  // PLLM = 0 is a setting the chip forbids; the divide instruction gives 0, and so does the
  // query, rather than a division fault on the host.
  const std::uint32_t pllcfgr = pllcfgr_value(RCC_PLLCFGR_PLLSRC, 0, 432, 2, 9);
  EXPECT_EQ(sysclk_hz(0x2U << 2, pllcfgr, HSE_VALUE, HSI_VALUE), 0U);
}

TEST(Frequencies, EveryPrescalerCode) {
  const std::uint32_t ahb[16] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 64, 128, 256, 512};
  for (std::uint32_t code = 0; code < 16; ++code)
    EXPECT_EQ(hclk_hz(512'000'000, code << 4), 512'000'000U / ahb[code]) << "HPRE " << code;
  const std::uint32_t apb[8] = {1, 1, 1, 1, 2, 4, 8, 16};
  for (std::uint32_t code = 0; code < 8; ++code) {
    EXPECT_EQ(pclk1_hz(160'000'000, code << 10), 160'000'000U / apb[code]) << "PPRE1 " << code;
    EXPECT_EQ(pclk2_hz(160'000'000, code << 13), 160'000'000U / apb[code]) << "PPRE2 " << code;
  }
}

TEST(Configuration, BoardValues) {
  EXPECT_EQ(HSE_VALUE, 8'000'000U);
  EXPECT_EQ(HSI_VALUE, 16'000'000U);
  EXPECT_EQ(TICK_INT_PRIORITY, 0U);
  EXPECT_EQ(HSE_STARTUP_TIMEOUT, 100U);
}

// The same figures hold at compile time: the functions are constant expressions.
static_assert(uart_brr_oversampling16(54'000'000, 115'200) == 468);
static_assert(nvic_priority_byte(GROUP_2, 3, 3) == 0xF0);
static_assert(sysclk_hz(CFGR_216MHZ, PLLCFGR_216MHZ, 8'000'000, 16'000'000) == 216'000'000);

}  // namespace
