// The window watchdog's resets and their cause (RM0385 WWDG chapter; RCC_CSR reset flags), over
// three boots counted in RAM that the reset leaves alone (program.h). PCLK1 16 MHz (the HSI,
// APB1 / 1): a count every 4096 / 16 MHz = 256 us at WDGTB 0.
// Boot 1: RCC_CSR's flags cleared, the WWDG clocked (APB1ENR WWDGEN), CFR W 0x7F with EWI, CR
//   WDGA | 0x7F; the early wakeup interrupt (line 0) comes at 0x40, 63 counts (16.128 ms) after
//   each refresh: its handler toggles PB0 and refreshes the counter three times, the fourth
//   time it leaves it, and the count past 0x40 resets the chip 256 us later.
// Boot 2: PB7 rises first thing; RCC_CSR kept (WWDGRSTF, PINRSTF), the handler's count from
//   boot 1, the flags cleared; then W 0x50 and a refresh at once, at 0x7F: above the window, a
//   reset.
// Boot 3: RCC_CSR kept again; the kept values go to the results.
#include "program.h"

using program::reg;

namespace {
constexpr std::uint32_t kRccAhb1enr = 0x40023830, kRccApb1enr = 0x40023840, kRccCsr = 0x40023874;
constexpr std::uint32_t kRmvf = 1u << 24;
constexpr std::uint32_t kGpiobModer = 0x40020400, kGpiobOdr = 0x40020414, kGpiobBsrr = 0x40020418;
constexpr std::uint32_t kWwdg = 0x40002C00;
constexpr std::uint32_t kCr = kWwdg + 0x0, kCfr = kWwdg + 0x4, kSr = kWwdg + 0x8;
constexpr std::uint32_t kWdga = 1u << 7, kEwi = 1u << 9;
constexpr unsigned kWwdgIrq = 0;

__attribute__((section(".noinit"))) volatile program::KeptOverReset kept;
__attribute__((section(".noinit"))) volatile std::uint32_t early_wakeups;

void clocks() {
  reg(kRccAhb1enr) = reg(kRccAhb1enr) | (1u << 1);
  reg(kRccApb1enr) = reg(kRccApb1enr) | (1u << 11);
  const std::uint32_t read_back = reg(kRccApb1enr);
  (void)read_back;
  reg(kGpiobModer) = (reg(kGpiobModer) & ~((3u << 0) | (3u << 14))) | (1u << 0) | (1u << 14);
}

void spin() {
  for (;;) __asm volatile("");
}
}  // namespace

extern "C" void WWDG_IRQHandler() {
  reg(kSr) = 0;  // EWIF (rc_w0)
  reg(kGpiobOdr) = reg(kGpiobOdr) ^ 1u;
  early_wakeups = early_wakeups + 1;
  if (early_wakeups < 4) reg(kCr) = kWdga | 0x7F;  // refreshed: 0x40 is inside the window 0x7F
}

int main() {
  const std::uint32_t boot = kept.boot();
  clocks();
  if (boot == 1) {
    early_wakeups = 0;
    reg(kRccCsr) = reg(kRccCsr) | kRmvf;
    reg(kCfr) = kEwi | 0x7F;
    program::nvic_enable(kWwdgIrq);
    reg(kCr) = kWdga | 0x7F;
    spin();
  }
  if (boot == 2) {
    reg(kGpiobBsrr) = 1u << 7;
    const std::uint32_t csr = reg(kRccCsr);
    kept.keep(csr & 0xFF000000);
    kept.keep(early_wakeups);
    kept.keep(reg(kCr));  // the WWDG after the reset: 0x7F, WDGA clear
    reg(kRccCsr) = csr | kRmvf;
    reg(kCfr) = 0x50;
    reg(kCr) = kWdga | 0x7F;  // activation
    reg(kCr) = kWdga | 0x7F;  // a refresh at 0x7F, above W 0x50
    spin();
  }
  kept.keep(reg(kRccCsr) & 0xFF000000);
  kept.keep(boot);
  kept.report();
  return 0;
}
