// TIM3 counting down (RM0385 general-purpose timers TIM2-TIM5: downcounting mode). DIR set, PSC
// 15 (1 MHz at the 16 MHz timer clock), ARR 999: the counter runs from 999 down to 0 and an
// underflow reloads it with 999, every 1000 us. UG first sets CNT to ARR (and UIF, cleared before
// the interrupt is enabled). The handler records CNT and CR1 and toggles PB0.
#include "tim_program.h"

using namespace tim;

namespace {
constexpr std::uint32_t kTim3 = 0x40000400;
constexpr unsigned kTim3Irq = 29;
constexpr unsigned kUpdates = 4;
volatile unsigned updates;
}  // namespace

extern "C" void TIM3_IRQHandler() { on_update(kTim3, updates); }

int main() {
  leds_as_outputs();
  enable_clock(kRccApb1enr, 1);
  timer(kTim3, kPsc) = 15;
  timer(kTim3, kArr) = 999;
  timer(kTim3, kCr1) = kDir;
  timer(kTim3, kEgr) = kUg;
  program::record(timer(kTim3, kCnt));  // ARR after UG in down-counting mode
  timer(kTim3, kSr) = 0;
  timer(kTim3, kDier) = kUie;
  program::nvic_enable(kTim3Irq);
  run_for_updates(kTim3, kDir, updates, kUpdates);
  return 0;
}
