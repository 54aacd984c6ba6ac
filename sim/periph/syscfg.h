// SYSCFG: the system configuration controller of the STM32F746 (RM0385 section 7): memory
// remap, the Ethernet interface selection, the EXTI line routing (EXTICR1..4: which port drives
// each of the EXTI lines 0..15) and the I/O compensation cell.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "periph/core_interface.h"
#include "periph/register_table.h"

namespace sim::periph {

inline constexpr std::uint32_t kSyscfgBase = 0x40013800;  // APB2
inline constexpr std::uint32_t kSyscfgSize = 0x400;

namespace syscfg {
inline constexpr std::uint32_t kMemrmp = 0x00;
inline constexpr std::uint32_t kPmc = 0x04;
inline constexpr std::uint32_t kExticr1 = 0x08;  // lines 0..3, 4 bits each
inline constexpr std::uint32_t kExticr2 = 0x0C;  // lines 4..7
inline constexpr std::uint32_t kExticr3 = 0x10;  // lines 8..11
inline constexpr std::uint32_t kExticr4 = 0x14;  // lines 12..15
inline constexpr std::uint32_t kCmpcr = 0x20;
inline constexpr std::uint32_t kMemrmpMemBoot = bit(0);
inline constexpr std::uint32_t kCmpcrCmpPd = bit(0);
inline constexpr std::uint32_t kCmpcrReady = bit(8);
}  // namespace syscfg

class Syscfg final : public Peripheral {
 public:
  // `boot_pin`: the level of the BOOT pin at reset, which MEMRMP MEM_BOOT reflects
  // (0: the boot address is BOOT_ADD0, the flash).
  explicit Syscfg(Scheduler& scheduler, bool boot_pin = false);
  Syscfg(const Syscfg&) = delete;
  Syscfg& operator=(const Syscfg&) = delete;

  std::string_view name() const override { return "SYSCFG"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  // The port code EXTICR gives EXTI line `line` (0..15): 0 port A .. 10 port K; 11..15 are
  // reserved codes that select no pin. std::out_of_range for another line.
  unsigned exti_port(unsigned line) const;
  // Called with the line number for every line whose port selection a write changed.
  void add_exticr_listener(std::function<void(unsigned line)> listener);

  bool compensation_ready() const;  // CMPCR READY

  // The peripheral reset or a system reset: registers to their reset values (the EXTICR
  // listeners hear of every line whose selection changes).
  void reset();

 private:
  static constexpr std::size_t kRegisterCount = 7;
  using Table = std::array<Register<Syscfg>, kRegisterCount>;
  static const Table kTable;

  template <unsigned First>
  void write_exticr_n(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cmpcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  Scheduler& scheduler_;
  RegisterFile<Syscfg, kRegisterCount> regs_;
  std::vector<std::function<void(unsigned)>> exticr_listeners_;
  std::optional<Scheduler::EventId> cmp_event_;
};

}  // namespace sim::periph
