#include "periph/flash.h"

namespace sim::periph {

using namespace flash;

namespace {

// ACR: LATENCY, PRFTEN, ARTEN, ARTRST. Reset 0: zero wait states, prefetch and ART off.
constexpr std::uint32_t kAcrWritable = kAcrLatency | kAcrPrften | kAcrArten | kAcrArtrst;
// SR: EOP, OPERR, WRPERR, PGAERR, PGPERR, ERSERR are write-1-to-clear; BSY read-only.
constexpr std::uint32_t kSrClearable = 0x000000F3;
// CR reset 0x80000000: LOCK set. PG, SER, MER, SNB, PSIZE, STRT, EOPIE, ERRIE, LOCK.
constexpr std::uint32_t kCrReset = kCrLock;
constexpr std::uint32_t kCrWritable = 0x830103FF;
// OPTCR reset 0xC0FFAAFD, the factory option bytes: OPTLOCK set, BOR off (BOR_LEV 11), WWDG and
// IWDG by software, no reset on Stop and Standby, read protection level 0 (RDP 0xAA), no write
// protection (nWRP 0xFF), IWDG running in Standby and Stop.
constexpr std::uint32_t kOptcrReset = 0xC0FFAAFD;
constexpr std::uint32_t kOptcrWritable = 0xC0FFFFFF;
// OPTCR1 reset 0x00400080: BOOT_ADD0 0x0080 (boot from flash on ITCM, 0x00200000), BOOT_ADD1
// 0x0040 (system memory, 0x00100000).
constexpr std::uint32_t kOptcr1Reset = 0x00400080;
constexpr std::uint32_t kOptcr1Writable = 0xFFFFFFFF;

}  // namespace

const Flash::Table Flash::kTable = {{
    {kAcr, "ACR", 0, kAcrWritable, Write::Plain, &Flash::write_acr},
    {kKeyr, "KEYR", 0, 0, Write::Command, &Flash::write_keyr},
    {kOptkeyr, "OPTKEYR", 0, 0, Write::Command, &Flash::write_optkeyr},
    {kSr, "SR", 0, kSrClearable, Write::ClearOnOne},
    {kCr, "CR", kCrReset, kCrWritable, Write::Plain, &Flash::write_cr},
    {kOptcr, "OPTCR", kOptcrReset, kOptcrWritable, Write::Plain, &Flash::write_optcr},
    {kOptcr1, "OPTCR1", kOptcr1Reset, kOptcr1Writable, Write::Plain, &Flash::write_optcr1},
}};

Flash::Flash() : regs_(kTable, kFlashSize) {}

std::uint32_t Flash::read(std::uint32_t offset) { return regs_.read(*this, offset); }

void Flash::write(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  regs_.write(*this, offset, value, mask);
}

std::string_view Flash::register_name(std::uint32_t offset) const { return regs_.name_at(offset); }

void Flash::reset() {
  regs_.reset();
  key_step_ = 0;
  key_blocked_ = false;
  optkey_step_ = 0;
  optkey_blocked_ = false;
}

void Flash::write_acr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& acr = regs_[kAcr];
  if (faults.latency_stuck) acr = (acr & ~kAcrLatency) | (old & kAcrLatency);
  // ARTRST can be written only while the ART accelerator is disabled.
  if (old & kAcrArten) acr = (acr & ~kAcrArtrst) | (old & kAcrArtrst);
}

void Flash::write_keyr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  if (key_blocked_ || !(regs_[kCr] & kCrLock)) return;
  const bool word = mask == 0xFFFFFFFF;
  if (word && key_step_ == 0 && value == kKey1) {
    key_step_ = 1;
  } else if (word && key_step_ == 1 && value == kKey2) {
    key_step_ = 0;
    regs_[kCr] &= ~kCrLock;
  } else {
    // A wrong sequence locks FLASH_CR until the next reset.
    key_step_ = 0;
    key_blocked_ = true;
  }
}

void Flash::write_optkeyr(std::uint32_t, std::uint32_t value, std::uint32_t mask) {
  if (optkey_blocked_ || !(regs_[kOptcr] & kOptcrOptlock)) return;
  const bool word = mask == 0xFFFFFFFF;
  if (word && optkey_step_ == 0 && value == kOptKey1) {
    optkey_step_ = 1;
  } else if (word && optkey_step_ == 1 && value == kOptKey2) {
    optkey_step_ = 0;
    regs_[kOptcr] &= ~kOptcrOptlock;
  } else {
    optkey_step_ = 0;
    optkey_blocked_ = true;
  }
}

void Flash::write_cr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  std::uint32_t& cr = regs_[kCr];
  // While locked, a write changes nothing (setting LOCK again is the only way back to it).
  if (old & kCrLock) {
    cr = old;
    return;
  }
  // STRT starts an erase; erasing is not modelled, the bit is not kept.
  cr &= ~bit(16);
}

void Flash::write_optcr(std::uint32_t old, std::uint32_t, std::uint32_t) {
  // While OPTLOCK is set a write is lost.
  if (old & kOptcrOptlock) {
    regs_[kOptcr] = old;
    return;
  }
  // OPTSTRT would program the option bytes; not modelled, the bit is not kept.
  regs_[kOptcr] &= ~bit(1);
}

void Flash::write_optcr1(std::uint32_t old, std::uint32_t, std::uint32_t) {
  // OPTCR1 is protected by OPTCR's lock.
  if (regs_[kOptcr] & kOptcrOptlock) regs_[kOptcr1] = old;
}

unsigned Flash::latency() const { return regs_[kAcr] & kAcrLatency; }
bool Flash::cr_locked() const { return (regs_[kCr] & kCrLock) != 0; }
bool Flash::optcr_locked() const { return (regs_[kOptcr] & kOptcrOptlock) != 0; }

}  // namespace sim::periph
