// What the receiving programs share: USART3 on the board's console pins, PD8 (TX) and PD9 (RX)
// in AF7, at 115200 baud from PCLK1 as it is after reset (the 16 MHz HSI): BRR 139, 115,108
// baud, 0.08 % from the line's rate (RM0385 "USART baud rate generation"; the datasheet's
// alternate-function table).
#pragma once

#include <cstdint>

#include "usart_program.h"

namespace console {

using namespace usart_program;

inline constexpr std::uint32_t kGpioD = 0x40020C00;
inline constexpr std::uint32_t kCr3 = 0x08, kRqr = 0x18, kRdr = 0x24;
inline constexpr std::uint32_t kRe = 1u << 2, kRxneie = 1u << 5;                    // CR1
inline constexpr std::uint32_t kOre = 1u << 3, kRxne = 1u << 5, kReack = 1u << 22;  // ISR
inline constexpr std::uint32_t kOrecf = 1u << 3;                                    // ICR
inline constexpr unsigned kUsart3Irq = 39;

// GPIOD and USART3 clocked, PD8 and PD9 in AF7, then UE, TE, RE (and `cr1`), waiting for both
// acknowledgements.
inline void setup(std::uint32_t cr1 = 0) {
  reg(kRccAhb1enr) |= 1u << 3;   // GPIODEN
  reg(kRccApb1enr) |= 1u << 18;  // USART3EN
  set_field(kGpioD + kAfrh, 0, 4, 7);
  set_field(kGpioD + kAfrh, 4, 4, 7);
  set_field(kGpioD + kModer, 16, 2, 2);
  set_field(kGpioD + kModer, 18, 2, 2);
  reg(kUsart3 + kBrr) = 139;
  reg(kUsart3 + kCr1) = kUe | kTe | kRe | cr1;
  wait_set(kUsart3 + kIsr, kTeack | kReack);
}

inline void put(std::uint32_t word) {
  wait_set(kUsart3 + kIsr, kTxe);
  reg(kUsart3 + kTdr) = word;
}

}  // namespace console
