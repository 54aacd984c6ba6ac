// General-purpose I/O: pin configuration, pin levels and the external-interrupt dispatcher.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"

inline constexpr std::uint16_t GPIO_PIN_0 = 0x0001;
inline constexpr std::uint16_t GPIO_PIN_1 = 0x0002;
inline constexpr std::uint16_t GPIO_PIN_2 = 0x0004;
inline constexpr std::uint16_t GPIO_PIN_3 = 0x0008;
inline constexpr std::uint16_t GPIO_PIN_4 = 0x0010;
inline constexpr std::uint16_t GPIO_PIN_5 = 0x0020;
inline constexpr std::uint16_t GPIO_PIN_6 = 0x0040;
inline constexpr std::uint16_t GPIO_PIN_7 = 0x0080;
inline constexpr std::uint16_t GPIO_PIN_8 = 0x0100;
inline constexpr std::uint16_t GPIO_PIN_9 = 0x0200;
inline constexpr std::uint16_t GPIO_PIN_10 = 0x0400;
inline constexpr std::uint16_t GPIO_PIN_11 = 0x0800;
inline constexpr std::uint16_t GPIO_PIN_12 = 0x1000;
inline constexpr std::uint16_t GPIO_PIN_13 = 0x2000;
inline constexpr std::uint16_t GPIO_PIN_14 = 0x4000;
inline constexpr std::uint16_t GPIO_PIN_15 = 0x8000;

// GPIO_InitTypeDef.Mode packs the mode field (bits 1..0), the output type (bit 4) and the
// EXTI set-up (routing, interrupt or event request, trigger edges).
inline constexpr std::uint32_t GPIO_MODE = 0x00000003;
inline constexpr std::uint32_t GPIO_OUTPUT_TYPE = 0x00000010;
inline constexpr std::uint32_t EXTI_MODE = 0x10000000;
inline constexpr std::uint32_t GPIO_MODE_IT = 0x00010000;
inline constexpr std::uint32_t GPIO_MODE_EVT = 0x00020000;
inline constexpr std::uint32_t RISING_EDGE = 0x00100000;
inline constexpr std::uint32_t FALLING_EDGE = 0x00200000;

inline constexpr std::uint32_t GPIO_MODE_INPUT = 0x0;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_PP = 0x1;
inline constexpr std::uint32_t GPIO_MODE_OUTPUT_OD = 0x11;
inline constexpr std::uint32_t GPIO_MODE_AF_PP = 0x2;
inline constexpr std::uint32_t GPIO_MODE_AF_OD = 0x12;
inline constexpr std::uint32_t GPIO_MODE_ANALOG = 0x3;
inline constexpr std::uint32_t GPIO_MODE_IT_RISING = EXTI_MODE | GPIO_MODE_IT | RISING_EDGE;  // 0x10110000
inline constexpr std::uint32_t GPIO_MODE_IT_FALLING = EXTI_MODE | GPIO_MODE_IT | FALLING_EDGE;

inline constexpr std::uint32_t GPIO_NOPULL = 0x0;
inline constexpr std::uint32_t GPIO_PULLUP = 0x1;
inline constexpr std::uint32_t GPIO_PULLDOWN = 0x2;

inline constexpr std::uint32_t GPIO_SPEED_FREQ_LOW = 0x0;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = 0x2;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_VERY_HIGH = 0x3;

// Alternate functions used on this board.
inline constexpr std::uint32_t GPIO_AF7_USART3 = 7;
inline constexpr std::uint32_t GPIO_AF10_OTG_FS = 10;
inline constexpr std::uint32_t GPIO_AF11_ETH = 11;

struct GPIO_InitTypeDef {
  std::uint32_t Pin;        // GPIO_PIN_x mask
  std::uint32_t Mode;       // GPIO_MODE_x
  std::uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
  std::uint32_t Speed;      // GPIO_SPEED_FREQ_x, output and alternate-function modes only
  std::uint32_t Alternate;  // alternate function 0..15, alternate-function modes only
};

enum GPIO_PinState : std::uint32_t {
  GPIO_PIN_RESET = 0,
  GPIO_PIN_SET = 1,
};

extern "C" {

// For every pin of the mask: alternate function, mode, speed and output type, pull, EXTI.
// The output data register is never written.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
// GPIO_PIN_SET if the input data register has any bit of the mask set.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin);
// One store to BSRR: exactly the masked pins change.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin, GPIO_PinState PinState);
// ODR read, exclusive-ored with the mask and written back.
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, std::uint16_t GPIO_Pin);
// If a line of the mask is pending: clear it (write 1 to EXTI PR), then HAL_GPIO_EXTI_Callback.
void HAL_GPIO_EXTI_IRQHandler(std::uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(std::uint16_t GPIO_Pin);  // weak; the default does nothing
}
