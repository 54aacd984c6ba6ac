// BKPSRAM: the 4 KB backup SRAM of the STM32F746 (RM0385 memory map, 0x40024000 on AHB1), part
// of the backup domain.
//
// The bus reaches it through its clock gate (RCC AHB1ENR BKPSRAMEN). Like the RTC's registers it
// takes writes only while PWR CR1 DBP gives the backup domain's write access (RM0385, PWR
// "Battery backup domain": "Access to the backup SRAM"); a write without it is lost and said
// once. Neither a system reset
// nor a backup domain reset touches it (RM0385: "the BKPSRAM is not affected by this reset");
// across a power cycle of the board it keeps its bytes only while a battery holds the domain
// and the backup regulator runs (PWR CSR1 BRE), which the board decides (sim/board).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"

namespace sim::periph {

class BackupSram final : public Device {
 public:
  static constexpr std::uint32_t kSize = 4096;

  BackupSram() = default;
  BackupSram(const BackupSram&) = delete;
  BackupSram& operator=(const BackupSram&) = delete;

  std::string_view name() const override { return "BKPSRAM"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // A system reset keeps every byte.
  void reset() override {}

  // PWR CR1 DBP: writes are taken only while it is high.
  Line& backup_access_input() { return dbp_in_; }

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  // The contents a battery kept (exactly kSize bytes; std::invalid_argument otherwise), or none
  // (a power-on without it: the model starts at 0).
  void restore(std::span<const std::uint8_t> bytes);
  void erase() { bytes_.fill(0); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  Line dbp_in_{"DBP"};
};

}  // namespace sim::periph
