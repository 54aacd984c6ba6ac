// Alarm A every minute at second 02 (MSK4, MSK3, MSK2 set: date, hours and minutes not compared;
// RM0385 section 29, RTC, "Programmable alarms"), on EXTI line 17 (rising edge) and NVIC line 41
// (RTC_Alarm). The RTC runs on the LSI (32 kHz, 127 / 249: 1 Hz) from 10:00:00. Between alarms
// the core sleeps in WFI. The handler clears ALRAF and the EXTI pending bit, records TR, toggles
// PB0; after three alarms the program ends: at 10:00:02, 10:01:02 and 10:02:02.
#include "rtc_program.h"

using namespace rtc;
using program::record;

namespace {
constexpr unsigned kRtcAlarmIrq = 41;
constexpr unsigned kExtiLine = 17;
volatile unsigned alarms;
}  // namespace

extern "C" void RTC_Alarm_IRQHandler() {
  clear_flags(kAlraf);
  reg(kExtiPr) = 1u << kExtiLine;
  wait_rsf();
  record(time());
  toggle_mark();
  alarms = alarms + 1;
}

int main() {
  mark_pin();
  backup_access();
  clock_from_lsi();
  set_calendar((127u << 16) | 249, 0x00100000, 0x00242101);
  while (!(reg(kIsr) & kAlrawf)) {
  }
  reg(kAlrmar) = (1u << 31) | (1u << 23) | (1u << 15) | 0x02;
  exti_rising(kExtiLine);
  program::nvic_enable(kRtcAlarmIrq);
  toggle_mark();  // the start
  reg(kCr) = kAlrae | kAlraie;
  while (alarms < 3) __asm volatile("wfi");
  return 0;
}
