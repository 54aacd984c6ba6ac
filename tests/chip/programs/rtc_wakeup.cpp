// The RTC's wake-up timer (RM0385 section 29, RTC, "Periodic auto-wakeup") on RTCCLK / 16 from the
// LSI (32 kHz / 16 = 2 kHz): WUT 999, a WUTF every 1000 periods, 0.5 s; on EXTI line 22 (rising
// edge) and NVIC line 3 (RTC_WKUP). WUTR is written while WUTWF says it may be. The handler
// clears WUTF and the EXTI pending bit and toggles PB0; the core sleeps in WFI between. After four
// wake-ups the timer is stopped and WUTWF waited for. Results: WUTWF before, after WUTE and
// after WUTE is cleared again, and the number of wake-ups.
#include "rtc_program.h"

using namespace rtc;
using program::record;

namespace {
constexpr unsigned kRtcWkupIrq = 3;
constexpr unsigned kExtiLine = 22;
volatile unsigned wakeups;
}  // namespace

extern "C" void RTC_WKUP_IRQHandler() {
  clear_flags(kWutf);
  reg(kExtiPr) = 1u << kExtiLine;
  toggle_mark();
  wakeups = wakeups + 1;
}

int main() {
  mark_pin();
  backup_access();
  clock_from_lsi();
  unlock();
  record(reg(kIsr) & kWutwf);
  reg(kWutr) = 999;
  exti_rising(kExtiLine);
  program::nvic_enable(kRtcWkupIrq);
  toggle_mark();              // the start
  reg(kCr) = kWute | kWutie;  // WUCKSEL 000: RTCCLK / 16
  record(reg(kIsr) & kWutwf);
  while (wakeups < 4) __asm volatile("wfi");
  reg(kCr) = 0;
  while (!(reg(kIsr) & kWutwf)) {
  }
  record(reg(kIsr) & kWutwf);
  record(wakeups);
  return 0;
}
