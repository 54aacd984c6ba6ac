// TIM1's time base centre-aligned with the repetition counter (RM0385 advanced-control timers
// TIM1/TIM8: center-aligned mode, repetition counter). APB2 /1: the timer clock is 16 MHz; PSC 15
// gives 1 MHz. CMS 01 and ARR 500: 500 counts up to the overflow, 500 down to the underflow. RCR 1:
// every second of them is an update event. UG (URS set: no interrupt) loads REP_CNT with 1, so
// the update events are the underflows, every 1000 us, after which the counter counts up from 0.
// The handler (TIM1_UP_TIM10, line 25) records CNT and CR1 and toggles PB0.
#include "tim_program.h"

using namespace tim;

namespace {
constexpr std::uint32_t kTim1 = 0x40010000;
constexpr unsigned kTim1UpIrq = 25;
constexpr unsigned kUpdates = 4;
volatile unsigned updates;
}  // namespace

extern "C" void TIM1_UP_TIM10_IRQHandler() { on_update(kTim1, updates); }

int main() {
  leds_as_outputs();
  enable_clock(kRccApb2enr, 0);
  timer(kTim1, kPsc) = 15;
  timer(kTim1, kArr) = 500;
  timer(kTim1, kRcr) = 1;
  timer(kTim1, kCr1) = kCentre1 | kUrs;
  timer(kTim1, kEgr) = kUg;
  timer(kTim1, kDier) = kUie;
  program::nvic_enable(kTim1UpIrq);
  run_for_updates(kTim1, kCentre1 | kUrs, updates, kUpdates);
  return 0;
}
