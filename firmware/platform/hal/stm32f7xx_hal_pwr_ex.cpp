/*
 * Brings up over-drive in two stages: a timeout waiting for ODRDY returns before ODSWEN is set,
 * leaving ODEN on.
 */
#include "stm32f7xx_hal.h"

using hal_detail::wait_for_bits;

HAL_StatusTypeDef HAL_PWREx_EnableOverDrive() {
  __HAL_RCC_PWR_CLK_ENABLE();
  set_bits(PWR->CR1, PWR_CR1_ODEN);
  if (wait_for_bits(PWR->CSR1, PWR_CSR1_ODRDY, PWR_CSR1_ODRDY, PWR_OVERDRIVE_TIMEOUT_VALUE) != HAL_OK)
    return HAL_TIMEOUT;
  set_bits(PWR->CR1, PWR_CR1_ODSWEN);
  return wait_for_bits(PWR->CSR1, PWR_CSR1_ODSWRDY, PWR_CSR1_ODSWRDY, PWR_OVERDRIVE_TIMEOUT_VALUE);
}
