// What the U(S)ART programs share: the registers they touch (RM0385 memory map, RCC, GPIO and
// USART register descriptions) and two register helpers.
#pragma once

#include <cstdint>

#include "program.h"

namespace usart_program {

using program::reg;

inline constexpr std::uint32_t kRcc = 0x40023800;
inline constexpr std::uint32_t kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x08, kRccAhb1enr = kRcc + 0x30;
inline constexpr std::uint32_t kRccApb1rstr = kRcc + 0x20, kRccApb2rstr = kRcc + 0x24;
inline constexpr std::uint32_t kRccApb1enr = kRcc + 0x40, kRccApb2enr = kRcc + 0x44, kRccDckcfgr2 = kRcc + 0x90;
inline constexpr std::uint32_t kHsion = 1u << 0, kHsirdy = 1u << 1, kHseon = 1u << 16, kHserdy = 1u << 17;

// GPIO port p ('A' + p) at kGpioA + 0x400 * p.
inline constexpr std::uint32_t kGpioA = 0x40020000, kGpioB = 0x40020400, kGpioC = 0x40020800;
inline constexpr std::uint32_t kModer = 0x00, kPupdr = 0x0C, kOdr = 0x14, kAfrl = 0x20, kAfrh = 0x24;

inline constexpr std::uint32_t kUsart1 = 0x40011000, kUsart2 = 0x40004400, kUsart3 = 0x40004800, kUart4 = 0x40004C00;
inline constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kBrr = 0x0C, kIsr = 0x1C, kIcr = 0x20, kTdr = 0x28;
inline constexpr std::uint32_t kUe = 1u << 0, kTe = 1u << 3, kTcie = 1u << 6, kPs = 1u << 9, kPce = 1u << 10,
                               kM0 = 1u << 12, kOver8 = 1u << 15, kM1 = 1u << 28;
inline constexpr std::uint32_t kTc = 1u << 6, kTxe = 1u << 7, kTeack = 1u << 21;

// The `width` bits at `shift` of the register at `address` set to `value`, the rest kept.
inline void set_field(std::uint32_t address, unsigned shift, unsigned width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1) << shift;
  reg(address) = (reg(address) & ~mask) | (value << shift);
}

// Waits until every bit of `bits` is set in the register at `address`.
inline void wait_set(std::uint32_t address, std::uint32_t bits) {
  while ((reg(address) & bits) != bits) {
  }
}

// A U(S)ART at `base` clocked (bit `bit` of APB2ENR or APB1ENR), BRR and CR1 written, then
// the acknowledgements `ack` (TEACK, REACK) waited for in ISR.
inline void start_port(std::uint32_t base, bool apb2, unsigned bit, std::uint32_t brr, std::uint32_t cr1,
                       std::uint32_t ack) {
  reg(apb2 ? kRccApb2enr : kRccApb1enr) |= 1u << bit;
  reg(base + kBrr) = brr;
  reg(base + kCr1) = cr1;
  wait_set(base + kIsr, ack);
}

// PB0 (the green LED) toggled: a mark the test finds in the pin's history.
inline void mark() { reg(kGpioB + kOdr) ^= 1u; }

}  // namespace usart_program
