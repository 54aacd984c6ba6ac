// The multiplexer in front of EXTI lines 0..15: line n follows pin n of the port that SYSCFG
// EXTICR selects for it. A change of the selection that changes the level the line sees is a
// level change on the line, as on the chip (it can make the line pending).
#pragma once

#include <array>

#include "periph/exti.h"
#include "periph/gpio.h"
#include "periph/syscfg.h"

namespace sim::periph {

class ExtiMux {
 public:
  // `ports[p]` is port p (A = 0 .. K = 10); a port the board does not have is nullptr and its
  // pins read low. The mux registers itself with the ports and SYSCFG, so it must outlive
  // nothing it listens to and must not be moved.
  ExtiMux(const std::array<Gpio*, kGpioPortCount>& ports, Syscfg& syscfg, Exti& exti);
  ExtiMux(const ExtiMux&) = delete;
  ExtiMux& operator=(const ExtiMux&) = delete;

  // The level EXTI line `line` (0..15) sees now.
  bool selected_level(unsigned line) const;

 private:
  static constexpr unsigned kMuxLines = 16;
  void refresh(unsigned line);

  std::array<Gpio*, kGpioPortCount> ports_;
  Syscfg& syscfg_;
  Exti& exti_;
};

}  // namespace sim::periph
