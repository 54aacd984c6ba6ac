// A firmware that sleeps a long while, then never sleeps again: WFI until the SysTick's first
// interrupt (its longest period on the 2 MHz reference, HCLK / 8 on the 16 MHz HSI: 2^24 counts,
// about 8.4 s), then a count without end with interrupts masked (work that no skipping ahead
// over an idle loop can pass). A run whose slices grew while the board slept meets code that
// fills them.
#include "program.h"

namespace {
// SysTick (ARMv7-M, "SysTick"): CSR's ENABLE and TICKINT, CLKSOURCE 0 (the reference clock)
constexpr std::uint32_t kSystCsr = 0xE000E010, kSystRvr = 0xE000E014, kSystCvr = 0xE000E018;
constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1;
volatile bool ticked = false;
volatile std::uint32_t count = 0;
}  // namespace

extern "C" void SysTick_Handler() { ticked = true; }

int main() {
  program::reg(kSystRvr) = 0x00FFFFFF;
  program::reg(kSystCvr) = 0;
  program::reg(kSystCsr) = kEnable | kTickInt;
  while (!ticked) __asm volatile("wfi");
  __asm volatile("cpsid i");
  for (;;) count = count + 1;
}
