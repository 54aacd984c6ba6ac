// The application: start order, banner, polling loop, key-press flag and clock set-up.
#pragma once

#include <cstdint>

#include "stm32f7xx_hal.h"

extern volatile std::uint8_t pressed;  // 1: at least one key press since the last report began
extern std::uint8_t txBuffer[42];      // start-up banner, sent whole with its final 0x00
extern std::uint8_t txBuffer2[23];     // key-press report, sent whole with its final 0x00

extern "C" {
// 216 MHz from the 8 MHz HSE through the main PLL, over-drive, 7 wait states, AHB /1, APB1 /4,
// APB2 /2, USART3 clocked from PCLK1, tick re-timed to 1 ms at the new HCLK.
void SystemClock_Config();
}
