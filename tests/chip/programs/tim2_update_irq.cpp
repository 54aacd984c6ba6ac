// TIM2's update interrupt (RM0385 general-purpose timers TIM2-TIM5: time-base unit, update
// event, interrupts). HSI 16 MHz with APB1 /1: the timer clock is PCLK1, 16 MHz. PSC 15 gives a
// 1 MHz counter clock, ARR 499 an update every 500 us. UG with URS set loads PSC at once without
// an interrupt. PB14 rises just before CEN; the handler clears UIF, records CNT and CR1 and
// toggles PB0.
#include "tim_program.h"

using namespace tim;

namespace {
constexpr std::uint32_t kTim2 = 0x40000000;
constexpr unsigned kTim2Irq = 28;
constexpr unsigned kUpdates = 6;
volatile unsigned updates;
}  // namespace

extern "C" void TIM2_IRQHandler() { on_update(kTim2, updates); }

int main() {
  leds_as_outputs();
  enable_clock(kRccApb1enr, 0);
  timer(kTim2, kPsc) = 15;
  timer(kTim2, kArr) = 499;
  timer(kTim2, kCr1) = kUrs;
  timer(kTim2, kEgr) = kUg;
  timer(kTim2, kDier) = kUie;
  program::nvic_enable(kTim2Irq);
  run_for_updates(kTim2, kUrs, updates, kUpdates);
  return 0;
}
