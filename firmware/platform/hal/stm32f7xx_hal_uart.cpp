#include "hal_arith.h"
#include "stm32f7xx_hal.h"

namespace {

// The CR1 fields that the frame format and the mode occupy.
constexpr std::uint32_t UART_CR1_FIELDS =
    USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8;

// The flag wait of the UART operations: the flag is tested first; the wait gives up once
// Timeout ms or more have passed since its start, leaving the handle READY and unlocked with
// the transfer interrupts disabled.
HAL_StatusTypeDef wait_on_flag_until_timeout(UART_HandleTypeDef* huart, std::uint32_t Flag, std::uint32_t Timeout) {
  const std::uint32_t tickstart = HAL_GetTick();
  while ((huart->Instance->ISR & Flag) == 0) {
    if ((HAL_GetTick() - tickstart) >= Timeout) {
      clear_bits(huart->Instance->CR1, USART_CR1_TXEIE | USART_CR1_RXNEIE | USART_CR1_PEIE);
      clear_bits(huart->Instance->CR3, USART_CR3_EIE);
      huart->State = HAL_UART_STATE_READY;
      huart->Lock = HAL_UNLOCKED;
      return HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

// Frequency of USART3's kernel clock, as RCC DCKCFGR2 selects it.
std::uint32_t usart3_kernel_clock_hz() {
  switch (RCC->DCKCFGR2 & RCC_DCKCFGR2_USART3SEL) {
    case RCC_USART3CLKSOURCE_PCLK1: return HAL_RCC_GetPCLK1Freq();
    case RCC_USART3CLKSOURCE_SYSCLK: return HAL_RCC_GetSysClockFreq();
    case RCC_USART3CLKSOURCE_HSI: return HSI_VALUE;
    default: return LSE_VALUE;
  }
}

HAL_StatusTypeDef set_config(UART_HandleTypeDef* huart) {
  const UART_InitTypeDef& init = huart->Init;
  USART_TypeDef* const usart = huart->Instance;
  if (usart != USART3 || init.OverSampling != UART_OVERSAMPLING_16 ||
      (init.WordLength == UART_WORDLENGTH_9B && init.Parity == UART_PARITY_NONE)) {
    return HAL_ERROR;  // not supported by this layer
  }
  modify_bits(usart->CR1, UART_CR1_FIELDS, init.WordLength | init.Parity | init.Mode | init.OverSampling);
  modify_bits(usart->CR2, USART_CR2_STOP, init.StopBits);
  modify_bits(usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT, init.HwFlowCtl | init.OneBitSampling);
  usart->BRR = hal_arith::uart_brr_oversampling16(usart3_kernel_clock_hz(), init.BaudRate);
  return HAL_OK;
}

HAL_StatusTypeDef check_idle_state(UART_HandleTypeDef* huart) {
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  if ((huart->Instance->CR1 & USART_CR1_TE) != 0 &&
      wait_on_flag_until_timeout(huart, UART_FLAG_TEACK, HAL_UART_TIMEOUT_VALUE) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  if ((huart->Instance->CR1 & USART_CR1_RE) != 0 &&
      wait_on_flag_until_timeout(huart, UART_FLAG_REACK, HAL_UART_TIMEOUT_VALUE) != HAL_OK) {
    return HAL_TIMEOUT;
  }
  huart->State = HAL_UART_STATE_READY;
  huart->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

// ISR error flags (PE, FE, NE, ORE: bits 0..3) as HAL error codes, whose noise and framing
// bits are the other way round.
HAL_UART_ErrorTypeDef error_code(std::uint32_t isr_errors) {
  std::uint32_t code = isr_errors & (USART_ISR_PE | USART_ISR_ORE);
  if ((isr_errors & USART_ISR_FE) != 0) code |= HAL_UART_ERROR_FE;
  if ((isr_errors & USART_ISR_NE) != 0) code |= HAL_UART_ERROR_NE;
  return static_cast<HAL_UART_ErrorTypeDef>(code);
}

}  // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart) {
  if (huart == nullptr) return HAL_ERROR;
  if (huart->State == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);  // clock, pins and interrupt line of the port
  }
  huart->State = HAL_UART_STATE_BUSY;
  clear_bits(huart->Instance->CR1, USART_CR1_UE);
  if (set_config(huart) != HAL_OK) return HAL_ERROR;
  if (huart->AdvancedInit.AdvFeatureInit != UART_ADVFEATURE_NO_INIT) return HAL_ERROR;  // not supported
  clear_bits(huart->Instance->CR2, USART_CR2_LINEN | USART_CR2_CLKEN);
  clear_bits(huart->Instance->CR3, USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  set_bits(huart->Instance->CR1, USART_CR1_UE);
  return check_idle_state(huart);
}

[[gnu::weak]] void HAL_UART_MspInit(UART_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t Timeout) {
  if (huart->State != HAL_UART_STATE_READY) return HAL_BUSY;
  if (pData == nullptr || Size == 0) return HAL_ERROR;
  if (huart->Lock == HAL_LOCKED) return HAL_BUSY;
  huart->Lock = HAL_LOCKED;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->State = HAL_UART_STATE_BUSY_TX;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  while (huart->TxXferCount > 0) {
    huart->TxXferCount = huart->TxXferCount - 1U;
    if (wait_on_flag_until_timeout(huart, UART_FLAG_TXE, Timeout) != HAL_OK) return HAL_TIMEOUT;
    huart->Instance->TDR = *pData++;  // one frame
  }
  if (wait_on_flag_until_timeout(huart, UART_FLAG_TC, Timeout) != HAL_OK) return HAL_TIMEOUT;
  huart->State = HAL_UART_STATE_READY;
  huart->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

// This layer starts no interrupt-driven transfer, so a received character is dropped and an
// empty transmit register only masks its interrupt; the end of a transmission and the errors
// are reported through the callbacks.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart) {
  USART_TypeDef* const usart = huart->Instance;
  const std::uint32_t isr = usart->ISR;
  std::uint32_t errors = 0;
  if ((usart->CR1 & USART_CR1_PEIE) != 0) errors |= isr & USART_ISR_PE;
  if ((usart->CR3 & USART_CR3_EIE) != 0) errors |= isr & (USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE);
  if (errors != 0) {
    usart->ICR = errors;  // PECF, FECF, NCF, ORECF sit at the positions of their flags
    huart->ErrorCode = static_cast<HAL_UART_ErrorTypeDef>(huart->ErrorCode | error_code(errors));
  }
  if (huart->ErrorCode != HAL_UART_ERROR_NONE) {
    huart->State = HAL_UART_STATE_READY;
    HAL_UART_ErrorCallback(huart);
  }
  if ((isr & USART_ISR_RXNE) != 0 && (usart->CR1 & USART_CR1_RXNEIE) != 0) usart->RQR = USART_RQR_RXFRQ;
  if ((isr & USART_ISR_TXE) != 0 && (usart->CR1 & USART_CR1_TXEIE) != 0) clear_bits(usart->CR1, USART_CR1_TXEIE);
  if ((isr & USART_ISR_TC) != 0 && (usart->CR1 & USART_CR1_TCIE) != 0) {
    clear_bits(usart->CR1, USART_CR1_TCIE);
    huart->State = HAL_UART_STATE_READY;
    HAL_UART_TxCpltCallback(huart);
  }
}

[[gnu::weak]] void HAL_UART_TxCpltCallback(UART_HandleTypeDef*) {}
[[gnu::weak]] void HAL_UART_RxCpltCallback(UART_HandleTypeDef*) {}
[[gnu::weak]] void HAL_UART_ErrorCallback(UART_HandleTypeDef*) {}
