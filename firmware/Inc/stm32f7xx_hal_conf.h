// Build-time configuration of the HAL layer for this board.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t HSE_VALUE = 8000000;        // Hz: the board's 8 MHz crystal
inline constexpr std::uint32_t HSE_STARTUP_TIMEOUT = 100;  // ms the HSE is given to start
inline constexpr std::uint32_t HSI_VALUE = 16000000;       // Hz: the internal RC oscillator
inline constexpr std::uint32_t LSE_VALUE = 32768;          // Hz: the low-speed external crystal
inline constexpr std::uint32_t TICK_INT_PRIORITY = 0;      // pre-emption level of the 1 ms tick
