#include "stm32f7xx_hal.h"

// Called by HAL_Init after the first tick set-up: 2 bits of pre-emption and 2 bits of
// sub-priority from here on, and the tick at the most urgent level.
void HAL_MspInit() {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_2);
  HAL_NVIC_SetPriority(SysTick_IRQn, 0, 0);
}
