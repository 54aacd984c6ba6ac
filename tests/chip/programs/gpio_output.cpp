// A pin driven as a push-pull output (RM0385 6.3): PB0 (the green LED) high, its level read back on IDR.
#include "program.h"

using program::reg;

int main() {
  reg(0x40023830) |= 1u << 1;                          // RCC_AHB1ENR GPIOBEN
  reg(0x40020400) = (reg(0x40020400) & ~0x3u) | 0x1u;  // GPIOB_MODER: PB0 output
  reg(0x40020418) = 1u << 0;                           // GPIOB_BSRR: PB0 high
  program::record(reg(0x40020410) & 1u);               // GPIOB_IDR
  reg(0x40020418) = 1u << 16;                          // PB0 low
  program::record(reg(0x40020410) & 1u);
  return 0;
}
