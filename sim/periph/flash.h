// FLASH: the embedded flash memory interface of the STM32F746 (RM0385 section 3.7): the access
// control register (wait states, prefetch, ART accelerator) read back as written, and the
// key-protected control registers with their reset values. Programming and erasing are not
// modelled: the lock and unlock sequences are, so firmware that unlocks sees the chip's flags.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "periph/core_interface.h"
#include "periph/register_table.h"

namespace sim::periph {

inline constexpr std::uint32_t kFlashBase = 0x40023C00;  // flash interface registers (AHB1)
inline constexpr std::uint32_t kFlashSize = 0x400;

namespace flash {
inline constexpr std::uint32_t kAcr = 0x00;
inline constexpr std::uint32_t kKeyr = 0x04;
inline constexpr std::uint32_t kOptkeyr = 0x08;
inline constexpr std::uint32_t kSr = 0x0C;
inline constexpr std::uint32_t kCr = 0x10;
inline constexpr std::uint32_t kOptcr = 0x14;
inline constexpr std::uint32_t kOptcr1 = 0x18;

inline constexpr std::uint32_t kAcrLatency = field_mask(3, 0);  // wait states 0..15
inline constexpr std::uint32_t kAcrPrften = bit(8);
inline constexpr std::uint32_t kAcrArten = bit(9);
inline constexpr std::uint32_t kAcrArtrst = bit(11);
inline constexpr std::uint32_t kCrLock = bit(31);
inline constexpr std::uint32_t kOptcrOptlock = bit(0);

// Unlock keys, written one after the other (RM0385 3.3.3 and 3.4.2).
inline constexpr std::uint32_t kKey1 = 0x45670123;
inline constexpr std::uint32_t kKey2 = 0xCDEF89AB;
inline constexpr std::uint32_t kOptKey1 = 0x08192A3B;
inline constexpr std::uint32_t kOptKey2 = 0x4C5D6E7F;
}  // namespace flash

// Failure of the flash interface, for testing the firmware's read-back check.
struct FlashFaults {
  bool latency_stuck = false;  // LATENCY keeps its old value on writes
};

class Flash final : public Peripheral {
 public:
  Flash();

  std::string_view name() const override { return "FLASH"; }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  unsigned latency() const;  // wait states in force
  bool cr_locked() const;     // FLASH_CR LOCK
  bool optcr_locked() const;  // FLASH_OPTCR OPTLOCK

  // A system reset: registers to their reset values, both registers locked again.
  void reset();

  FlashFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 7;
  using Table = std::array<Register<Flash>, kRegisterCount>;
  static const Table kTable;

  void write_acr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_keyr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_optkeyr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_optcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_optcr1(std::uint32_t old, std::uint32_t value, std::uint32_t mask);

  RegisterFile<Flash, kRegisterCount> regs_;
  // Progress of the two unlock sequences: 0 nothing, 1 first key seen; a wrong key locks the
  // register until the next reset.
  unsigned key_step_ = 0;
  bool key_blocked_ = false;
  unsigned optkey_step_ = 0;
  bool optkey_blocked_ = false;
};

}  // namespace sim::periph
