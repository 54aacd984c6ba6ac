// The backup domain across a system reset and a backup domain reset (RM0385 PWR "Battery backup
// domain", RCC BDCR BDRST, RTC backup registers, the backup SRAM). The first boot (BKP0R not
// 0xB007B007) writes BKP0R, BKP31R and a word of the backup SRAM (BKPSRAMEN on) with DBP set, then
// resets the chip by SYSRESETREQ. The second boot records, in order: PWR CR1 (DBP back at 0),
// BKP0R, BKP31R and the SRAM word as the reset left them; BKP1R after a write without DBP (lost);
// then, with DBP, a backup domain reset (BDRST set and cleared): BKP0R, BKP31R, and the SRAM word,
// which that reset does not touch.
#include "rtc_program.h"

using namespace rtc;
using program::record;

namespace {
constexpr std::uint32_t kMagic = 0xB007B007;
constexpr std::uint32_t kAircr = 0xE000ED0C;
}  // namespace

int main() {
  enable_clock(kRccApb1enr, 28);  // PWR
  enable_clock(kRccAhb1enr, 18);  // BKPSRAM
  if (reg(kBkp0r) != kMagic) {
    backup_access();
    reg(kBkp0r) = kMagic;
    reg(kBkp0r + 4 * 31) = 0x31313131;
    reg(kBkpsram + 0x800) = 0x5A5A1234;
    reg(kAircr) = 0x05FA0004;  // SYSRESETREQ
    for (;;) {
    }
  }
  record(reg(kPwrCr1));
  record(reg(kBkp0r));
  record(reg(kBkp0r + 4 * 31));
  record(reg(kBkpsram + 0x800));
  reg(kBkp0r + 4) = 0x11111111;
  record(reg(kBkp0r + 4));
  backup_access();
  reg(kRccBdcr) = kBdrst;
  reg(kRccBdcr) = 0;
  record(reg(kBkp0r));
  record(reg(kBkp0r + 4 * 31));
  record(reg(kBkpsram + 0x800));
  return 0;
}
