// FLASH: the embedded flash memory interface of the STM32F746 (RM0385 section 3.7): the access
// control register (wait states, prefetch, ART accelerator) read back as written, and the
// key-protected control registers with their reset values. Programming and erasing are not
// modelled: the lock and unlock sequences are, so firmware that unlocks sees the chip's flags.
// Following the RCC, the model says once on stderr when the wait states are too few for HCLK.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "periph/core_interface.h"
#include "periph/device.h"
#include "periph/rcc.h"
#include "periph/register_table.h"

namespace sim::periph {

namespace flash {
inline constexpr std::uint32_t kAcr = 0x00;
inline constexpr std::uint32_t kKeyr = 0x04;
inline constexpr std::uint32_t kOptkeyr = 0x08;
inline constexpr std::uint32_t kSr = 0x0C;
inline constexpr std::uint32_t kCr = 0x10;
inline constexpr std::uint32_t kOptcr = 0x14;
inline constexpr std::uint32_t kOptcr1 = 0x18;

// Write locks (Flash::locked).
enum Lock : std::uint8_t { kWhileCrLocked = 1, kWhileOptcrLocked, kWhileArtOn };

using enum Access;
// ACR. The wait states, the prefetch and the ART accelerator change only the chip's timing,
// which the core's own timing (one cycle per instruction) stands in for. Too few wait states for
// HCLK make the chip read wrong data from the flash; the model reads right and says so once.
inline constexpr Field kAcrLatency = bits("LATENCY", 3, 0);  // wait states 0..15
inline constexpr Field kAcrPrften = flag("PRFTEN", 8);
inline constexpr Field kAcrArten = flag("ARTEN", 9);
inline constexpr Field kAcrArtrst = flag("ARTRST", 11).locked_by(kWhileArtOn);
inline constexpr std::array kAcrFields = {kAcrLatency, kAcrPrften, kAcrArten, kAcrArtrst};
inline constexpr std::array kKeyrFields = {bits("KEY", 31, 0, WriteOnly)};
inline constexpr std::array kOptkeyrFields = {bits("OPTKEY", 31, 0, WriteOnly)};
// SR: programming and erasing are not modelled, so no flag is ever set.
inline constexpr std::array kSrFields = {flag("EOP", 0, ClearOnOne),    flag("OPERR", 1, ClearOnOne),
                                         flag("WRPERR", 4, ClearOnOne), flag("PGAERR", 5, ClearOnOne),
                                         flag("PGPERR", 6, ClearOnOne), flag("ERSERR", 7, ClearOnOne),
                                         flag("BSY", 16, ReadOnly)};
// CR (reset 0x80000000, LOCK set): every field frozen while LOCK is set; the unlock sequence on
// KEYR clears it, a write of 1 sets it again.
inline constexpr Field kCrLock = flag("LOCK", 31).locked_by(kWhileCrLocked);
inline constexpr std::array kCrFields = {
    flag("PG", 0).locked_by(kWhileCrLocked).not_modelled(),
    flag("SER", 1).locked_by(kWhileCrLocked).not_modelled(),
    flag("MER", 2).locked_by(kWhileCrLocked).not_modelled(),
    bits("SNB", 6, 3).locked_by(kWhileCrLocked),
    bits("PSIZE", 9, 8).locked_by(kWhileCrLocked),
    flag("STRT", 16, WriteOnly).locked_by(kWhileCrLocked).not_modelled(),
    flag("EOPIE", 24).locked_by(kWhileCrLocked),
    flag("ERRIE", 25).locked_by(kWhileCrLocked),
    kCrLock,
};
// OPTCR (reset 0xC0FFAAFD, the factory option bytes): frozen while OPTLOCK is set. A written value
// is kept; programming it into the option bytes (OPTSTRT) is not modelled.
inline constexpr Field kOptcrOptlock = flag("OPTLOCK", 0).locked_by(kWhileOptcrLocked);
inline constexpr std::array kOptcrFields = {
    kOptcrOptlock,
    flag("OPTSTRT", 1, WriteOnly).locked_by(kWhileOptcrLocked).not_modelled(),
    bits("BOR_LEV", 3, 2).locked_by(kWhileOptcrLocked),
    flag("WWDG_SW", 4).locked_by(kWhileOptcrLocked),
    flag("IWDG_SW", 5).locked_by(kWhileOptcrLocked),
    flag("nRST_STOP", 6).locked_by(kWhileOptcrLocked),
    flag("nRST_STDBY", 7).locked_by(kWhileOptcrLocked),
    bits("RDP", 15, 8).locked_by(kWhileOptcrLocked),
    bits("nWRP", 23, 16).locked_by(kWhileOptcrLocked),
    flag("IWDG_STDBY", 30).locked_by(kWhileOptcrLocked),
    flag("IWDG_STOP", 31).locked_by(kWhileOptcrLocked),
};
inline constexpr std::array kOptcr1Fields = {bits("BOOT_ADD0", 15, 0).locked_by(kWhileOptcrLocked),
                                             bits("BOOT_ADD1", 31, 16).locked_by(kWhileOptcrLocked)};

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

class Flash final : public Device {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  Flash();

  std::string_view name() const override { return "FLASH"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  unsigned latency() const;  // wait states in force

  // Checks the wait states against the RCC's HCLK, at every change of either.
  void follow(Rcc& rcc);
  bool cr_locked() const;     // FLASH_CR LOCK
  bool optcr_locked() const;  // FLASH_OPTCR OPTLOCK

  // A system reset: registers to their reset values, both registers locked again.
  void reset() override;

  bool locked(std::uint8_t lock) const;  // flash::Lock

  FlashFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 7;
  using Table = std::array<Register<Flash>, kRegisterCount>;
  static const Table kTable;

  void write_acr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_keyr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_optkeyr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void check_latency();
  void wrong_key(std::string_view reg);

  RegisterFile<Flash, kRegisterCount> regs_;
  const Rcc* rcc_ = nullptr;
  // Progress of the two unlock sequences: 0 nothing, 1 first key seen; a wrong key locks the
  // register until the next reset.
  unsigned key_step_ = 0;
  bool key_blocked_ = false;
  unsigned optkey_step_ = 0;
  bool optkey_blocked_ = false;
};

}  // namespace sim::periph
