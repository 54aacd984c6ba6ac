// Alarm A every minute at second 02 (MSK4, MSK3, MSK2 set: date, hours and minutes not compared;
// RM0385 section 29, RTC, "Programmable alarms"), on EXTI line 17 (rising edge) and NVIC line 41
// (RTC_Alarm). The RTC runs on the LSI (32 kHz, 127 / 249: 1 Hz) from 10:00:00. Between alarms
// the core sleeps in WFI. The handler clears ALRAF and the EXTI pending bit, records TR, toggles
// PB0; after three alarms the program ends: at 10:00:02, 10:01:02 and 10:02:02.
#include "rtc_program.h"

using namespace rtc;
using program::record;

namespace {
volatile unsigned alarms;
}  // namespace

extern "C" void RTC_Alarm_IRQHandler() {
  clear_alarm();
  wait_rsf();
  record(time());
  toggle_mark();
  alarms = alarms + 1;
}

int main() {
  mark_pin();
  backup_access();
  alarm_every_minute();
  toggle_mark();  // the start
  reg(kCr) = kAlrae | kAlraie;
  while (alarms < 3) __asm volatile("wfi");
  return 0;
}
