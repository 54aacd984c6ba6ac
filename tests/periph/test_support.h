// Helpers shared by the model tests: a recorder of interrupt requests and register accessors
// that speak in the bus's terms (word, half-word and byte accesses as byte-lane masks).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "periph/core_interface.h"
#include "periph/flash.h"
#include "periph/pwr.h"
#include "periph/rcc.h"

namespace periph_test {

// Records the level of every interrupt request it watches, under the NVIC line the chip would
// connect it to, and each change in order.
class IrqRecorder {
 public:
  // Follows `request` as NVIC line `irq`.
  void watch(unsigned irq, sim::Line& request) {
    request.subscribe([this, irq](bool asserted) { set_irq_level(irq, asserted); });
  }
  void set_irq_level(unsigned irq, bool asserted) {
    level[irq] = asserted;
    changes.push_back({irq, asserted});
  }
  bool asserted(unsigned irq) const {
    auto it = level.find(irq);
    return it != level.end() && it->second;
  }
  struct Change {
    unsigned irq;
    bool level;
    bool operator==(const Change&) const = default;
  };
  std::map<unsigned, bool> level;
  std::vector<Change> changes;
};

// PWR and FLASH connected to the RCC's ports as the chip connects them (chip/stm32f746.cpp).
inline void connect_to_rcc(sim::periph::Rcc& rcc, sim::periph::Pwr& pwr) {
  sim::connect(rcc.pll_on(), pwr.pll_on());
  sim::connect(rcc.sysclk_from_pll(), pwr.sysclk_from_pll());
  sim::connect(rcc.sysclk(), pwr.sysclk());
  sim::connect(rcc.hclk(), pwr.hclk());
  sim::connect(pwr.backup_access(), rcc.backup_domain_writable());
}
inline void connect_to_rcc(sim::periph::Rcc& rcc, sim::periph::Flash& flash) { sim::connect(rcc.hclk(), flash.hclk()); }

// A byte write at byte address `offset` (any alignment) as the bus hands it over.
inline void write8(sim::Peripheral& p, std::uint32_t offset, std::uint8_t v) {
  const unsigned lane = offset % 4;
  p.write(offset - lane, std::uint32_t{v} << (8 * lane), 0xFFu << (8 * lane));
}
inline void write16(sim::Peripheral& p, std::uint32_t offset, std::uint16_t v) {
  const unsigned lane = offset % 4;  // 0 or 2
  p.write(offset - lane, std::uint32_t{v} << (8 * lane), 0xFFFFu << (8 * lane));
}
inline void write32(sim::Peripheral& p, std::uint32_t offset, std::uint32_t v) { p.write(offset, v, 0xFFFFFFFF); }
// A byte or half-word read at byte address `offset`: the bus reads the word's lanes and takes them.
inline std::uint8_t read8(sim::Peripheral& p, std::uint32_t offset) {
  const unsigned lane = offset % 4;
  return static_cast<std::uint8_t>(p.read_lanes(offset - lane, 0xFFu << (8 * lane)) >> (8 * lane));
}
inline std::uint16_t read16(sim::Peripheral& p, std::uint32_t offset) {
  const unsigned lane = offset % 4;  // 0 or 2
  return static_cast<std::uint16_t>(p.read_lanes(offset - lane, 0xFFFFu << (8 * lane)) >> (8 * lane));
}

}  // namespace periph_test
