// Core peripherals: priority grouping, priorities and enables of the NVIC, and SysTick.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"

// PRIGROUP values, named after the number of pre-emption bits they leave.
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_0 = 0x7;  // 0 bits pre-emption, 4 bits sub-priority
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_1 = 0x6;  // 1 bit, 3 bits
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_2 = 0x5;  // 2 bits, 2 bits
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_3 = 0x4;  // 3 bits, 1 bit
inline constexpr std::uint32_t NVIC_PRIORITYGROUP_4 = 0x3;  // 4 bits, 0 bits

inline constexpr std::uint32_t SYSTICK_CLKSOURCE_HCLK_DIV8 = 0x0;
inline constexpr std::uint32_t SYSTICK_CLKSOURCE_HCLK = SysTick_CTRL_CLKSOURCE_Msk;

extern "C" {

// PRIGROUP = PriorityGroup cut to 3 bits, written with the key 0x05FA, other bits unchanged.
void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup);
// The pair encoded under the grouping in force now, written to the exception's priority byte.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, std::uint32_t PreemptPriority, std::uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);

// Reload TicksNumb - 1, least urgent priority, count cleared, counter and interrupt on, clocked
// from HCLK. 0 on success; 1, touching nothing, for a count outside 1..0x1000000.
std::uint32_t HAL_SYSTICK_Config(std::uint32_t TicksNumb);
// SYSTICK_CLKSOURCE_HCLK sets the clock-source bit, any other value clears it.
void HAL_SYSTICK_CLKSourceConfig(std::uint32_t CLKSource);
void HAL_SYSTICK_IRQHandler();  // calls HAL_SYSTICK_Callback
void HAL_SYSTICK_Callback();    // weak; the default does nothing
}
