// TIM6 as a polled one-pulse delay (RM0385 basic timers TIM6/TIM7: one-pulse mode, UG) at four
// timer clocks derived from the HSI's 16 MHz (HCLK): APB1 /4 gives PCLK1 4 MHz and a timer clock
// of twice that, 8 MHz; with TIMPRE and APB1 /4 the timer clock is HCLK, 16 MHz; with TIMPRE and
// APB1 /8, four times PCLK1, 8 MHz; APB1 /1 gives PCLK1, 16 MHz. PSC 7 and 2000 counts take
// 2000, 1000, 2000 and 1000 us. PB0 toggles before the first delay and after each; after each
// the program records CR1 (CEN cleared by the update event) and CNT.
#include "tim_program.h"

using namespace tim;

namespace {
constexpr std::uint32_t kTim6 = 0x40001000;

void delay_counts(std::uint32_t n) {
  timer(kTim6, kArr) = n - 1;
  timer(kTim6, kEgr) = kUg;  // loads PSC and ARR, clears the counter, sets UIF
  timer(kTim6, kSr) = 0;
  timer(kTim6, kCr1) = kOpm | kCen;
  while (!(timer(kTim6, kSr) & kUif)) {
  }
  program::record(timer(kTim6, kCr1));
  program::record(timer(kTim6, kCnt));
  toggle(0);
}

void clocks(std::uint32_t apb1_prescaler, bool timpre) {
  set_apb1_prescaler(apb1_prescaler);
  program::reg(kRccDckcfgr1) = timpre ? kTimpre : 0;
}
}  // namespace

int main() {
  leds_as_outputs();
  enable_clock(kRccApb1enr, 4);
  timer(kTim6, kCr1) = kOpm;
  timer(kTim6, kPsc) = 7;
  clocks(5, false);
  toggle(0);
  delay_counts(2000);
  clocks(5, true);
  delay_counts(2000);
  clocks(6, true);
  delay_counts(2000);
  clocks(0, false);
  delay_counts(2000);
  return 0;
}
