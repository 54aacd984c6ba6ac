// The independent watchdog's resets and their cause (RM0385 IWDG chapter; RCC_CSR reset flags),
// over three boots counted in RAM that the reset leaves alone (program.h).
// Boot 1: RCC_CSR's flags cleared (RMVF), the watchdog started (0xCCCC), PR 3 (LSI / 32) and
//   RLR 99 through the key, SR polled to 0, reloaded with PB0 rising: it resets the chip after
//   (99 + 1) x 32 / 32 kHz = 100 ms. The program then spins.
// Boot 2: PB7 rises first thing (the test times the reset from PB0 to PB7); RCC_CSR kept (the
//   IWDG's flag and PINRSTF), PR and RLR (back at their reset values: the reset stopped the
//   watchdog), the flags cleared; then the window: RLR 0xFFF, WINR 0x800 (its arrival reloads the counter to 0xFFF),
//   and a reload at once, above the window: a reset.
// Boot 3: RCC_CSR kept again, the flags cleared; the watchdog started at its reset values
//   (4096 periods of 4 LSI cycles: 512 ms), then an undefined instruction, whose HardFault
//   handler runs another: the core locks up, and the watchdog resets it.
// Boot 4: RCC_CSR kept again; the kept values go to the results.
#include "program.h"

using program::reg;

namespace {
constexpr std::uint32_t kRccAhb1enr = 0x40023830, kRccCsr = 0x40023874;
constexpr std::uint32_t kRmvf = 1u << 24;
constexpr std::uint32_t kGpiobModer = 0x40020400, kGpiobBsrr = 0x40020418;
constexpr std::uint32_t kIwdg = 0x40003000;
constexpr std::uint32_t kKr = kIwdg + 0x0, kPr = kIwdg + 0x4, kRlr = kIwdg + 0x8, kSr = kIwdg + 0xC,
                        kWinr = kIwdg + 0x10;

__attribute__((section(".noinit"))) volatile program::KeptOverReset kept;

void leds() {
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | (1u << 1);
  const std::uint32_t read_back = reg(kRccAhb1enr);
  (void)read_back;
  reg(kGpiobModer) = (reg(kGpiobModer) & ~((3u << 0) | (3u << 14))) | (1u << 0) | (1u << 14);
}

bool wait_sr_clear() {
  for (int i = 0; i < 1000000; ++i)
    if (reg(kSr) == 0) return true;
  return false;
}

void spin() {
  for (;;) __asm volatile("");
}
}  // namespace

// A fault inside HardFault: the core locks up.
extern "C" void HardFault_Handler() { __asm volatile("udf #0"); }

int main() {
  const std::uint32_t boot = kept.boot();
  leds();
  if (boot == 1) {
    reg(kRccCsr) = reg(kRccCsr) | kRmvf;
    reg(kKr) = 0xCCCC;
    reg(kKr) = 0x5555;
    reg(kPr) = 3;
    reg(kRlr) = 99;
    kept.keep(wait_sr_clear());
    reg(kGpiobBsrr) = 1u << 0;  // PB0: the reload
    reg(kKr) = 0xAAAA;
    spin();
  }
  if (boot == 2) {
    reg(kGpiobBsrr) = 1u << 7;  // PB7: back from the reset
    const std::uint32_t csr = reg(kRccCsr);
    kept.keep(csr & 0xFF000000);
    kept.keep(reg(kPr));
    kept.keep(reg(kRlr));
    reg(kRccCsr) = csr | kRmvf;
    reg(kKr) = 0xCCCC;
    reg(kKr) = 0x5555;
    reg(kWinr) = 0x800;
    kept.keep(wait_sr_clear());
    reg(kKr) = 0xAAAA;  // the counter is near 0xFFF, above the window
    spin();
  }
  kept.keep(reg(kRccCsr) & 0xFF000000);
  if (boot == 3) {
    reg(kRccCsr) = reg(kRccCsr) | kRmvf;
    reg(kKr) = 0xCCCC;
    __asm volatile("udf #1");
  }
  kept.keep(boot);
  kept.report();
  return 0;
}
