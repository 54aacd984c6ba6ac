#include "periph/flash.h"

namespace sim::periph {

using namespace flash;

namespace {

// OPTCR reset 0xC0FFAAFD, the factory option bytes: OPTLOCK set, BOR off (BOR_LEV 11), WWDG and
// IWDG by software, no reset on Stop and Standby, read protection level 0 (RDP 0xAA), no write
// protection (nWRP 0xFF), IWDG running in Standby and Stop.
constexpr std::uint32_t kOptcrReset = 0xC0FFAAFD;
// OPTCR1 reset 0x00400080: BOOT_ADD0 0x0080 (boot from flash on ITCM, 0x00200000), BOOT_ADD1
// 0x0040 (system memory, 0x00100000).
constexpr std::uint32_t kOptcr1Reset = 0x00400080;

}  // namespace

const Flash::Table Flash::kTable = {{
    {kAcr, "ACR", 0, kAcrFields, &Flash::write_acr},
    {kKeyr, "KEYR", 0, kKeyrFields, &Flash::write_keyr},
    {kOptkeyr, "OPTKEYR", 0, kOptkeyrFields, &Flash::write_optkeyr},
    {kSr, "SR", 0, kSrFields},
    {kCr, "CR", kCrLock, kCrFields},
    {kOptcr, "OPTCR", kOptcrReset, kOptcrFields},
    {kOptcr1, "OPTCR1", kOptcr1Reset, kOptcr1Fields},
}};

Flash::Flash() : regs_(kTable, kSize) {}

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
}

bool Flash::locked(std::uint8_t lock) const {
  switch (lock) {
    // While LOCK is set a write to CR changes nothing; the key sequence clears it (RM0385 3.3.3).
    case kWhileCrLocked: return (regs_[kCr] & kCrLock) != 0;
    // The same for OPTCR and OPTCR1 with OPTLOCK (RM0385 3.4.2).
    case kWhileOptcrLocked: return (regs_[kOptcr] & kOptcrOptlock) != 0;
    // ACR ARTRST: "can be written only when the ART accelerator is disabled".
    case kWhileArtOn: return (regs_[kAcr] & kAcrArten) != 0;
    default: return false;
  }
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

unsigned Flash::latency() const { return regs_[kAcr] & kAcrLatency; }
bool Flash::cr_locked() const { return (regs_[kCr] & kCrLock) != 0; }
bool Flash::optcr_locked() const { return (regs_[kOptcr] & kOptcrOptlock) != 0; }

}  // namespace sim::periph
