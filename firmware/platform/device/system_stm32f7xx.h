// The core clock variable and the reset-time system set-up of the STM32F746.
#pragma once

#include <cstdint>

extern "C" {

// Core clock (HCLK) in Hz: 16000000 at start, updated by every HCLK query of the HAL.
extern std::uint32_t SystemCoreClock;

// Runs from Reset_Handler before the RAM is initialised: floating-point unit accessible, clock
// controller back to its reset state (16 MHz HSI), vector table at the start of flash. Reads and
// writes no variable.
void SystemInit();
}
