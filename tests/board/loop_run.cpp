/*
 * Turns key inputs placed relative to moments of a run into key edges at absolute board times.
 * Adding an input only registers a callback on its anchor function's n-th entry; the edges are
 * scheduled when the run gets there. The last-edge time therefore covers only inputs whose anchor
 * was reached.
 */
#include "loop_run.h"

#include <algorithm>

namespace board_test {

KeyInput press(Anchor a, unsigned n, Time offset, Time hold) {
  KeyInput k;
  k.kind = KeyInput::Press;
  k.anchor = a;
  k.n = n;
  k.offset = offset;
  k.hold = hold;
  return k;
}

KeyInput bounce(Anchor a, unsigned n, Time offset, unsigned edges, Time hold) {
  KeyInput k = press(a, n, offset, hold);
  k.kind = KeyInput::Bounce;
  k.edges = edges;
  return k;
}

KeyInput level(Anchor a, unsigned n, Time offset, bool high) {
  KeyInput k = press(a, n, offset);
  k.kind = KeyInput::Level;
  k.level = high;
  return k;
}

KeyInput pulse(Anchor a, unsigned n, Time offset, Time width) { return press(a, n, offset, width); }

namespace {
const char* anchor_function(Anchor a) {
  switch (a) {
    case Anchor::ClockSetUp: return "SystemClock_Config";
    case Anchor::NvicEnable: return "HAL_NVIC_EnableIRQ";
    case Anchor::Send: return "HAL_UART_Transmit";
    default: return "HAL_Delay";
  }
}
}  // namespace

LoopRun::LoopRun(Firmware& fw) : fw_(fw), watch_(fw) {
  for (const char* f :
       {"SystemClock_Config", "MX_GPIO_Init", "HAL_UART_Transmit", "HAL_Delay", "HAL_GPIO_EXTI_Callback"})
    watch_.watch(f);
}

void LoopRun::add(const KeyInput& input) {
  // Captures the input by value, since the caller's object may be gone when the callback runs.
  watch_.on_entry(anchor_function(input.anchor), input.n,
                  [this, input](Firmware&, unsigned, Time at) { schedule(input, at); });
}

void LoopRun::schedule(const KeyInput& k, Time anchor_time) {
  sim::Board& b = fw_.board();
  const Time at = anchor_time + k.offset;
  switch (k.kind) {
    case KeyInput::Press:
      b.press(at, k.hold);
      // Keeps the maximum, as a long hold can outlast an input scheduled later.
      last_edge_ = std::max(last_edge_, at + k.hold);
      break;
    case KeyInput::Bounce:
      b.bounce(at, k.edges, k.hold);
      // Eight edges span seven periods, then the hold; edges must be at least 1 because the
      // subtraction is unsigned.
      last_edge_ = std::max(last_edge_, at + (k.edges - 1) * sim::Board::kBouncePeriod + k.hold);
      break;
    case KeyInput::Level:
      b.set_key(at, k.level);
      last_edge_ = std::max(last_edge_, at);
      break;
  }
}

void LoopRun::run(unsigned delays, Time after, Time waits) {
  // The limit is absolute: 4 delays allow 2.4 s + 2 s from now, plus waits.
  watch_.run_until_entries("HAL_Delay", delays, fw_.now() + delays * 600 * kMs + 2 * kS + waits);
  watch_.run_until(fw_.now() + after);
}

}  // namespace board_test
