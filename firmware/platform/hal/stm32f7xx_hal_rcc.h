// Clock controller: the HSE oscillator and the main PLL, the system clock switch with the bus
// dividers and the flash latency, and the frequency queries.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"
#include "stm32f7xx_hal_conf.h"
#include "stm32f7xx_hal_def.h"

// RCC_OscInitTypeDef.OscillatorType: only the HSE is supported here.
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_NONE = 0x0;
inline constexpr std::uint32_t RCC_OSCILLATORTYPE_HSE = 0x1;

// HSEState: only RCC_HSE_ON (oscillator mode) is supported here.
inline constexpr std::uint32_t RCC_HSE_OFF = 0x0;
inline constexpr std::uint32_t RCC_HSE_ON = RCC_CR_HSEON;
inline constexpr std::uint32_t RCC_HSE_BYPASS = RCC_CR_HSEBYP | RCC_CR_HSEON;

// PLL.PLLState: RCC_PLL_NONE (left as it is) and RCC_PLL_ON are supported here.
inline constexpr std::uint32_t RCC_PLL_NONE = 0x0;
inline constexpr std::uint32_t RCC_PLL_OFF = 0x1;
inline constexpr std::uint32_t RCC_PLL_ON = 0x2;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSI = 0x0;
inline constexpr std::uint32_t RCC_PLLSOURCE_HSE = RCC_PLLCFGR_PLLSRC;
inline constexpr std::uint32_t RCC_PLLP_DIV2 = 2;
inline constexpr std::uint32_t RCC_PLLP_DIV4 = 4;
inline constexpr std::uint32_t RCC_PLLP_DIV6 = 6;
inline constexpr std::uint32_t RCC_PLLP_DIV8 = 8;

// RCC_ClkInitTypeDef.ClockType: the clocks to configure.
inline constexpr std::uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1;
inline constexpr std::uint32_t RCC_CLOCKTYPE_HCLK = 0x2;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4;
inline constexpr std::uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8;

// SYSCLKSource: only the PLL is supported here.
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSI = RCC_CFGR_SW_HSI;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_HSE = RCC_CFGR_SW_HSE;
inline constexpr std::uint32_t RCC_SYSCLKSOURCE_PLLCLK = RCC_CFGR_SW_PLL;

inline constexpr std::uint32_t RCC_SYSCLK_DIV1 = 0x0;  // HPRE code: AHB = SYSCLK
// APB divider codes, in the PPRE1 field position for both buses.
inline constexpr std::uint32_t RCC_HCLK_DIV1 = 0x0;
inline constexpr std::uint32_t RCC_HCLK_DIV2 = RCC_CFGR_PPRE1_DIV2;
inline constexpr std::uint32_t RCC_HCLK_DIV4 = RCC_CFGR_PPRE1_DIV4;

inline constexpr std::uint32_t FLASH_LATENCY_7 = 7;  // wait states

// Limits of the clock waits, in ms of the tick.
inline constexpr std::uint32_t HSE_TIMEOUT_VALUE = HSE_STARTUP_TIMEOUT;
inline constexpr std::uint32_t PLL_TIMEOUT_VALUE = 100;
inline constexpr std::uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000;

struct RCC_PLLInitTypeDef {
  std::uint32_t PLLState;   // RCC_PLL_NONE, RCC_PLL_OFF or RCC_PLL_ON
  std::uint32_t PLLSource;  // RCC_PLLSOURCE_HSI or RCC_PLLSOURCE_HSE
  std::uint32_t PLLM;       // input divider, 2..63
  std::uint32_t PLLN;       // VCO multiplier, 50..432
  std::uint32_t PLLP;       // system clock divider, RCC_PLLP_DIVx
  std::uint32_t PLLQ;       // 48 MHz domain divider, 2..15
};

struct RCC_OscInitTypeDef {
  std::uint32_t OscillatorType;
  std::uint32_t HSEState;
  std::uint32_t LSEState;
  std::uint32_t HSIState;
  std::uint32_t HSICalibrationValue;
  std::uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
  std::uint32_t ClockType;
  std::uint32_t SYSCLKSource;
  std::uint32_t AHBCLKDivider;
  std::uint32_t APB1CLKDivider;
  std::uint32_t APB2CLKDivider;
};

extern "C" {

// The HSE (left as it is while it feeds the system clock), then the main PLL (HAL_ERROR while
// it is the system clock): HAL_ERROR for a selection not supported, HAL_TIMEOUT when a ready
// flag does not follow within its limit.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// Flash latency, AHB divider and system clock switch (latency first when it rises, last when
// it falls), then the APB dividers and the tick for the new HCLK.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency);

// Frequencies in Hz computed from the clock registers in force; nothing is cached. Every HCLK
// query, also the one inside a PCLK query, stores its result in SystemCoreClock.
std::uint32_t HAL_RCC_GetSysClockFreq();
std::uint32_t HAL_RCC_GetHCLKFreq();
std::uint32_t HAL_RCC_GetPCLK1Freq();
std::uint32_t HAL_RCC_GetPCLK2Freq();
}
