#include "periph/exti_mux.h"

#include <stdexcept>
#include <string>

namespace sim::periph {

ExtiMux::ExtiMux(const std::array<Gpio*, kGpioPortCount>& ports, Syscfg& syscfg, Exti& exti)
    : ports_(ports), syscfg_(syscfg), exti_(exti) {
  for (unsigned p = 0; p < kGpioPortCount; ++p) {
    if (ports_[p] == nullptr) continue;
    // The callbacks capture `this` and are not removed here, so the mux must outlive their last
    // call.
    ports_[p]->add_listener([this, p](unsigned pin, bool level, Time) {
      if (syscfg_.exti_port(pin) == p) exti_.set_line_level(pin, level);
    });
  }
  syscfg_.add_exticr_listener([this](unsigned line) { refresh(line); });
  for (unsigned line = 0; line < kMuxLines; ++line) refresh(line);
}

bool ExtiMux::selected_level(unsigned line) const {
  if (line >= kMuxLines) throw std::out_of_range("EXTI mux: lines 0..15, not " + std::to_string(line));
  const unsigned port = syscfg_.exti_port(line);
  if (port >= kGpioPortCount || ports_[port] == nullptr) return false;  // reserved code or no port
  return ports_[port]->level(line);
}

void ExtiMux::refresh(unsigned line) { exti_.set_line_level(line, selected_level(line)); }

}  // namespace sim::periph
