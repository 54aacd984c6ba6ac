// The arithmetic of the HAL layer as pure constexpr functions of register values: the priority
// byte of an exception, the UART divisor, the main PLL's configuration word and the clock
// frequencies that the clock registers select. The firmware's HAL calls these; the host tests
// include this very header. No register is read here.
#pragma once

#include <cstdint>

#include "stm32f746xx.h"

namespace hal_arith {

// --- Priorities ------------------------------------------------------------------------------
// The CMSIS encoding of a (pre-emption, sub-priority) pair under the PRIGROUP value `group`:
// the pre-emption field is 7 - group bits wide (at most the implemented 4), the sub-priority
// field takes the remaining implemented bits. Levels beyond a field's width are cut off by its
// mask, not saturated.
constexpr std::uint32_t nvic_encode_priority(std::uint32_t group, std::uint32_t preempt, std::uint32_t sub) {
  const std::uint32_t g = group & 0x7U;
  const std::uint32_t preempt_bits = (7U - g) > __NVIC_PRIO_BITS ? __NVIC_PRIO_BITS : 7U - g;
  const std::uint32_t sub_bits = (g + __NVIC_PRIO_BITS) < 7U ? 0U : g - 7U + __NVIC_PRIO_BITS;
  return ((preempt & ((1U << preempt_bits) - 1U)) << sub_bits) | (sub & ((1U << sub_bits) - 1U));
}

// The 8-bit priority byte that holds an encoded priority: the implemented bits are 7..4.
constexpr std::uint8_t nvic_priority_byte(std::uint32_t encoded) {
  return static_cast<std::uint8_t>((encoded << (8U - __NVIC_PRIO_BITS)) & 0xFFU);
}

constexpr std::uint8_t nvic_priority_byte(std::uint32_t group, std::uint32_t preempt, std::uint32_t sub) {
  return nvic_priority_byte(nvic_encode_priority(group, preempt, sub));
}

// --- UART divisor ----------------------------------------------------------------------------
// BRR with 16-fold oversampling: kernel clock / baud rate, truncated toward zero (not rounded)
// and kept to 16 bits. A zero baud rate gives 0, as the core's divide instruction does.
constexpr std::uint16_t uart_brr_oversampling16(std::uint32_t kernel_hz, std::uint32_t baud) {
  return static_cast<std::uint16_t>(baud == 0 ? 0U : kernel_hz / baud);
}

// --- Main PLL --------------------------------------------------------------------------------
// The word the HAL writes to RCC PLLCFGR in one store: M, N, the P code ((P / 2) - 1), the
// source bit and Q, with the reserved bit 29 kept at its reset value 1.
constexpr std::uint32_t pllcfgr_value(std::uint32_t source, std::uint32_t m, std::uint32_t n, std::uint32_t p,
                                      std::uint32_t q) {
  return RCC_PLLCFGR_BIT29 | (m << RCC_PLLCFGR_PLLM_Pos) | (n << RCC_PLLCFGR_PLLN_Pos) |
         (((p >> 1U) - 1U) << RCC_PLLCFGR_PLLP_Pos) | source | (q << RCC_PLLCFGR_PLLQ_Pos);
}

// --- Clock frequencies from register values ----------------------------------------------------
// SYSCLK selected by the switch status of RCC CFGR: HSE, the main PLL ((input / M) * N / P, in
// integer arithmetic and in that order), or HSI, which is also the answer for the reserved code.
constexpr std::uint32_t sysclk_hz(std::uint32_t cfgr, std::uint32_t pllcfgr, std::uint32_t hse_hz,
                                  std::uint32_t hsi_hz) {
  switch (cfgr & RCC_CFGR_SWS) {
    case RCC_CFGR_SWS_HSE: return hse_hz;
    case RCC_CFGR_SWS_PLL: {
      const std::uint32_t input_hz = (pllcfgr & RCC_PLLCFGR_PLLSRC) != 0 ? hse_hz : hsi_hz;
      const std::uint32_t m = (pllcfgr & RCC_PLLCFGR_PLLM) >> RCC_PLLCFGR_PLLM_Pos;
      const std::uint32_t n = (pllcfgr & RCC_PLLCFGR_PLLN) >> RCC_PLLCFGR_PLLN_Pos;
      const std::uint32_t p = (((pllcfgr & RCC_PLLCFGR_PLLP) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U;
      return m == 0 ? 0U : (input_hz / m) * n / p;  // M = 0: the divide instruction gives 0
    }
    default: return hsi_hz;
  }
}

// Right shifts of the AHB prescaler codes (HPRE): 0xxx /1, then /2, /4, /8, /16, /64 ... /512.
constexpr std::uint32_t ahb_shift(std::uint32_t hpre_code) {
  return hpre_code < 8U ? 0U : hpre_code < 12U ? hpre_code - 7U : hpre_code - 6U;
}

// Right shifts of the APB prescaler codes (PPRE1, PPRE2): 0xx /1, then /2, /4, /8, /16.
constexpr std::uint32_t apb_shift(std::uint32_t ppre_code) { return ppre_code < 4U ? 0U : ppre_code - 3U; }

constexpr std::uint32_t hclk_hz(std::uint32_t sysclk, std::uint32_t cfgr) {
  return sysclk >> ahb_shift((cfgr & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos);
}

constexpr std::uint32_t pclk1_hz(std::uint32_t hclk, std::uint32_t cfgr) {
  return hclk >> apb_shift((cfgr & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos);
}

constexpr std::uint32_t pclk2_hz(std::uint32_t hclk, std::uint32_t cfgr) {
  return hclk >> apb_shift((cfgr & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos);
}

}  // namespace hal_arith
