// TIM1's update interrupt and TIM10's interrupt share NVIC line 25 (RM0385 vector table:
// TIM1_UP_TIM10). TIM1 (APB2) updates every 1000 us, TIM10 (APB2) every 250 us, both from
// PSC 15 at 16 MHz, started a few instructions apart, so that TIM10's update comes while the
// handler serves TIM1's every fourth time. The handler serves one source per entry: the line,
// still asserted by the other, pends the handler again. PB0 toggles for TIM1, PB7 for TIM10.
#include "tim_program.h"

using namespace tim;

namespace {
constexpr std::uint32_t kTim1 = 0x40010000;
constexpr std::uint32_t kTim10 = 0x40014400;
constexpr unsigned kSharedIrq = 25;
volatile unsigned tim1_updates;
volatile unsigned tim10_updates;
}  // namespace

extern "C" void TIM1_UP_TIM10_IRQHandler() {
  if (timer(kTim1, kSr) & kUif) {
    timer(kTim1, kSr) = ~kUif;
    toggle(0);
    tim1_updates = tim1_updates + 1;
  } else if (timer(kTim10, kSr) & kUif) {
    timer(kTim10, kSr) = ~kUif;
    toggle(7);
    tim10_updates = tim10_updates + 1;
  }
}

int main() {
  leds_as_outputs();
  enable_clock(kRccApb2enr, 0);
  enable_clock(kRccApb2enr, 17);
  const std::uint32_t timers[] = {kTim1, kTim10};
  for (std::uint32_t t : timers) {
    timer(t, kPsc) = 15;
    timer(t, kCr1) = kUrs;
    timer(t, kEgr) = kUg;
    timer(t, kDier) = kUie;
  }
  timer(kTim1, kArr) = 999;
  timer(kTim10, kArr) = 249;
  program::nvic_enable(kSharedIrq);
  timer(kTim1, kCr1) = kUrs | kCen;
  timer(kTim10, kCr1) = kUrs | kCen;
  while (tim1_updates < 4) {
  }
  timer(kTim1, kCr1) = 0;
  timer(kTim10, kCr1) = 0;
  program::record(tim1_updates);
  program::record(tim10_updates);
  return 0;
}
