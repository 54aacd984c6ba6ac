// Stop mode between RTC alarms, for ever: alarm A every minute at second 02 on EXTI line 17 and
// NVIC line 41 (rtc_program.h), the RTC on the LSI from 10:00:00; SCR.SLEEPDEEP with
// PWR CR1 PDDS 0 and LPDS 1 (RM0385 4.3, "Stop mode": the low-power regulator), WFI between the
// alarms. The handler clears ALRAF and the EXTI pending bit and toggles PB0. The program never
// ends (the benchmark's long Stop).
#include "rtc_program.h"

using namespace rtc;

namespace {
constexpr std::uint32_t kPwrCr1Lpds = 1u << 0, kPwrCr1Pdds = 1u << 1;
constexpr std::uint32_t kScr = 0xE000ED10, kSleepDeep = 1u << 2;
}  // namespace

extern "C" void RTC_Alarm_IRQHandler() {
  clear_alarm();
  toggle_mark();
}

int main() {
  mark_pin();
  backup_access();
  alarm_every_minute();
  reg(kPwrCr1) = (reg(kPwrCr1) & ~kPwrCr1Pdds) | kPwrCr1Lpds;
  reg(kScr) = reg(kScr) | kSleepDeep;
  reg(kCr) = kAlrae | kAlraie;
  for (;;) __asm volatile("wfi");
}
