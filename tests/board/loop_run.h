// The firmware's main loop observed from outside: the time of every delay start (entry into
// HAL_Delay), every send (entry into HAL_UART_Transmit) and every key hook call, with key
// edges scheduled relative to those moments.
#pragma once

#include <string>
#include <vector>

#include "board_fixture.h"

namespace board_test {

// A moment of the run that key edges are placed relative to.
enum class Anchor {
  ClockSetUp,  // entry into SystemClock_Config: before the pin set-up
  NvicEnable,  // entry number n into HAL_NVIC_EnableIRQ (0: the key line, its EXTI line armed)
  Send,        // entry number n into HAL_UART_Transmit (0 the banner, 1 the first report, ...)
  Delay,       // entry number n into HAL_Delay (0 the delay after the first poll)
};

// Key input relative to an anchor.
struct KeyInput {
  enum Kind { Press, Bounce, Level } kind = Press;
  Anchor anchor = Anchor::Delay;
  unsigned n = 0;
  Time offset = 0;
  Time hold = sim::Board::kDefaultHold;  // Press, Bounce
  unsigned edges = 1;                    // Bounce
  bool level = false;                    // Level
};

KeyInput press(Anchor a, unsigned n, Time offset, Time hold = sim::Board::kDefaultHold);
KeyInput bounce(Anchor a, unsigned n, Time offset, unsigned edges, Time hold = sim::Board::kDefaultHold);
KeyInput level(Anchor a, unsigned n, Time offset, bool high);
// A pulse that is high for `width` only.
KeyInput pulse(Anchor a, unsigned n, Time offset, Time width);

class LoopRun {
 public:
  explicit LoopRun(Firmware& fw);

  void add(const KeyInput& input);
  // Runs until HAL_Delay has been entered `delays` times, then `after` more. Each pass may take
  // about 600 ms; `waits` is the time the row's failing waits add on top.
  void run(unsigned delays, Time after = 1 * kMs, Time waits = 0);

  Time delay_start(std::size_t n) const { return watch_.entry("HAL_Delay", n); }
  std::size_t delays() const { return watch_.count("HAL_Delay"); }
  Time send_start(std::size_t n) const { return watch_.entry("HAL_UART_Transmit", n); }
  std::size_t sends() const { return watch_.count("HAL_UART_Transmit"); }
  std::size_t hook_calls() const { return watch_.count("HAL_GPIO_EXTI_Callback"); }
  Time clock_setup() const { return watch_.entry("SystemClock_Config", 0); }
  Time pin_setup() const { return watch_.entry("MX_GPIO_Init", 0); }
  // Time of the last key edge scheduled so far.
  Time last_key_edge() const { return last_edge_; }

  Watch& watch() { return watch_; }

 private:
  void schedule(const KeyInput& input, Time anchor_time);

  Firmware& fw_;
  Watch watch_;
  Time last_edge_ = 0;
};

}  // namespace board_test
