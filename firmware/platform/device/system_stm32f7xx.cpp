#include "system_stm32f7xx.h"

#include "stm32f746xx.h"

namespace {
constexpr std::uint32_t VECT_TAB_OFFSET = 0x00;  // vector table at the very start of flash
}

// Initialised data, placed first in RAM by the linker script.
[[gnu::section(".data.SystemCoreClock")]] std::uint32_t SystemCoreClock = 16000000;  // HSI after reset

void SystemInit() {
  set_bits(SCB->CPACR, SCB_CPACR_CP10_CP11_FULL);                   // CP10, CP11: full access
  set_bits(RCC->CR, RCC_CR_HSION);                                  // HSI on
  RCC->CFGR = 0;                                                    // SYSCLK = HSI, prescalers 1
  clear_bits(RCC->CR, RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);  // CR & 0xFEF6FFFF
  RCC->PLLCFGR = RCC_PLLCFGR_RESET_VALUE;                           // 0x24003010
  clear_bits(RCC->CR, RCC_CR_HSEBYP);                               // HSE bypass off
  RCC->CIR = 0;                                                     // clock interrupts off
  SCB->VTOR = FLASH_BASE | VECT_TAB_OFFSET;                         // 0x08000000
}
