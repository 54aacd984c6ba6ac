// FLASH: the embedded flash memory interface of the STM32F746 (RM0385 section 3, "Embedded
// flash memory (FLASH)"): the access control register (wait states, prefetch, ART accelerator), the keys that
// unlock the control register (KEYR) and the option register (OPTKEYR), programming (PG, by
// PSIZE x8, x16, x32 or x64), sector erase (SER, SNB) and mass erase (MER) on the F746's sectors
// (4 x 32 KB, 1 x 128 KB, 3 x 256 KB), BSY for the datasheet's typical program and erase times,
// EOP and the error flags with the FLASH interrupt, and the option bytes as shipped with their
// programming sequence (OPTSTRT).
//
// The memory itself is the machine's (`FlashArray`, the bytes the core fetches and reads); the
// core's stores to it reach the interface (`FlashStores::store`), which programs them or sets
// the flag the chip sets, as the chip's flash interface does: a store is never a bus error by
// itself. An erase or a program changes the cells at once; the chip stalls every read of the
// flash while BSY is set and then shows the new content, so firmware sees the same, except that
// the board's core is not stalled (it reads the new content during BSY; see flash.cpp).
// Following HCLK (a clock input), the model says once on stderr when the wait states are too few
// for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ports.h"
#include "periph/core_interface.h"
#include "periph/device.h"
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
// SR: EOP (set at the end of a program or erase, only with EOPIE), the error flags (set where
// the chip sets them, flash.cpp), all rc_w1; BSY while an operation runs.
inline constexpr Field kSrEop = flag("EOP", 0, ClearOnOne);
inline constexpr Field kSrOperr = flag("OPERR", 1, ClearOnOne);
inline constexpr Field kSrWrperr = flag("WRPERR", 4, ClearOnOne);
inline constexpr Field kSrPgaerr = flag("PGAERR", 5, ClearOnOne);
inline constexpr Field kSrPgperr = flag("PGPERR", 6, ClearOnOne);
inline constexpr Field kSrErserr = flag("ERSERR", 7, ClearOnOne);
inline constexpr Field kSrBsy = flag("BSY", 16, ReadOnly);
inline constexpr std::array kSrFields = {kSrEop, kSrOperr, kSrWrperr, kSrPgaerr, kSrPgperr, kSrErserr, kSrBsy};
// CR (reset 0x80000000, LOCK set): every field frozen while LOCK is set; the unlock sequence on
// KEYR clears it, a write of 1 sets it again.
inline constexpr Field kCrPg = flag("PG", 0).locked_by(kWhileCrLocked);
inline constexpr Field kCrSer = flag("SER", 1).locked_by(kWhileCrLocked);
inline constexpr Field kCrMer = flag("MER", 2).locked_by(kWhileCrLocked);
inline constexpr Field kCrSnb = bits("SNB", 6, 3).locked_by(kWhileCrLocked);
inline constexpr Field kCrPsize = bits("PSIZE", 9, 8).locked_by(kWhileCrLocked);  // x8, x16, x32, x64
inline constexpr Field kCrStrt = flag("STRT", 16, WriteOnly).locked_by(kWhileCrLocked);
inline constexpr Field kCrEopie = flag("EOPIE", 24).locked_by(kWhileCrLocked);
inline constexpr Field kCrErrie = flag("ERRIE", 25).locked_by(kWhileCrLocked);
inline constexpr Field kCrLock = flag("LOCK", 31).locked_by(kWhileCrLocked);
inline constexpr std::array kCrFields = {kCrPg, kCrSer, kCrMer, kCrSnb, kCrPsize, kCrStrt, kCrEopie, kCrErrie, kCrLock};
// OPTCR (reset: the option bytes in force, 0xC0FFAAFD as shipped): frozen while OPTLOCK is set.
// Software writes the values to program; OPTSTRT programs them into the option bytes, which act
// from the next reset on (flash.cpp).
inline constexpr Field kOptcrOptlock = flag("OPTLOCK", 0).locked_by(kWhileOptcrLocked);
inline constexpr Field kOptcrOptstrt = flag("OPTSTRT", 1, WriteOnly).locked_by(kWhileOptcrLocked);
// BOR_LEV: the brown-out threshold; the board's supply is 3.3 V, above every level.
inline constexpr Field kOptcrBorLev = bits("BOR_LEV", 3, 2).locked_by(kWhileOptcrLocked);
inline constexpr Field kOptcrWwdgSw = flag("WWDG_SW", 4).locked_by(kWhileOptcrLocked);
inline constexpr Field kOptcrIwdgSw = flag("IWDG_SW", 5).locked_by(kWhileOptcrLocked);
// The low-power options: no Stop or Standby mode is modelled (kept, reported once written away
// from the shipped value).
inline constexpr Field kOptcrNrstStop = flag("nRST_STOP", 6).locked_by(kWhileOptcrLocked).not_modelled();
inline constexpr Field kOptcrNrstStdby = flag("nRST_STDBY", 7).locked_by(kWhileOptcrLocked).not_modelled();
// RDP: read protection; its levels (debugger access cut, a mass erase when leaving level 1, the
// permanent level 2) are not modelled: kept, reported once programmed to another level.
inline constexpr Field kOptcrRdp = bits("RDP", 15, 8).locked_by(kWhileOptcrLocked);
inline constexpr Field kOptcrNwrp = bits("nWRP", 23, 16).locked_by(kWhileOptcrLocked);  // bit i: sector i
// IWDG_STDBY, IWDG_STOP: the IWDG frozen in Standby or Stop; as nRST_STOP and nRST_STDBY.
inline constexpr Field kOptcrIwdgStdby = flag("IWDG_STDBY", 30).locked_by(kWhileOptcrLocked).not_modelled();
inline constexpr Field kOptcrIwdgStop = flag("IWDG_STOP", 31).locked_by(kWhileOptcrLocked).not_modelled();
inline constexpr std::array kOptcrFields = {
    kOptcrOptlock,   kOptcrOptstrt, kOptcrBorLev, kOptcrWwdgSw,    kOptcrIwdgSw,   kOptcrNrstStop,
    kOptcrNrstStdby, kOptcrRdp,     kOptcrNwrp,   kOptcrIwdgStdby, kOptcrIwdgStop,
};
// OPTCR1: the boot addresses (address bits 29:14) with BOOT low and high.
inline constexpr Field kOptcr1BootAdd0 = bits("BOOT_ADD0", 15, 0).locked_by(kWhileOptcrLocked);
inline constexpr Field kOptcr1BootAdd1 = bits("BOOT_ADD1", 31, 16).locked_by(kWhileOptcrLocked);
inline constexpr std::array kOptcr1Fields = {kOptcr1BootAdd0, kOptcr1BootAdd1};

// Unlock keys, written one after the other (RM0385 3.3, unlocking the flash control register;
// 3.4, option bytes programming).
inline constexpr std::uint32_t kKey1 = 0x45670123;
inline constexpr std::uint32_t kKey2 = 0xCDEF89AB;
inline constexpr std::uint32_t kOptKey1 = 0x08192A3B;
inline constexpr std::uint32_t kOptKey2 = 0x4C5D6E7F;

// The option bytes as shipped: OPTCR 0xC0FFAAFD (BOR off, both watchdogs by software, no reset
// on Stop or Standby, RDP level 0 (0xAA), no write protection (nWRP 0xFF), the IWDG running in
// Stop and Standby) and OPTCR1 0x00400080 (BOOT_ADD0 0x0080: the flash on the ITCM at
// 0x00200000; BOOT_ADD1 0x0040: the system memory at 0x00100000). OPTLOCK is the register's,
// set at every reset.
inline constexpr std::uint32_t kOptcrFactory = 0xC0FFAAFD;
inline constexpr std::uint32_t kOptcr1Factory = 0x00400080;

// The sectors of the 1 MB flash (RM0385 "Flash memory organization"): offsets from 0x08000000.
struct Sector {
  std::uint32_t offset, size;
};
inline constexpr std::array<Sector, 8> kSectors = {{{0x00000, 0x8000},
                                                    {0x08000, 0x8000},
                                                    {0x10000, 0x8000},
                                                    {0x18000, 0x8000},
                                                    {0x20000, 0x20000},
                                                    {0x40000, 0x40000},
                                                    {0x80000, 0x40000},
                                                    {0xC0000, 0x40000}}};
inline constexpr std::uint32_t kMemorySize = 0x100000;
// The sector holding byte `offset` of the flash.
constexpr unsigned sector_of(std::uint32_t offset) {
  unsigned s = 0;
  while (s + 1 < kSectors.size() && offset >= kSectors[s + 1].offset) ++s;
  return s;
}

// PSIZE codes and the bytes one program operation takes at each.
enum Psize : std::uint32_t { kX8 = 0, kX16 = 1, kX32 = 2, kX64 = 3 };
constexpr unsigned psize_bytes(std::uint32_t psize) { return 1u << psize; }

// The datasheet's typical times (DS10916, "Flash memory programming"), by parallelism x8, x16,
// x32; x64 (which needs an external programming voltage on the chip) takes the x32 figures.
inline constexpr Time kProgramTime = 16 * kUs;  // a byte, half-word, word or double word
inline constexpr std::array<Time, 3> kErase32k = {400 * kMs, 250 * kMs, 200 * kMs};
inline constexpr std::array<Time, 3> kErase128k = {1100 * kMs, 700 * kMs, 550 * kMs};
inline constexpr std::array<Time, 3> kErase256k = {2000 * kMs, 1300 * kMs, 1000 * kMs};
inline constexpr std::array<Time, 3> kMassErase = {16 * kS, 11 * kS, 8 * kS};
// Programming the option bytes: the datasheet gives no figure; the chip erases and programs
// their area, and the model takes a 32 KB sector's erase time at x32.
inline constexpr Time kOptionProgramTime = 200 * kMs;
}  // namespace flash

// Failure of the flash interface, for testing the firmware's read-back check.
struct FlashFaults {
  bool latency_stuck = false;  // LATENCY keeps its old value on writes
};

class Flash final : public Device, public FlashStores {
 public:
  static constexpr std::uint32_t kSize = 0x400;

  explicit Flash(Scheduler& scheduler);
  Flash(const Flash&) = delete;
  Flash& operator=(const Flash&) = delete;

  std::string_view name() const override { return "FLASH"; }
  std::vector<RegisterView> registers() const override { return regs_.views(); }
  std::uint32_t read(std::uint32_t offset) override;
  void write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  // The name in the reference manual of the register holding byte `offset` ("" for a reserved
  // offset), for traces.
  std::string_view register_name(std::uint32_t offset) const;

  unsigned latency() const;  // wait states in force

  // Input: HCLK, which the wait states are checked against at every change of either (0 until
  // connected: nothing to check).
  Clock& hclk() { return hclk_; }
  bool cr_locked() const;     // FLASH_CR LOCK
  bool optcr_locked() const;  // FLASH_OPTCR OPTLOCK
  bool busy() const;          // SR BSY

  // The cells the interface programs and erases (the machine's flash memory). Without them (a
  // model on its own) the operations run their course and change nothing.
  void attach_memory(FlashArray& memory) { memory_ = &memory; }
  // A store of the core to the flash memory (FlashStores).
  void store(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // The option bytes in force, as the option loader took them at the last reset.
  std::uint32_t option_bytes() const { return options_; }    // as OPTCR reads them
  std::uint32_t option_bytes1() const { return options1_; }  // as OPTCR1 reads them
  bool hardware_iwdg() const;                                // IWDG_SW 0: the IWDG starts at reset
  bool hardware_wwdg() const;                                // WWDG_SW 0: the WWDG is active at reset
  // The option bytes last programmed, which the next reset loads (as shipped until OPTSTRT).
  std::uint32_t programmed_option_bytes() const { return programmed_; }    // OPTCR's fields
  std::uint32_t programmed_option_bytes1() const { return programmed1_; }  // OPTCR1's
  // The option bytes a power-on finds in the chip (a board that kept them, --flash-file): in
  // force from now on and loaded again at every reset. Throws std::invalid_argument for a value
  // the option bytes cannot hold (OPTLOCK, OPTSTRT or a reserved bit of OPTCR set); nothing is
  // changed then.
  void restore_option_bytes(std::uint32_t optcr, std::uint32_t optcr1);

  // --- ports ---
  Line& irq() { return irq_; }  // out: the FLASH global interrupt (EOP with EOPIE, OPERR with ERRIE)
  Line* nvic_request(unsigned index) override { return index == 0 ? &irq_ : nullptr; }

  // A system reset: registers to their reset values, both registers locked again; the option
  // bytes last programmed are loaded into OPTCR and OPTCR1 and act from now on; an operation
  // under way is cut short (what it changed stays).
  void reset() override;

  bool locked(std::uint8_t lock) const;

  FlashFaults faults;

 private:
  static constexpr std::size_t kRegisterCount = 7;
  using Table = std::array<Register<Flash>, kRegisterCount>;
  static const Table kTable;

  void write_acr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_keyr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_optkeyr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_sr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_cr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void write_optcr(std::uint32_t old, std::uint32_t value, std::uint32_t mask);
  void notice_options(std::uint32_t optcr, std::uint32_t optcr1);
  void check_latency();
  void wrong_key(std::string_view reg);

  // An operation's failure: its error flags, and OPERR with ERRIE.
  void fail(std::uint32_t errors);
  bool protected_sector(unsigned sector) const;
  Time erase_time(unsigned sector) const;
  // Programs `size` bytes of `value` at `offset` (cells only go from 1 to 0).
  void program(std::uint32_t offset, unsigned size, std::uint64_t value);
  void erase(std::uint32_t offset, std::uint32_t size);
  // An operation of `duration` begins: after the one under way if there is one. At its end EOP
  // (with EOPIE) when `sets_eop`.
  void begin(Time duration, bool sets_eop);
  void operation_done(bool sets_eop);
  void update_irq();

  Scheduler& scheduler_;
  RegisterFile<Flash, kRegisterCount> regs_;
  Clock hclk_{"HCLK"};
  FlashArray* memory_ = nullptr;
  Line irq_{"FLASH"};
  // Progress of the two unlock sequences: 0 nothing, 1 first key seen; a wrong key locks the
  // register until the next reset.
  unsigned key_step_ = 0;
  bool key_blocked_ = false;
  unsigned optkey_step_ = 0;
  bool optkey_blocked_ = false;
  // Operations under way: BSY until the last one ends.
  unsigned operations_ = 0;
  Time busy_until_ = 0;
  std::uint64_t generation_ = 0;  // counts the resets, which cut the operations short
  // The first word of a double word at x64, waiting for its second.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> half_double_;
  // The option bytes: those in force (loaded at the last reset) and those programmed (loaded at
  // the next), OPTLOCK and OPTSTRT aside.
  std::uint32_t options_ = flash::kOptcrFactory & ~(flash::kOptcrOptlock.mask() | flash::kOptcrOptstrt.mask());
  std::uint32_t options1_ = flash::kOptcr1Factory;
  std::uint32_t programmed_ = options_;
  std::uint32_t programmed1_ = options1_;
};

}  // namespace sim::periph
