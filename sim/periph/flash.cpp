#include "periph/flash.h"

#include <string>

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

// Wait states the flash needs (RM0385, number of wait states according to the CPU clock): at the
// board's 3.3 V (the 2.7 to 3.6 V column) one more for every 30 MHz of HCLK, 7 up to 216 MHz.
constexpr std::uint64_t kHzPerWaitState = 30'000'000;
unsigned wait_states_needed(std::uint64_t hclk) {
  return hclk == 0 ? 0 : static_cast<unsigned>((hclk - 1) / kHzPerWaitState);
}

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
  check_latency();
}

void Flash::follow(Rcc& rcc) {
  rcc_ = &rcc;
  rcc.add_clock_listener([this] { check_latency(); });
}

void Flash::check_latency() {
  if (rcc_ == nullptr) return;
  const std::uint64_t hclk = rcc_->hclk_hz();
  const unsigned needed = wait_states_needed(hclk);
  if (latency() >= needed) return;
  notice_once("LATENCY", "ACR.LATENCY " + std::to_string(latency()) + " wait states are too few for HCLK " +
                             std::to_string(hclk / 1'000'000) + " MHz at 2.7 to 3.6 V (the manual's table asks for " +
                             std::to_string(needed) +
                             "): the chip would read wrong data from the flash, the model reads right");
}

// RM0385 3.3.3 (unlocking the flash control register): "Any wrong sequence will return a bus
// error and lock up the FLASH_CR register until the next reset" (3.4.2 the same for OPTCR). The
// lock is modelled; the model's bus has no error response for a register write, so the bus
// error is reported instead.
void Flash::wrong_key(std::string_view reg) {
  notice_once(reg, std::string(reg) + ": wrong key sequence; the register stays locked until the next reset. The chip "
                                      "also answers the write with a bus error, which the model does not raise");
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
    wrong_key("KEYR");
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
    wrong_key("OPTKEYR");
  }
}

unsigned Flash::latency() const { return regs_[kAcr] & kAcrLatency; }
bool Flash::cr_locked() const { return (regs_[kCr] & kCrLock) != 0; }
bool Flash::optcr_locked() const { return (regs_[kOptcr] & kOptcrOptlock) != 0; }

}  // namespace sim::periph
