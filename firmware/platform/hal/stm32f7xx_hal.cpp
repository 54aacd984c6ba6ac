#include "stm32f7xx_hal.h"

// The millisecond count, read through HAL_GetTick and written only by HAL_IncTick; declared in
// no header. Initialised data, placed after the application's data by the linker script.
extern "C" {
[[gnu::section(".data.uwTick")]] volatile std::uint32_t uwTick = 0;
}

HAL_StatusTypeDef HAL_Init() {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

[[gnu::weak]] void HAL_MspInit() {}

HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority) {
  HAL_SYSTICK_Config(HAL_RCC_GetHCLKFreq() / 1000U);  // ticks per ms
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
  return HAL_OK;
}

void HAL_IncTick() { uwTick = uwTick + 1U; }

std::uint32_t HAL_GetTick() { return uwTick; }

void HAL_Delay(std::uint32_t Delay) {
  const std::uint32_t tickstart = HAL_GetTick();
  while ((HAL_GetTick() - tickstart) < Delay) {
  }
}

HAL_StatusTypeDef hal_detail::wait_for_bits(const volatile std::uint32_t& reg, std::uint32_t mask, std::uint32_t value,
                                            std::uint32_t limit_ms) {
  const std::uint32_t tickstart = HAL_GetTick();
  while ((reg & mask) != value) {
    if ((HAL_GetTick() - tickstart) > limit_ms) return HAL_TIMEOUT;
  }
  return HAL_OK;
}
