// The backup domain across a power cycle of the board (f746sim --backup FILE), as a battery on
// VBAT keeps it (RM0385 PWR "Battery backup domain", RTC, backup SRAM). The first run (BKP0R not
// 0xB4770000) starts the LSE, sets the calendar to 10:00:00 on 2024-01-01, turns the backup
// regulator on (PWR CSR1 BRE, then BRR), writes BKP0R and a word of the backup SRAM, and waits.
// A later run finds BKP0R set: it reads the calendar through the shadow registers (DBP, the keys,
// RSF cleared and awaited), BDCR (the LSE still ready, no new start-up), CSR1 and the SRAM word.
// What it reads goes to the results; a run's trace shows the reads.
#include "rtc_program.h"

using namespace rtc;
using program::record;

namespace {
constexpr std::uint32_t kMagic = 0xB4770000;
constexpr std::uint32_t kPwrCsr1 = 0x40007004;
constexpr std::uint32_t kBre = 1u << 9, kBrr = 1u << 3;
}  // namespace

int main() {
  enable_clock(kRccApb1enr, 28);  // PWR
  enable_clock(kRccAhb1enr, 18);  // BKPSRAM
  if (reg(kBkp0r) == kMagic) {
    record(reg(kRccBdcr));
    record(reg(kPwrCsr1));
    record(reg(kBkpsram + 0x100));
    backup_access();
    unlock();
    wait_rsf();
    record(time());
    return 0;
  }
  backup_access();
  clock_from_lse();
  set_calendar((127u << 16) | 255, 0x00100000, 0x00242101);
  reg(kPwrCsr1) = reg(kPwrCsr1) | kBre;
  while (!(reg(kPwrCsr1) & kBrr)) {
  }
  reg(kBkpsram + 0x100) = 0x5EED5EED;
  reg(kBkp0r) = kMagic;
  for (;;) __asm volatile("wfi");
}
