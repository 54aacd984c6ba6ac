/*
 * Checks a kernel clock request for USART3, then puts its source into DCKCFGR2.
 */
#include "stm32f7xx_hal.h"

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit) {
  if ((PeriphClkInit->PeriphClockSelection & ~RCC_PERIPHCLK_USART3) != 0) return HAL_ERROR;
  if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART3) != 0) {
    if ((PeriphClkInit->Usart3ClockSelection & ~RCC_DCKCFGR2_USART3SEL) != 0) return HAL_ERROR;
    modify_bits(RCC->DCKCFGR2, RCC_DCKCFGR2_USART3SEL, PeriphClkInit->Usart3ClockSelection);
  }
  // A selection of 0 also ends here, with no register written.
  return HAL_OK;
}
