// What the ADC programs share (RM0385 ADC chapter, RCC APB2ENR, GPIO MODER): ADC1's registers,
// its clock and its pins in analog mode, and a conversion of the regular group by SWSTART.
#pragma once

#include <cstdint>

#include "program.h"

namespace adc {

using program::enable_clock;
using program::reg;

inline constexpr std::uint32_t kRccAhb1enr = 0x40023830, kRccApb2enr = 0x40023844;
inline constexpr std::uint32_t kGpioa = 0x40020000, kGpiob = 0x40020400, kGpioc = 0x40020800;
inline constexpr std::uint32_t kAdc1 = 0x40012000, kCommon = 0x40012300;
inline constexpr std::uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10, kSqr1 = 0x2C,
                               kSqr3 = 0x34, kDr = 0x4C;
inline constexpr std::uint32_t kCcr = kCommon + 0x04;
inline constexpr std::uint32_t kEoc = 1u << 1;
inline constexpr std::uint32_t kScan = 1u << 8;
inline constexpr std::uint32_t kAdon = 1u << 0, kEocs = 1u << 10, kAlign = 1u << 11, kSwstart = 1u << 30;
inline constexpr std::uint32_t kTsvrefe = 1u << 23;

inline volatile std::uint32_t& adc1(std::uint32_t offset) { return reg(kAdc1 + offset); }

// About `n` iterations of an empty loop (a few core cycles each).
inline void pause(unsigned n) {
  for (unsigned i = 0; i < n; ++i) __asm volatile("");
}

// Pin `pin` of the port at `base` in analog mode (MODER 11).
inline void analog_pin(std::uint32_t base, unsigned pin) { reg(base) = reg(base) | (3u << (2 * pin)); }

// ADC1 clocked (APB2ENR ADC1EN), ADCCLK = PCLK2 16 MHz / 4 (ADCPRE 01), powered, and its
// stabilisation time waited for (a few microseconds of loop).
inline void adc1_on(std::uint32_t ccr = 0) {
  enable_clock(kRccApb2enr, 8);
  reg(kCcr) = (1u << 16) | ccr;
  adc1(kCr2) = kAdon;
  pause(100);
}

// Sampling time code `code` for channel `ch`.
inline void sampling(unsigned ch, std::uint32_t code) {
  const std::uint32_t r = ch >= 10 ? kSmpr1 : kSmpr2;
  const unsigned shift = 3 * (ch >= 10 ? ch - 10 : ch);
  adc1(r) = (adc1(r) & ~(7u << shift)) | (code << shift);
}

// SWSTART, then the result after EOC.
inline std::uint32_t convert(std::uint32_t cr2 = kAdon) {
  adc1(kCr2) = cr2 | kSwstart;
  while (!(adc1(kSr) & kEoc)) {
  }
  return adc1(kDr);
}

}  // namespace adc
