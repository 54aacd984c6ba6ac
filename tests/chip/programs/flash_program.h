// What the flash programs share: the FLASH interface's registers and bits (RM0385 "Embedded
// flash memory", FLASH registers), the unlock, and a bounded wait for BSY.
#pragma once

#include <cstdint>

#include "program.h"

namespace flash {

using program::reg;

inline constexpr std::uint32_t kFlash = 0x40023C00;
inline constexpr std::uint32_t kKeyr = kFlash + 0x04, kOptkeyr = kFlash + 0x08, kSr = kFlash + 0x0C,
                               kCr = kFlash + 0x10, kOptcr = kFlash + 0x14, kOptcr1 = kFlash + 0x18;
inline constexpr std::uint32_t kEop = 1u << 0, kOperr = 1u << 1, kWrperr = 1u << 4, kPgaerr = 1u << 5,
                               kPgperr = 1u << 6, kErserr = 1u << 7, kBsy = 1u << 16;
inline constexpr std::uint32_t kErrors = kOperr | kWrperr | kPgaerr | kPgperr | kErserr;
inline constexpr std::uint32_t kPg = 1u << 0, kSer = 1u << 1, kMer = 1u << 2, kStrt = 1u << 16, kEopie = 1u << 24,
                               kErrie = 1u << 25, kLock = 1u << 31;
inline constexpr std::uint32_t kX8 = 0u << 8, kX16 = 1u << 8, kX32 = 2u << 8, kX64 = 3u << 8;
inline constexpr std::uint32_t snb(unsigned sector) { return sector << 3; }
inline constexpr std::uint32_t kOptlock = 1u << 0, kOptstrt = 1u << 1;
inline constexpr unsigned kFlashIrq = 4;

inline void unlock() {
  reg(kKeyr) = 0x45670123;
  reg(kKeyr) = 0xCDEF89AB;
}
inline void unlock_options() {
  reg(kOptkeyr) = 0x08192A3B;
  reg(kOptkeyr) = 0x4C5D6E7F;
}
// Waits while BSY is set (at most a few seconds of polling); true when it fell.
inline bool wait_idle() {
  for (std::uint32_t i = 0; i < 100'000'000; ++i)
    if (!(reg(kSr) & kBsy)) return true;
  return false;
}

}  // namespace flash
