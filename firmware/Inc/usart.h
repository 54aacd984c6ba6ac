// The serial console port, USART3 on PD8 (transmit) and PD9 (receive).
#pragma once

#include "stm32f7xx_hal.h"

extern UART_HandleTypeDef huart3;

extern "C" {
// 115200 baud nominal, 8 data bits, no parity, 1 stop bit, no flow control.
void MX_USART3_UART_Init();
}
