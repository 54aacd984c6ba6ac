// The option bytes (RM0385 "Option bytes", "Option bytes programming") over four boots counted
// in RAM that the resets leave alone (program.h):
// Boot 1: OPTCR and OPTCR1 as shipped; OPTKEYR's keys; sector 6 write-protected (nWRP bit 6
//   clear) and the IWDG made a hardware watchdog (IWDG_SW 0); OPTSTRT, BSY until done; OPTCR
//   reads what was programmed; still in force: the old ones (an erase of sector 6 works);
//   SYSRESETREQ.
// Boot 2: OPTCR as programmed (OPTLOCK set again); an erase of sector 6: WRPERR; the IWDG runs
//   without 0xCCCC (the LSI forced on: LSIRDY with LSION clear); nothing refreshes it: after
//   its 512 ms (4096 x 4 / 32 kHz) it resets the chip.
// Boot 3: IWDGRSTF; the option bytes back as shipped, SYSRESETREQ.
// Boot 4: OPTCR as shipped; the erase of sector 6 works again.
#include "flash_program.h"

using namespace flash;

namespace {
constexpr std::uint32_t kRccCsr = 0x40023874, kAircr = 0xE000ED0C;
constexpr std::uint32_t kRmvf = 1u << 24, kLsion = 1u << 0, kLsirdy = 1u << 1;
constexpr std::uint32_t kShipped = 0xC0FFAAFD;
constexpr std::uint32_t kProtected = (kShipped & ~(1u << (16 + 6))) & ~(1u << 5);  // nWRP6, IWDG_SW clear

__attribute__((section(".noinit"))) volatile program::KeptOverReset kept;

void program_options(std::uint32_t optcr) {
  unlock_options();
  reg(kOptcr) = optcr & ~kOptlock;
  reg(kOptcr) = (optcr & ~kOptlock) | kOptstrt;
  kept.keep(wait_idle());
  kept.keep(reg(kOptcr));
}

// An erase of sector 6 at x32; its SR afterwards.
std::uint32_t erase_sector6() {
  unlock();
  reg(kSr) = kEop | kErrors;
  reg(kCr) = kSer | snb(6) | kX32;
  reg(kCr) = kSer | snb(6) | kX32 | kStrt;
  wait_idle();
  const std::uint32_t sr = reg(kSr);
  reg(kCr) = kLock;
  return sr;
}

void system_reset() {
  reg(kRccCsr) = reg(kRccCsr) | kRmvf;
  __asm volatile("dsb");
  reg(kAircr) = 0x05FA0004;
  for (;;) __asm volatile("");
}
}  // namespace

int main() {
  const std::uint32_t boot = kept.boot();
  if (boot == 1) {
    kept.keep(reg(kOptcr));
    kept.keep(reg(kOptcr1));
    program_options(kProtected);
    kept.keep(erase_sector6());
    system_reset();
  }
  if (boot == 2) {
    kept.keep(reg(kOptcr));
    kept.keep(erase_sector6());
    kept.keep(reg(kRccCsr) & (kLsion | kLsirdy));
    reg(kRccCsr) = reg(kRccCsr) | kRmvf;
    for (;;) __asm volatile("");
  }
  if (boot == 3) {
    kept.keep(reg(kRccCsr) & 0xFF000000);
    program_options(kShipped);
    system_reset();
  }
  kept.keep(reg(kOptcr));
  kept.keep(erase_sector6());
  kept.keep(boot);
  kept.report();
  return 0;
}
