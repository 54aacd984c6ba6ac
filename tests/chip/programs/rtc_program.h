// What the RTC programs share (RM0385: PWR CR1 DBP, RCC BDCR and CSR, the RTC register map):
// the backup domain's write access, the RTC's clock, the WPR keys, initialization mode, the
// shadow registers' RSF, and PB0 toggled as a time mark the test reads from the board.
#pragma once

#include <cstdint>

#include "program.h"

namespace rtc {

using program::enable_clock;
using program::reg;

inline constexpr std::uint32_t kRccAhb1enr = 0x40023830, kRccApb1enr = 0x40023840, kRccBdcr = 0x40023870,
                               kRccCsr = 0x40023874;
inline constexpr std::uint32_t kPwrCr1 = 0x40007000;
inline constexpr std::uint32_t kExtiImr = 0x40013C00, kExtiRtsr = 0x40013C08, kExtiPr = 0x40013C14;
inline constexpr std::uint32_t kGpiobModer = 0x40020400, kGpiobOdr = 0x40020414;

inline constexpr std::uint32_t kRtc = 0x40002800;
inline constexpr std::uint32_t kTr = kRtc + 0x00, kDr = kRtc + 0x04, kCr = kRtc + 0x08, kIsr = kRtc + 0x0C,
                               kPrer = kRtc + 0x10, kWutr = kRtc + 0x14, kAlrmar = kRtc + 0x1C, kWpr = kRtc + 0x24,
                               kSsr = kRtc + 0x28, kBkp0r = kRtc + 0x50;
inline constexpr std::uint32_t kBkpsram = 0x40024000;

// BDCR and CSR bits.
inline constexpr std::uint32_t kLseon = 1u << 0, kLserdy = 1u << 1, kRtcselLse = 1u << 8, kRtcselLsi = 2u << 8,
                               kRtcen = 1u << 15, kBdrst = 1u << 16, kLsion = 1u << 0, kLsirdy = 1u << 1;
// ISR and CR bits.
inline constexpr std::uint32_t kAlrawf = 1u << 0, kWutwf = 1u << 2, kRsf = 1u << 5, kInitf = 1u << 6, kInit = 1u << 7,
                               kAlraf = 1u << 8, kWutf = 1u << 10;
inline constexpr std::uint32_t kAlrae = 1u << 8, kWute = 1u << 10, kAlraie = 1u << 12, kWutie = 1u << 14,
                               kFmt = 1u << 6;

// PWR's clock on and CR1 DBP set: the backup domain takes writes.
inline void backup_access() {
  enable_clock(kRccApb1enr, 28);
  reg(kPwrCr1) = reg(kPwrCr1) | (1u << 8);
}

// The LSI (or the LSE, the board's crystal) on and ready, then selected and enabled as RTCCLK.
inline void clock_from_lsi() {
  reg(kRccCsr) = reg(kRccCsr) | kLsion;
  while (!(reg(kRccCsr) & kLsirdy)) {
  }
  reg(kRccBdcr) = kRtcselLsi | kRtcen;
}
inline void clock_from_lse() {
  reg(kRccBdcr) = kLseon;
  while (!(reg(kRccBdcr) & kLserdy)) {
  }
  reg(kRccBdcr) = kLseon | kRtcselLse | kRtcen;
}

// EXTI line `line` as an interrupt on its rising edge.
inline void exti_rising(unsigned line) {
  reg(kExtiImr) = reg(kExtiImr) | (1u << line);
  reg(kExtiRtsr) = reg(kExtiRtsr) | (1u << line);
}

inline void unlock() {
  reg(kWpr) = 0xCA;
  reg(kWpr) = 0x53;
}

// ISR flags cleared by writing 0 to them and 1 to the others (INIT stays 0).
inline void clear_flags(std::uint32_t flags) { reg(kIsr) = ~(flags | kInit); }

// A fresh copy of the counters in the shadow registers.
inline void wait_rsf() {
  clear_flags(kRsf);
  while (!(reg(kIsr) & kRsf)) {
  }
}

// Initialization mode: prescalers, time, date and CR's format; the calendar then runs.
inline void set_calendar(std::uint32_t prer, std::uint32_t tr, std::uint32_t dr, std::uint32_t cr = 0) {
  unlock();
  reg(kIsr) = kInit;
  while (!(reg(kIsr) & kInitf)) {
  }
  reg(kCr) = cr;
  reg(kPrer) = prer & 0x7FFF;  // the manual: two writes, PREDIV_S then PREDIV_A
  reg(kPrer) = prer;
  reg(kTr) = tr;
  reg(kDr) = dr;
  reg(kIsr) = 0;
  wait_rsf();
}

// TR, then DR, which unlocks the shadow registers again.
inline std::uint32_t time() {
  const std::uint32_t tr = reg(kTr);
  const std::uint32_t dr = reg(kDr);
  (void)dr;
  return tr;
}

// Alarm A every minute at second 02 (MSK4, MSK3, MSK2 set: date, hours and minutes not compared;
// RM0385 RTC chapter, "Programmable alarms"), on EXTI line 17 (rising edge) and NVIC line 41
// (RTC_Alarm), the calendar on the LSI (32 kHz, 127 / 249: 1 Hz) from 10:00:00; the alarm then
// waits for CR's ALRAE and ALRAIE. The handler clears ALRAF and the EXTI pending bit.
inline constexpr unsigned kRtcAlarmIrq = 41, kAlarmExtiLine = 17;
inline void alarm_every_minute() {
  clock_from_lsi();
  set_calendar((127u << 16) | 249, 0x00100000, 0x00242101);
  while (!(reg(kIsr) & kAlrawf)) {
  }
  reg(kAlrmar) = (1u << 31) | (1u << 23) | (1u << 15) | 0x02;
  exti_rising(kAlarmExtiLine);
  program::nvic_enable(kRtcAlarmIrq);
}
inline void clear_alarm() {
  clear_flags(kAlraf);
  reg(kExtiPr) = 1u << kAlarmExtiLine;
}

// PB0 as a push-pull output, low; toggled as the test's time mark.
inline void mark_pin() {
  enable_clock(kRccAhb1enr, 1);
  reg(kGpiobModer) = (reg(kGpiobModer) & ~3u) | 1u;
}
inline void toggle_mark() { reg(kGpiobOdr) = reg(kGpiobOdr) ^ 1u; }

}  // namespace rtc
