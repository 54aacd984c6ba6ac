// What the DMA programs share: the DMA controllers' registers (RM0385 DMA register map), their
// RCC enable bits, and PB0 (the green LED) as a time mark the test reads from the pin's history.
#pragma once

#include <cstdint>

#include "program.h"

namespace dma_program {

using program::reg;

inline constexpr std::uint32_t kRccAhb1enr = 0x40023830;
inline constexpr unsigned kGpiobEn = 1, kDma1En = 21, kDma2En = 22;
inline constexpr std::uint32_t kGpiobModer = 0x40020400, kGpiobOdr = 0x40020414;

inline constexpr std::uint32_t kDma1 = 0x40026000, kDma2 = 0x40026400;
inline constexpr std::uint32_t kLisr = 0x00, kHisr = 0x04, kLifcr = 0x08, kHifcr = 0x0C;
// Stream n's registers.
inline constexpr std::uint32_t kCr = 0x00, kNdtr = 0x04, kPar = 0x08, kM0ar = 0x0C, kM1ar = 0x10, kFcr = 0x14;
inline volatile std::uint32_t& stream(std::uint32_t dma, unsigned n, std::uint32_t offset) {
  return reg(dma + 0x10 + 0x18 * n + offset);
}
// SxCR
inline constexpr std::uint32_t kEn = 1u << 0, kTeie = 1u << 2, kHtie = 1u << 3, kTcie = 1u << 4;
inline constexpr std::uint32_t kP2M = 0u << 6, kM2P = 1u << 6, kM2M = 2u << 6;
inline constexpr std::uint32_t kCirc = 1u << 8, kPinc = 1u << 9, kMinc = 1u << 10;
constexpr std::uint32_t psize(unsigned code) { return code << 11; }  // 0 byte, 1 half-word, 2 word
constexpr std::uint32_t msize(unsigned code) { return code << 13; }
constexpr std::uint32_t pburst(unsigned code) { return code << 21; }  // 0 single, 1 INCR4, 2 INCR8, 3 INCR16
constexpr std::uint32_t mburst(unsigned code) { return code << 23; }
constexpr std::uint32_t chsel(unsigned channel) { return channel << 25; }
// SxFCR
inline constexpr std::uint32_t kDmdis = 1u << 2;
constexpr std::uint32_t fth(unsigned code) { return code; }  // 0 1/4 .. 3 full
// A stream's flags, as the bits of its group in LISR/HISR (its shift: 0, 6, 16, 22 for n % 4).
inline constexpr std::uint32_t kFeif = 1u << 0, kTeif = 1u << 3, kHtif = 1u << 4, kTcif = 1u << 5;
inline constexpr std::uint32_t kAllFlags = 0x3D;
constexpr unsigned flag_shift(unsigned n) { return n % 4 == 0 ? 0 : n % 4 == 1 ? 6 : n % 4 == 2 ? 16 : 22; }
inline std::uint32_t flags(std::uint32_t dma, unsigned n) {
  return (reg(dma + (n < 4 ? kLisr : kHisr)) >> flag_shift(n)) & kAllFlags;
}
inline void clear_flags(std::uint32_t dma, unsigned n) {
  reg(dma + (n < 4 ? kLifcr : kHifcr)) = kAllFlags << flag_shift(n);
}

// The clocks of both controllers and of GPIOB, PB0 an output.
inline void start_clocks() {
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | (1u << kDma1En) | (1u << kDma2En) | (1u << kGpiobEn);
  const std::uint32_t read_back = reg(kRccAhb1enr);  // the clocks run before the blocks are used
  (void)read_back;
  reg(kGpiobModer) = (reg(kGpiobModer) & ~3u) | 1u;
}
inline void mark() { reg(kGpiobOdr) = reg(kGpiobOdr) ^ 1u; }

}  // namespace dma_program
