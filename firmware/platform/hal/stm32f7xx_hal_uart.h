// UART: set-up of a USART as an asynchronous port, polled transmission and the interrupt
// service of a handle.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"
#include "stm32f7xx_hal_def.h"

inline constexpr std::uint32_t UART_WORDLENGTH_7B = USART_CR1_M1;
inline constexpr std::uint32_t UART_WORDLENGTH_8B = 0x0;
inline constexpr std::uint32_t UART_WORDLENGTH_9B = USART_CR1_M0;
inline constexpr std::uint32_t UART_STOPBITS_1 = 0x0;
inline constexpr std::uint32_t UART_STOPBITS_2 = 0x2U << 12;
inline constexpr std::uint32_t UART_PARITY_NONE = 0x0;
inline constexpr std::uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
inline constexpr std::uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
inline constexpr std::uint32_t UART_MODE_RX = USART_CR1_RE;
inline constexpr std::uint32_t UART_MODE_TX = USART_CR1_TE;
inline constexpr std::uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;  // 0xC
inline constexpr std::uint32_t UART_HWCONTROL_NONE = 0x0;
inline constexpr std::uint32_t UART_HWCONTROL_RTS = USART_CR3_RTSE;
inline constexpr std::uint32_t UART_HWCONTROL_CTS = USART_CR3_CTSE;
inline constexpr std::uint32_t UART_HWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;
inline constexpr std::uint32_t UART_OVERSAMPLING_16 = 0x0;
inline constexpr std::uint32_t UART_OVERSAMPLING_8 = USART_CR1_OVER8;
inline constexpr std::uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0x0;
inline constexpr std::uint32_t UART_ONE_BIT_SAMPLE_ENABLE = USART_CR3_ONEBIT;
inline constexpr std::uint32_t UART_ADVFEATURE_NO_INIT = 0x0;

inline constexpr std::uint32_t UART_FLAG_TXE = USART_ISR_TXE;  // 0x80: transmit data register empty
inline constexpr std::uint32_t UART_FLAG_TC = USART_ISR_TC;    // 0x40: transmission complete
inline constexpr std::uint32_t UART_FLAG_TEACK = USART_ISR_TEACK;
inline constexpr std::uint32_t UART_FLAG_REACK = USART_ISR_REACK;

inline constexpr std::uint32_t HAL_UART_TIMEOUT_VALUE = 0x1FFFFFF;  // ms, for the enable acknowledgements

enum HAL_UART_StateTypeDef : std::uint32_t {
  HAL_UART_STATE_RESET = 0x00,
  HAL_UART_STATE_READY = 0x01,
  HAL_UART_STATE_BUSY = 0x02,
  HAL_UART_STATE_BUSY_TX = 0x12,
  HAL_UART_STATE_BUSY_RX = 0x22,
  HAL_UART_STATE_BUSY_TX_RX = 0x32,
  HAL_UART_STATE_TIMEOUT = 0x03,
  HAL_UART_STATE_ERROR = 0x04,
};

enum HAL_UART_ErrorTypeDef : std::uint32_t {
  HAL_UART_ERROR_NONE = 0x00,
  HAL_UART_ERROR_PE = 0x01,   // parity
  HAL_UART_ERROR_NE = 0x02,   // noise
  HAL_UART_ERROR_FE = 0x04,   // framing
  HAL_UART_ERROR_ORE = 0x08,  // overrun
  HAL_UART_ERROR_DMA = 0x10,
};

struct UART_InitTypeDef {
  std::uint32_t BaudRate;
  std::uint32_t WordLength;
  std::uint32_t StopBits;
  std::uint32_t Parity;
  std::uint32_t Mode;
  std::uint32_t HwFlowCtl;
  std::uint32_t OverSampling;
  std::uint32_t OneBitSampling;
};

struct UART_AdvFeatureInitTypeDef {
  std::uint32_t AdvFeatureInit;
  std::uint32_t TxPinLevelInvert;
  std::uint32_t RxPinLevelInvert;
  std::uint32_t DataInvert;
  std::uint32_t Swap;
  std::uint32_t OverrunDisable;
  std::uint32_t DMADisableonRxError;
  std::uint32_t AutoBaudRateEnable;
  std::uint32_t AutoBaudRateMode;
  std::uint32_t MSBFirst;
};

struct DMA_HandleTypeDef;  // no DMA is used: the handle's DMA pointers stay null

struct UART_HandleTypeDef {
  USART_TypeDef* Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  std::uint8_t* pTxBuffPtr;
  std::uint16_t TxXferSize;
  volatile std::uint16_t TxXferCount;
  std::uint8_t* pRxBuffPtr;
  std::uint16_t RxXferSize;
  volatile std::uint16_t RxXferCount;
  std::uint16_t Mask;
  DMA_HandleTypeDef* hdmatx;
  DMA_HandleTypeDef* hdmarx;
  HAL_LockTypeDef Lock;
  volatile HAL_UART_StateTypeDef State;
  volatile HAL_UART_ErrorTypeDef ErrorCode;
};
#if defined(__arm__)
static_assert(offsetof(UART_HandleTypeDef, AdvancedInit) == 36);
static_assert(offsetof(UART_HandleTypeDef, pTxBuffPtr) == 76);
static_assert(offsetof(UART_HandleTypeDef, hdmatx) == 96);
static_assert(offsetof(UART_HandleTypeDef, Lock) == 104);
static_assert(offsetof(UART_HandleTypeDef, ErrorCode) == 112);
static_assert(sizeof(UART_HandleTypeDef) == 116);
#endif

extern "C" {

// In state RESET: unlocked and HAL_UART_MspInit first. Then, USART disabled: frame format,
// mode, stop bits, flow control and divisor from Init; the synchronous, smartcard, half-duplex
// and IrDA modes off; USART enabled; TEACK and REACK awaited. READY and unlocked at the end,
// also after a time-out. HAL_ERROR for a null handle or a set-up not supported (another USART,
// 8-fold oversampling, 9 data bits without parity, advanced features).
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);  // weak; the default does nothing

// Blocking send of Size bytes: each byte after TXE, then TC awaited. Each wait gives up once
// Timeout ms have passed since its start (HAL_TIMEOUT; the handle READY and unlocked).
// HAL_BUSY for a handle not READY or locked, HAL_ERROR for a null buffer or Size 0.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, std::uint8_t* pData, std::uint16_t Size,
                                    std::uint32_t Timeout);

// Acts on each event whose flag and interrupt enable are both set: errors are cleared, recorded
// in ErrorCode and reported (HAL_UART_ErrorCallback), the end of a transmission is reported
// (HAL_UART_TxCpltCallback). This layer starts no interrupt-driven transfer: a received
// character is dropped and an empty transmit register masks its interrupt, so
// HAL_UART_RxCpltCallback is there for the handle's interface only. Defaults do nothing.
void HAL_UART_IRQHandler(UART_HandleTypeDef* huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef* huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef* huart);
}
