// SYSCFG: the system configuration controller of the STM32F746 (RM0385 section 7): memory
// remap, the Ethernet interface selection, the EXTI line routing (EXTICR1..4: which port drives
// each of the EXTI lines 0..15) and the I/O compensation cell.
//
// The routing is the multiplexer in front of EXTI lines 0..15 ("External interrupt/event GPIO
// mapping"): line n follows pin n of the port EXTICR selects for it. A change of the selection
// that changes the level the line sees is a level change on the line, as on the chip (it can make
// the line pending). A reserved code (11..15) selects no pin: the line reads low.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace syscfg {
inline constexpr std::uint32_t kMemrmp = 0x00;
inline constexpr std::uint32_t kPmc = 0x04;
inline constexpr std::uint32_t kExticr1 = 0x08;  // lines 0..3, 4 bits each
inline constexpr std::uint32_t kExticr2 = 0x0C;  // lines 4..7
inline constexpr std::uint32_t kExticr3 = 0x10;  // lines 8..11
inline constexpr std::uint32_t kExticr4 = 0x14;  // lines 12..15
inline constexpr std::uint32_t kCmpcr = 0x20;

using enum Access;
// MEMRMP: MEM_BOOT reflects the BOOT pin. SWP_FMC swaps the FMC's SDRAM and NOR/RAM banks; the
// FMC is not modelled.
inline constexpr Field kMemrmpMemBoot = flag("MEM_BOOT", 0, ReadOnly);
inline constexpr std::array kMemrmpFields = {kMemrmpMemBoot, bits("SWP_FMC", 11, 10).not_modelled()};
// PMC: the ADCs' supply option and the Ethernet's MII / RMII choice; neither block is modelled.
inline constexpr std::array kPmcFields = {flag("ADC1DC2", 16).not_modelled(), flag("ADC2DC2", 17).not_modelled(),
                                          flag("ADC3DC2", 18).not_modelled(), flag("MII_RMII_SEL", 23).not_modelled()};
// EXTICRx: the port of four EXTI lines, 4 bits each.
inline constexpr std::array kExticrFields = {bits("EXTI0", 3, 0), bits("EXTI1", 7, 4), bits("EXTI2", 11, 8),
                                             bits("EXTI3", 15, 12)};
inline constexpr Field kCmpcrCmpPd = flag("CMP_PD", 0);
inline constexpr Field kCmpcrReady = flag("READY", 8, ReadOnly);
inline constexpr std::array kCmpcrFields = {kCmpcrCmpPd, kCmpcrReady};
}  // namespace syscfg

class Syscfg final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  // `boot_pin`: the level of the BOOT pin at reset, which MEMRMP MEM_BOOT reflects
  // (0: the boot address is BOOT_ADD0, the flash).
  explicit Syscfg(Scheduler& scheduler, bool boot_pin = false);
  Syscfg(const Syscfg&) = delete;
  Syscfg& operator=(const Syscfg&) = delete;

  std::string_view name() const override { return "SYSCFG"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // The port code EXTICR gives EXTI line `line` (0..15): 0 port A .. 10 port K; 11..15 are
  // reserved codes that select no pin. std::out_of_range for another line.
  unsigned exti_port(unsigned line) const;

  // --- ports of the multiplexer ---
  // Input: the level of pin `pin` (0..15) of port `port` (0 A .. 10 K); low until connected (a
  // port the chip lacks reads low). std::out_of_range for another.
  Line& pin_input(unsigned port, unsigned pin);
  // Output: the level EXTI line `line` (0..15) sees, that of the pin its EXTICR code selects.
  Line& exti_line(unsigned line);

  bool compensation_ready() const;  // CMPCR READY

  // The peripheral reset or a system reset: registers to their reset values (an EXTI line whose
  // selection changes takes the level of its new pin).
  void reset() override;

 private:
  static constexpr std::size_t kRegisterCount = 7;
  using Table = std::array<Register<Syscfg>, kRegisterCount>;
  static const Table kTable;

  template <unsigned First>
  void write_exticr_n(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cmpcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void refresh(unsigned line);  // the line takes the level of the pin selected now

  static constexpr unsigned kPorts = 11;  // A .. K
  static constexpr unsigned kMuxLines = 16;

  Scheduler& scheduler_;
  RegisterFile<Syscfg, kRegisterCount> regs_;
  std::array<std::array<std::unique_ptr<Line>, kMuxLines>, kPorts> pins_;
  std::array<std::unique_ptr<Line>, kMuxLines> lines_;
  std::optional<Scheduler::EventId> cmp_event_;
};

}  // namespace sim::periph
