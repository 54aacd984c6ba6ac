#include "stm32f7xx_it.h"

#include "stm32f7xx_hal.h"
#include "usart.h"

// The 1 ms tick.
void SysTick_Handler() {
  HAL_IncTick();
  HAL_SYSTICK_IRQHandler();
}

// Bound and enabled, but no USART3 interrupt source is ever enabled.
void USART3_IRQHandler() { HAL_UART_IRQHandler(&huart3); }

// EXTI lines 10..15: only line 13, the user key, is armed.
void EXTI15_10_IRQHandler() { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_13); }
