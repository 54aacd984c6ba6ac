// What every model is to the chip beyond the bus interface: its reset, the ports the chip
// connects from its tables, and the one place it tells the user about registers and fields it
// does not implement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/pins.h"
#include "periph/core_interface.h"
#include "periph/pin_signal.h"
#include "periph/register_table.h"

namespace sim::periph {

class Device : public Peripheral {
 public:
  using NoticeSink = std::function<void(const std::string&)>;

  // The peripheral's reset (its RCC reset line) or a system reset.
  virtual void reset() = 0;

  // Its registers field by field, as its table declares them (for the register trace's names
  // and the SVD file): a model with a RegisterFile gives regs_.views(); none for one without.
  virtual std::vector<RegisterView> registers() const { return {}; }

  // --- the ports the chip connects from its tables (none unless a model overrides them) ---
  // The interrupt request on the `index`-th NVIC line of the block's row (chip/blocks.h), high
  // while the block requests service; nullptr where the model drives none.
  virtual Line* nvic_request(unsigned index) {
    (void)index;
    return nullptr;
  }
  // The clock the block counts (a timer's TIMxCLK, a U(S)ART's kernel clock), which the chip
  // connects to the RCC's clock of the block behind its enable bit (Rcc::block_clock).
  virtual Clock* rcc_clock_input() { return nullptr; }
  // The block's `signal` of `instance` at its pins (chip/pins.h), for the chip to route through
  // the pins in that alternate function.
  virtual PinSignal* pin_signal(std::string_view instance, chip::Signal signal) {
    (void)instance;
    (void)signal;
    return nullptr;
  }
  // The block's side of its DMA request `request` of `instance` ("TX", "UP", ""; the request map,
  // chip/dma_requests.h): the line it raises while it requests a transfer, and the inputs that
  // take the DMA's acknowledge of it (a timer's update request, which it ends) and the end of a
  // transfer (an ADC's, for DDS); nullptr where it has none.
  struct DmaEnds {
    Line* request = nullptr;
    Line* acknowledged = nullptr;
    Line* last = nullptr;
  };
  virtual DmaEnds dma_request(std::string_view instance, std::string_view request) {
    (void)instance;
    (void)request;
    return {};
  }

  // `sink` receives the notices; `base` is the block's bus address, for the messages.
  void set_notices(NoticeSink sink, std::uint32_t base) {
    notices_ = std::move(sink);
    base_ = base;
  }
  std::uint32_t base() const { return base_; }

  // Reports a field of register `reg` (at `offset`) that firmware used and the model does not
  // implement: once per field for the model's lifetime.
  void report_unmodelled(std::string_view reg, std::uint32_t offset, const Field& field) {
    const std::uint64_t key = (std::uint64_t{offset} << 8) | field.lsb;
    for (std::uint64_t k : reported_)
      if (k == key) return;
    if (DebuggerRead::holds_notice()) return;
    reported_.push_back(key);
    if (notices_) notices_(unmodelled_notice(name(), reg, base_ + offset, field));
  }

 protected:
  // A message for the user that is not about one field (an access the chip does not take).
  void notify(const std::string& message) const {
    if (notices_ && !DebuggerRead::holds_notice()) notices_(message);
  }
  // Tells the user once per `key` (for the model's lifetime) what `message` says, after the
  // block's name: something the chip does that the model does not, or a setting outside the
  // ranges the manual allows.
  void notice_once(std::string_view key, const std::string& message) {
    for (const std::string& k : noticed_)
      if (k == key) return;
    if (DebuggerRead::holds_notice()) return;
    noticed_.emplace_back(key);
    notify(std::string(name()) + " " + message);
  }
  // 0x1FF0F420: an address as the notices write it.
  static std::string hex(std::uint32_t v) { return address_text(v); }

 private:
  NoticeSink notices_;
  std::uint32_t base_ = 0;
  std::vector<std::uint64_t> reported_;
  std::vector<std::string> noticed_;
};

}  // namespace sim::periph
