// The interrupt handlers of the application, bound by name in the vector table.
#pragma once

extern "C" {
void SysTick_Handler();
void USART3_IRQHandler();
void EXTI15_10_IRQHandler();
}
