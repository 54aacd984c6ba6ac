// The HAL layer of this firmware: the operations of ST's STM32F7xx HAL driver that the
// application calls, with the same names, types and behaviour, on our own register map. Only
// the branches this board uses exist; a selection outside them returns HAL_ERROR.
//
// This header brings in the whole layer and declares its core: initialisation, the 1 ms tick
// and the delay.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"
#include "stm32f7xx_hal_conf.h"
#include "stm32f7xx_hal_def.h"
#include "system_stm32f7xx.h"

#include "stm32f7xx_hal_cortex.h"
#include "stm32f7xx_hal_gpio.h"
#include "stm32f7xx_hal_pwr_ex.h"
#include "stm32f7xx_hal_rcc.h"
#include "stm32f7xx_hal_rcc_ex.h"
#include "stm32f7xx_hal_uart.h"

extern "C" {

// Grouping NVIC_PRIORITYGROUP_4, a 1 ms tick at TICK_INT_PRIORITY from the current HCLK, then
// HAL_MspInit. Always HAL_OK.
HAL_StatusTypeDef HAL_Init();
// Board-wide low-level set-up hook, called by HAL_Init. The default does nothing.
void HAL_MspInit();

// SysTick programmed for one interrupt per ms at the current HCLK (stored in SystemCoreClock),
// then given the pair (TickPriority, 0). Always HAL_OK.
HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority);
void HAL_IncTick();           // the tick handler's count: uwTick + 1
std::uint32_t HAL_GetTick();  // ms since the tick started; wraps modulo 2^32
// Busy wait while HAL_GetTick() - start < Delay: more than Delay - 1 and at most Delay ms.
void HAL_Delay(std::uint32_t Delay);
}

namespace hal_detail {
// The clock controllers' wait: until (reg & mask) == value, tested before each time check;
// HAL_TIMEOUT once more than limit_ms ticks have passed since the start of the wait.
HAL_StatusTypeDef wait_for_bits(const volatile std::uint32_t& reg, std::uint32_t mask, std::uint32_t value,
                                std::uint32_t limit_ms);
}  // namespace hal_detail
