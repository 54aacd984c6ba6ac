// Clock controller, device part: peripheral clock enables and peripheral kernel clocks.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"
#include "stm32f7xx_hal_def.h"

// Sets a peripheral's enable bit, then reads it back once, so that the clock runs before the
// peripheral is first accessed.
inline void hal_rcc_clock_enable(volatile std::uint32_t& enr, std::uint32_t bit) {
  set_bits(enr, bit);
  [[maybe_unused]] volatile std::uint32_t tmpreg = enr & bit;
}

inline void __HAL_RCC_GPIOA_CLK_ENABLE() { hal_rcc_clock_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOAEN); }
inline void __HAL_RCC_GPIOB_CLK_ENABLE() { hal_rcc_clock_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOBEN); }
inline void __HAL_RCC_GPIOC_CLK_ENABLE() { hal_rcc_clock_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOCEN); }
inline void __HAL_RCC_GPIOD_CLK_ENABLE() { hal_rcc_clock_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIODEN); }
inline void __HAL_RCC_GPIOG_CLK_ENABLE() { hal_rcc_clock_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOGEN); }
inline void __HAL_RCC_GPIOH_CLK_ENABLE() { hal_rcc_clock_enable(RCC->AHB1ENR, RCC_AHB1ENR_GPIOHEN); }
inline void __HAL_RCC_USART3_CLK_ENABLE() { hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_USART3EN); }
inline void __HAL_RCC_PWR_CLK_ENABLE() { hal_rcc_clock_enable(RCC->APB1ENR, RCC_APB1ENR_PWREN); }
inline void __HAL_RCC_SYSCFG_CLK_ENABLE() { hal_rcc_clock_enable(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN); }

// RCC_PeriphCLKInitTypeDef.PeriphClockSelection: only USART3 is supported here.
inline constexpr std::uint32_t RCC_PERIPHCLK_USART3 = 0x100;

// USART3 kernel clock, in the USART3SEL field of RCC DCKCFGR2.
inline constexpr std::uint32_t RCC_USART3CLKSOURCE_PCLK1 = 0x0U << RCC_DCKCFGR2_USART3SEL_Pos;
inline constexpr std::uint32_t RCC_USART3CLKSOURCE_SYSCLK = 0x1U << RCC_DCKCFGR2_USART3SEL_Pos;
inline constexpr std::uint32_t RCC_USART3CLKSOURCE_HSI = 0x2U << RCC_DCKCFGR2_USART3SEL_Pos;
inline constexpr std::uint32_t RCC_USART3CLKSOURCE_LSE = 0x3U << RCC_DCKCFGR2_USART3SEL_Pos;

struct RCC_PeriphCLKInitTypeDef {
  std::uint32_t PeriphClockSelection;
  std::uint32_t Usart3ClockSelection;
};

extern "C" {
// Writes the kernel clock selection of each selected peripheral; returns at once. HAL_ERROR,
// touching nothing, for a selection other than USART3 or an invalid source.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
}
