// Facts of the STM32F746 and the Cortex-M7 that the board tests check the firmware against:
// register addresses and bit fields (RM0385, ARMv7-M), written down here once, independently
// of the simulator's models and of the firmware's own register map.
#pragma once

#include <cstdint>

namespace board_test::chip {

// --- Cortex-M7 system control space ---
inline constexpr std::uint32_t SYST_CSR = 0xE000E010;  // SysTick CTRL
inline constexpr std::uint32_t SYST_RVR = 0xE000E014;  // SysTick LOAD
inline constexpr std::uint32_t SYST_CVR = 0xE000E018;  // SysTick VAL
inline constexpr std::uint32_t NVIC_ISER0 = 0xE000E100;
inline constexpr std::uint32_t NVIC_ICER0 = 0xE000E180;
inline constexpr std::uint32_t NVIC_ISPR0 = 0xE000E200;
inline constexpr std::uint32_t NVIC_ICPR0 = 0xE000E280;
inline constexpr std::uint32_t NVIC_IPR0 = 0xE000E400;  // one byte per device line
inline constexpr std::uint32_t SCB_ICSR = 0xE000ED04;
inline constexpr std::uint32_t SCB_VTOR = 0xE000ED08;
inline constexpr std::uint32_t SCB_AIRCR = 0xE000ED0C;
inline constexpr std::uint32_t SCB_SHPR3 = 0xE000ED20;  // byte 3: SysTick (exception 15)
inline constexpr std::uint32_t SCB_SHCSR = 0xE000ED24;
inline constexpr std::uint32_t SCB_CPACR = 0xE000ED88;
inline constexpr std::uint32_t kSysTickPriorityByte = SCB_SHPR3 + 3;
inline constexpr std::uint32_t kCpacrCp10Cp11 = 0x00F00000;  // full access to the FPU
inline constexpr unsigned kAircrPrigroupShift = 8;
inline constexpr std::uint32_t kAircrPrigroup = 0x7u << 8;
inline constexpr unsigned kDeviceLines = 98;
inline constexpr unsigned kHardFault = 3;  // exception number

// Device interrupt lines used by the firmware.
inline constexpr unsigned kUsart3Irq = 39;
inline constexpr unsigned kExti15_10Irq = 40;

// --- RCC (AHB1, 0x40023800) ---
inline constexpr std::uint32_t RCC = 0x40023800;
inline constexpr std::uint32_t RCC_CR = RCC + 0x00;
inline constexpr std::uint32_t RCC_PLLCFGR = RCC + 0x04;
inline constexpr std::uint32_t RCC_CFGR = RCC + 0x08;
inline constexpr std::uint32_t RCC_CIR = RCC + 0x0C;
inline constexpr std::uint32_t RCC_AHB1ENR = RCC + 0x30;
inline constexpr std::uint32_t RCC_APB1ENR = RCC + 0x40;
inline constexpr std::uint32_t RCC_APB2ENR = RCC + 0x44;
inline constexpr std::uint32_t RCC_DCKCFGR2 = RCC + 0x90;
inline constexpr std::uint32_t kCrHsion = 1u << 0;
inline constexpr std::uint32_t kCrHseon = 1u << 16;
inline constexpr std::uint32_t kCrHserdy = 1u << 17;
inline constexpr std::uint32_t kCrHsebyp = 1u << 18;
inline constexpr std::uint32_t kCrCsson = 1u << 19;
inline constexpr std::uint32_t kCrPllon = 1u << 24;
inline constexpr std::uint32_t kCrPllrdy = 1u << 25;
inline constexpr std::uint32_t kPllcfgrReset = 0x24003010;
// M 8, N 432, P /2 (code 0), source HSE, Q 2, and bit 29 that the HAL's PLL write includes.
inline constexpr std::uint32_t kPllcfgr216 = 8u | (432u << 6) | (0u << 16) | (1u << 22) | (2u << 24) | (1u << 29);
static_assert(kPllcfgr216 == 0x22406C08);
inline constexpr std::uint32_t kCfgrSw = 0x3;
inline constexpr std::uint32_t kCfgrSwPll = 0x2;
inline constexpr std::uint32_t kCfgrSwsPll = 0x2u << 2;
inline constexpr std::uint32_t kCfgrPpre1Div4 = 0x5u << 10;
inline constexpr std::uint32_t kCfgrPpre2Div2 = 0x4u << 13;
inline constexpr std::uint32_t kCfgr216 = kCfgrSwPll | kCfgrSwsPll | kCfgrPpre1Div4 | kCfgrPpre2Div2;
static_assert(kCfgr216 == 0x940A);
inline constexpr std::uint32_t kAhb1enrDtcmRamReset = 1u << 20;  // DTCMRAMEN, set at reset
inline constexpr std::uint32_t kAhb1enrGpioA = 1u << 0, kAhb1enrGpioB = 1u << 1, kAhb1enrGpioC = 1u << 2,
                               kAhb1enrGpioD = 1u << 3, kAhb1enrGpioG = 1u << 6, kAhb1enrGpioH = 1u << 7;
inline constexpr std::uint32_t kApb1enrUsart3 = 1u << 18;
inline constexpr std::uint32_t kApb1enrPwr = 1u << 28;
inline constexpr std::uint32_t kApb2enrSyscfg = 1u << 14;
inline constexpr std::uint32_t kDckcfgr2Usart3sel = 0x3u << 4;

// --- PWR (APB1, 0x40007000) ---
inline constexpr std::uint32_t PWR_CR1 = 0x40007000;
inline constexpr std::uint32_t PWR_CSR1 = 0x40007004;
inline constexpr std::uint32_t kPwrCr1VosScale1 = 0x3u << 14;
inline constexpr std::uint32_t kPwrCr1Oden = 1u << 16;
inline constexpr std::uint32_t kPwrCr1Odswen = 1u << 17;

// --- Flash interface (AHB1, 0x40023C00) ---
inline constexpr std::uint32_t FLASH_ACR = 0x40023C00;
inline constexpr std::uint32_t kAcrLatency = 0xF;

// --- GPIO (AHB1, 0x40020000 + 0x400 per port A..K) ---
constexpr std::uint32_t gpio_base(char port) { return 0x40020000u + 0x400u * static_cast<std::uint32_t>(port - 'A'); }
inline constexpr std::uint32_t GPIO_MODER = 0x00, GPIO_OTYPER = 0x04, GPIO_OSPEEDR = 0x08, GPIO_PUPDR = 0x0C,
                               GPIO_IDR = 0x10, GPIO_ODR = 0x14, GPIO_BSRR = 0x18, GPIO_LCKR = 0x1C, GPIO_AFRL = 0x20,
                               GPIO_AFRH = 0x24;
// Reset values that differ from 0: the debug pins of ports A (PA13..15) and B (PB3, PB4).
inline constexpr std::uint32_t kModerResetA = 0xA8000000, kOspeedrResetA = 0x0C000000, kPupdrResetA = 0x64000000;
inline constexpr std::uint32_t kModerResetB = 0x00000280, kOspeedrResetB = 0x000000C0, kPupdrResetB = 0x00000100;

// --- SYSCFG and EXTI (APB2) ---
inline constexpr std::uint32_t SYSCFG_EXTICR1 = 0x40013808;  // EXTICR1..4, 4 bits per line
inline constexpr std::uint32_t EXTI = 0x40013C00;
inline constexpr std::uint32_t EXTI_IMR = EXTI + 0x00, EXTI_EMR = EXTI + 0x04, EXTI_RTSR = EXTI + 0x08,
                               EXTI_FTSR = EXTI + 0x0C, EXTI_SWIER = EXTI + 0x10, EXTI_PR = EXTI + 0x14;
inline constexpr std::uint32_t kLine13 = 1u << 13;

// --- USART3 (APB1, 0x40004800) ---
inline constexpr std::uint32_t USART3 = 0x40004800;
inline constexpr std::uint32_t USART_CR1 = USART3 + 0x00, USART_CR2 = USART3 + 0x04, USART_CR3 = USART3 + 0x08,
                               USART_BRR = USART3 + 0x0C, USART_ISR = USART3 + 0x1C, USART_TDR = USART3 + 0x28;
inline constexpr std::uint32_t kCr1Ue = 1u << 0, kCr1Re = 1u << 2, kCr1Te = 1u << 3;

// An address with nothing behind it: the FMC's first bank, never enabled on this board.
inline constexpr std::uint32_t kUnmapped = 0x60000000;

}  // namespace board_test::chip
