// Power controller: regulator voltage scale and over-drive.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"
#include "stm32f7xx_hal_def.h"

inline constexpr std::uint32_t PWR_REGULATOR_VOLTAGE_SCALE1 = PWR_CR1_VOS;  // VOS = 0b11
inline constexpr std::uint32_t PWR_OVERDRIVE_TIMEOUT_VALUE = 1000;          // ms

// Sets the regulator's voltage scale, then reads the field back once.
inline void __HAL_PWR_VOLTAGESCALING_CONFIG(std::uint32_t regulator) {
  modify_bits(PWR->CR1, PWR_CR1_VOS, regulator);
  [[maybe_unused]] volatile std::uint32_t tmpreg = PWR->CR1 & PWR_CR1_VOS;
}

extern "C" {
// PWR clocked, over-drive enabled and awaited, then the regulator switched to it and that
// awaited; each wait gives HAL_TIMEOUT after more than 1000 ms.
HAL_StatusTypeDef HAL_PWREx_EnableOverDrive();
}
