// What the timer programs share: the RCC, the LEDs' port (PB0, PB7 and PB14 toggle as time
// marks the test reads from the board) and the timers' registers (RM0385 memory map, RCC
// register descriptions, the timer register maps).
#pragma once

#include <cstdint>

#include "program.h"

namespace tim {

using program::enable_clock;
using program::reg;

inline constexpr std::uint32_t kRccCfgr = 0x40023808;
inline constexpr std::uint32_t kRccAhb1enr = 0x40023830;
inline constexpr std::uint32_t kRccApb1enr = 0x40023840;
inline constexpr std::uint32_t kRccApb2enr = 0x40023844;
inline constexpr std::uint32_t kRccDckcfgr1 = 0x4002388C;
inline constexpr std::uint32_t kTimpre = 1u << 24;  // DCKCFGR1

inline constexpr std::uint32_t kGpiobModer = 0x40020400;
inline constexpr std::uint32_t kGpiobOdr = 0x40020414;

// Timer register offsets and bits.
inline constexpr std::uint32_t kCr1 = 0x00, kDier = 0x0C, kSr = 0x10, kEgr = 0x14, kCnt = 0x24, kPsc = 0x28,
                               kArr = 0x2C, kRcr = 0x30;
inline constexpr std::uint32_t kCen = 1u << 0, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                               kCentre1 = 1u << 5;  // CR1 CMS = 01
inline constexpr std::uint32_t kUie = 1u << 0, kUif = 1u << 0, kUg = 1u << 0;

inline volatile std::uint32_t& timer(std::uint32_t base, std::uint32_t offset) { return reg(base + offset); }

// PB0, PB7 and PB14 as push-pull outputs, low.
inline void leds_as_outputs() {
  enable_clock(kRccAhb1enr, 1);
  constexpr std::uint32_t mask = (3u << 0) | (3u << 14) | (3u << 28);
  reg(kGpiobModer) = (reg(kGpiobModer) & ~mask) | (1u << 0) | (1u << 14) | (1u << 28);
}

inline void toggle(unsigned pin) { reg(kGpiobOdr) = reg(kGpiobOdr) ^ (1u << pin); }

// What an update interrupt handler of these programs does: UIF cleared (rc_w0: the 1s written
// leave the other flags), CNT and CR1 recorded, PB0 toggled, `updates` counted.
inline void on_update(std::uint32_t base, volatile unsigned& updates) {
  timer(base, kSr) = ~kUif;
  program::record(timer(base, kCnt));
  program::record(timer(base, kCr1));
  toggle(0);
  updates = updates + 1;
}

// PB14 toggled (the test's mark of the start), CR1 = `cr1` | CEN, then a wait for `count`
// updates; the counter stopped after them.
inline void run_for_updates(std::uint32_t base, std::uint32_t cr1, const volatile unsigned& updates, unsigned count) {
  toggle(14);
  timer(base, kCr1) = cr1 | kCen;
  while (updates < count) {
  }
  timer(base, kCr1) = cr1;
}

// CFGR PPRE1, the APB1 prescaler: 0 /1, 4 /2, 5 /4, 6 /8, 7 /16.
inline void set_apb1_prescaler(std::uint32_t code) { reg(kRccCfgr) = (reg(kRccCfgr) & ~(7u << 10)) | (code << 10); }

}  // namespace tim
