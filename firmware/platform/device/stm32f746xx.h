// Register map of the STM32F746, limited to the blocks this firmware touches: RCC, PWR, FLASH,
// GPIOA..GPIOK, SYSCFG, EXTI and USART3 on the device side, SCB, NVIC and SysTick in the core.
// Every block is declared once, as a struct laid over its base address; the static_asserts pin
// each field to its offset in the reference manual. No other file names a register address.
// Pure declarations: a host build can include this header too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "irq_lines.h"

// ---------------------------------------------------------------------------------------------
// Memory map
// ---------------------------------------------------------------------------------------------
inline constexpr std::uint32_t FLASH_BASE = 0x08000000;    // flash on the AXI bus (FLASHAXI_BASE)
inline constexpr std::uint32_t FLASH_END = 0x080FFFFF;     // 1 MB
inline constexpr std::uint32_t RAMDTCM_BASE = 0x20000000;  // 64 KB DTCM RAM, below SRAM1
inline constexpr std::uint32_t SRAM1_BASE = 0x20010000;

inline constexpr std::uint32_t PERIPH_BASE = 0x40000000;
inline constexpr std::uint32_t APB1PERIPH_BASE = PERIPH_BASE;
inline constexpr std::uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000;
inline constexpr std::uint32_t AHB1PERIPH_BASE = PERIPH_BASE + 0x00020000;

inline constexpr std::uint32_t USART3_BASE = APB1PERIPH_BASE + 0x4800;
inline constexpr std::uint32_t PWR_BASE = APB1PERIPH_BASE + 0x7000;
inline constexpr std::uint32_t SYSCFG_BASE = APB2PERIPH_BASE + 0x3800;
inline constexpr std::uint32_t EXTI_BASE = APB2PERIPH_BASE + 0x3C00;
inline constexpr std::uint32_t GPIOA_BASE = AHB1PERIPH_BASE + 0x0000;
inline constexpr std::uint32_t GPIO_PORT_STRIDE = 0x400;  // GPIOB = GPIOA + 0x400, ... GPIOK
inline constexpr std::uint32_t RCC_BASE = AHB1PERIPH_BASE + 0x3800;
inline constexpr std::uint32_t FLASH_R_BASE = AHB1PERIPH_BASE + 0x3C00;

inline constexpr std::uint32_t SCS_BASE = 0xE000E000;  // the core's system control space
inline constexpr std::uint32_t SysTick_BASE = SCS_BASE + 0x0010;
inline constexpr std::uint32_t NVIC_BASE = SCS_BASE + 0x0100;
inline constexpr std::uint32_t SCB_BASE = SCS_BASE + 0x0D00;

// ---------------------------------------------------------------------------------------------
// Exception numbers, as the interrupt controller numbers them (IRQn: exception number - 16),
// from the one list of exceptions and lines (irq_lines.h)
// ---------------------------------------------------------------------------------------------
// One list expansion a line: clang-format would take the two for one expression.
// clang-format off
enum IRQn_Type : std::int32_t {
#define X(name, handler, exception) name##_IRQn = (exception)-16,
  F746_SYSTEM_EXCEPTIONS(X)
#undef X
#define X(name, line) name##_IRQn = (line),
  F746_IRQ_LINES(X)
#undef X
};
// clang-format on

inline constexpr std::uint32_t __NVIC_PRIO_BITS = 4;  // implemented priority bits: 7..4

// ---------------------------------------------------------------------------------------------
// Register blocks
// ---------------------------------------------------------------------------------------------
struct RCC_TypeDef {
  volatile std::uint32_t CR;          // 0x00 clock control
  volatile std::uint32_t PLLCFGR;     // 0x04 main PLL configuration
  volatile std::uint32_t CFGR;        // 0x08 clock configuration
  volatile std::uint32_t CIR;         // 0x0C clock interrupt
  volatile std::uint32_t AHB1RSTR;    // 0x10
  volatile std::uint32_t AHB2RSTR;    // 0x14
  volatile std::uint32_t AHB3RSTR;    // 0x18
  std::uint32_t RESERVED0;            // 0x1C
  volatile std::uint32_t APB1RSTR;    // 0x20
  volatile std::uint32_t APB2RSTR;    // 0x24
  std::uint32_t RESERVED1[2];         // 0x28
  volatile std::uint32_t AHB1ENR;     // 0x30 AHB1 peripheral clock enable
  volatile std::uint32_t AHB2ENR;     // 0x34
  volatile std::uint32_t AHB3ENR;     // 0x38
  std::uint32_t RESERVED2;            // 0x3C
  volatile std::uint32_t APB1ENR;     // 0x40 APB1 peripheral clock enable
  volatile std::uint32_t APB2ENR;     // 0x44 APB2 peripheral clock enable
  std::uint32_t RESERVED3[2];         // 0x48
  volatile std::uint32_t AHB1LPENR;   // 0x50
  volatile std::uint32_t AHB2LPENR;   // 0x54
  volatile std::uint32_t AHB3LPENR;   // 0x58
  std::uint32_t RESERVED4;            // 0x5C
  volatile std::uint32_t APB1LPENR;   // 0x60
  volatile std::uint32_t APB2LPENR;   // 0x64
  std::uint32_t RESERVED5[2];         // 0x68
  volatile std::uint32_t BDCR;        // 0x70
  volatile std::uint32_t CSR;         // 0x74
  std::uint32_t RESERVED6[2];         // 0x78
  volatile std::uint32_t SSCGR;       // 0x80
  volatile std::uint32_t PLLI2SCFGR;  // 0x84
  volatile std::uint32_t PLLSAICFGR;  // 0x88
  volatile std::uint32_t DCKCFGR1;    // 0x8C
  volatile std::uint32_t DCKCFGR2;    // 0x90 dedicated clocks: peripheral kernel clock selection
};
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x08);
static_assert(offsetof(RCC_TypeDef, CIR) == 0x0C);
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(offsetof(RCC_TypeDef, DCKCFGR1) == 0x8C);
static_assert(offsetof(RCC_TypeDef, DCKCFGR2) == 0x90);

struct PWR_TypeDef {
  volatile std::uint32_t CR1;   // 0x00 power control 1
  volatile std::uint32_t CSR1;  // 0x04 power control/status 1
  volatile std::uint32_t CR2;   // 0x08
  volatile std::uint32_t CSR2;  // 0x0C
};
static_assert(offsetof(PWR_TypeDef, CSR1) == 0x04);
static_assert(offsetof(PWR_TypeDef, CSR2) == 0x0C);

struct FLASH_TypeDef {
  volatile std::uint32_t ACR;      // 0x00 access control (latency)
  volatile std::uint32_t KEYR;     // 0x04
  volatile std::uint32_t OPTKEYR;  // 0x08
  volatile std::uint32_t SR;       // 0x0C
  volatile std::uint32_t CR;       // 0x10
  volatile std::uint32_t OPTCR;    // 0x14
  volatile std::uint32_t OPTCR1;   // 0x18
};
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, OPTCR1) == 0x18);

struct GPIO_TypeDef {
  volatile std::uint32_t MODER;    // 0x00 mode: 2 bits per pin
  volatile std::uint32_t OTYPER;   // 0x04 output type: 1 bit per pin
  volatile std::uint32_t OSPEEDR;  // 0x08 output speed: 2 bits per pin
  volatile std::uint32_t PUPDR;    // 0x0C pull-up/pull-down: 2 bits per pin
  volatile std::uint32_t IDR;      // 0x10 input data
  volatile std::uint32_t ODR;      // 0x14 output data
  volatile std::uint32_t BSRR;     // 0x18 bit set (low half) / reset (high half), write only
  volatile std::uint32_t LCKR;     // 0x1C
  volatile std::uint32_t AFR[2];   // 0x20 alternate function: 4 bits per pin, pins 0-7 then 8-15
};
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(sizeof(GPIO_TypeDef) == 0x28);

struct SYSCFG_TypeDef {
  volatile std::uint32_t MEMRMP;     // 0x00
  volatile std::uint32_t PMC;        // 0x04
  volatile std::uint32_t EXTICR[4];  // 0x08 EXTI line to port routing: 4 bits per line
  std::uint32_t RESERVED[2];         // 0x18
  volatile std::uint32_t CMPCR;      // 0x20
};
static_assert(offsetof(SYSCFG_TypeDef, EXTICR) == 0x08);
static_assert(offsetof(SYSCFG_TypeDef, CMPCR) == 0x20);

struct EXTI_TypeDef {
  volatile std::uint32_t IMR;    // 0x00 interrupt mask (1 = line unmasked)
  volatile std::uint32_t EMR;    // 0x04 event mask
  volatile std::uint32_t RTSR;   // 0x08 rising trigger selection
  volatile std::uint32_t FTSR;   // 0x0C falling trigger selection
  volatile std::uint32_t SWIER;  // 0x10
  volatile std::uint32_t PR;     // 0x14 pending: write 1 to clear
};
static_assert(offsetof(EXTI_TypeDef, FTSR) == 0x0C);
static_assert(offsetof(EXTI_TypeDef, PR) == 0x14);

struct USART_TypeDef {
  volatile std::uint32_t CR1;   // 0x00
  volatile std::uint32_t CR2;   // 0x04
  volatile std::uint32_t CR3;   // 0x08
  volatile std::uint32_t BRR;   // 0x0C baud rate divisor
  volatile std::uint32_t GTPR;  // 0x10
  volatile std::uint32_t RTOR;  // 0x14
  volatile std::uint32_t RQR;   // 0x18 requests
  volatile std::uint32_t ISR;   // 0x1C interrupt and status
  volatile std::uint32_t ICR;   // 0x20 interrupt flag clear
  volatile std::uint32_t RDR;   // 0x24 receive data
  volatile std::uint32_t TDR;   // 0x28 transmit data
};
static_assert(offsetof(USART_TypeDef, BRR) == 0x0C);
static_assert(offsetof(USART_TypeDef, ISR) == 0x1C);
static_assert(offsetof(USART_TypeDef, TDR) == 0x28);

struct SCB_Type {
  volatile std::uint32_t CPUID;       // 0x00
  volatile std::uint32_t ICSR;        // 0x04
  volatile std::uint32_t VTOR;        // 0x08 vector table offset
  volatile std::uint32_t AIRCR;       // 0x0C application interrupt and reset control (PRIGROUP)
  volatile std::uint32_t SCR;         // 0x10
  volatile std::uint32_t CCR;         // 0x14
  volatile std::uint8_t SHPR[12];     // 0x18 priority bytes of exceptions 4..15
  volatile std::uint32_t SHCSR;       // 0x24
  volatile std::uint32_t CFSR;        // 0x28
  volatile std::uint32_t HFSR;        // 0x2C
  volatile std::uint32_t DFSR;        // 0x30
  volatile std::uint32_t MMFAR;       // 0x34
  volatile std::uint32_t BFAR;        // 0x38
  volatile std::uint32_t AFSR;        // 0x3C
  volatile std::uint32_t ID_PFR[2];   // 0x40
  volatile std::uint32_t ID_DFR;      // 0x48
  volatile std::uint32_t ID_AFR;      // 0x4C
  volatile std::uint32_t ID_MFR[4];   // 0x50
  volatile std::uint32_t ID_ISAR[5];  // 0x60
  std::uint32_t RESERVED0;            // 0x74
  volatile std::uint32_t CLIDR;       // 0x78
  volatile std::uint32_t CTR;         // 0x7C
  volatile std::uint32_t CCSIDR;      // 0x80
  volatile std::uint32_t CSSELR;      // 0x84
  volatile std::uint32_t CPACR;       // 0x88 coprocessor access control
};
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SHPR) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

struct NVIC_Type {
  volatile std::uint32_t ISER[8];  // 0x000 set-enable
  std::uint32_t RESERVED0[24];
  volatile std::uint32_t ICER[8];  // 0x080 clear-enable
  std::uint32_t RESERVED1[24];
  volatile std::uint32_t ISPR[8];  // 0x100 set-pending
  std::uint32_t RESERVED2[24];
  volatile std::uint32_t ICPR[8];  // 0x180 clear-pending
  std::uint32_t RESERVED3[24];
  volatile std::uint32_t IABR[8];  // 0x200 active
  std::uint32_t RESERVED4[56];
  volatile std::uint8_t IP[240];  // 0x300 priority bytes of device lines
  std::uint32_t RESERVED5[644];
  volatile std::uint32_t STIR;  // 0xE00
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

struct SysTick_Type {
  volatile std::uint32_t CTRL;   // 0x00 control and status
  volatile std::uint32_t LOAD;   // 0x04 reload value
  volatile std::uint32_t VAL;    // 0x08 current value
  volatile std::uint32_t CALIB;  // 0x0C
};
static_assert(offsetof(SysTick_Type, VAL) == 0x08);

// A register block at a fixed address: converts to a pointer to its struct where it is used,
// so that `GPIOB->ODR` and `HAL_GPIO_WritePin(GPIOB, ...)` read as with the vendor's header.
template <typename Block, std::uint32_t Address>
struct RegisterBlock {
  Block* operator->() const { return reinterpret_cast<Block*>(Address); }
  operator Block*() const { return reinterpret_cast<Block*>(Address); }
};

inline constexpr RegisterBlock<RCC_TypeDef, RCC_BASE> RCC{};
inline constexpr RegisterBlock<PWR_TypeDef, PWR_BASE> PWR{};
inline constexpr RegisterBlock<FLASH_TypeDef, FLASH_R_BASE> FLASH{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 0 * GPIO_PORT_STRIDE> GPIOA{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 1 * GPIO_PORT_STRIDE> GPIOB{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 2 * GPIO_PORT_STRIDE> GPIOC{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 3 * GPIO_PORT_STRIDE> GPIOD{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 4 * GPIO_PORT_STRIDE> GPIOE{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 5 * GPIO_PORT_STRIDE> GPIOF{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 6 * GPIO_PORT_STRIDE> GPIOG{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 7 * GPIO_PORT_STRIDE> GPIOH{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 8 * GPIO_PORT_STRIDE> GPIOI{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 9 * GPIO_PORT_STRIDE> GPIOJ{};
inline constexpr RegisterBlock<GPIO_TypeDef, GPIOA_BASE + 10 * GPIO_PORT_STRIDE> GPIOK{};
inline constexpr RegisterBlock<SYSCFG_TypeDef, SYSCFG_BASE> SYSCFG{};
inline constexpr RegisterBlock<EXTI_TypeDef, EXTI_BASE> EXTI{};
inline constexpr RegisterBlock<USART_TypeDef, USART3_BASE> USART3{};
inline constexpr RegisterBlock<SCB_Type, SCB_BASE> SCB{};
inline constexpr RegisterBlock<NVIC_Type, NVIC_BASE> NVIC{};
inline constexpr RegisterBlock<SysTick_Type, SysTick_BASE> SysTick{};

// Index of a GPIO port (A = 0 ... K = 10): the port code of the SYSCFG EXTI routing fields.
inline std::uint32_t gpio_port_index(const GPIO_TypeDef* port) {
  return (reinterpret_cast<std::uintptr_t>(port) - GPIOA_BASE) / GPIO_PORT_STRIDE;
}

// Read-modify-write helpers (a volatile compound assignment is deprecated in C++20). Use them
// only where a read-modify-write is wanted: never on write-1-to-clear registers like EXTI PR.
inline void set_bits(volatile std::uint32_t& reg, std::uint32_t bits) { reg = reg | bits; }
inline void clear_bits(volatile std::uint32_t& reg, std::uint32_t bits) { reg = reg & ~bits; }
inline void modify_bits(volatile std::uint32_t& reg, std::uint32_t clear, std::uint32_t set) {
  reg = (reg & ~clear) | set;
}

// ---------------------------------------------------------------------------------------------
// Bit names
// ---------------------------------------------------------------------------------------------
// RCC CR
inline constexpr std::uint32_t RCC_CR_HSION = 1U << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1U << 1;
inline constexpr std::uint32_t RCC_CR_HSEON = 1U << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1U << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1U << 18;
inline constexpr std::uint32_t RCC_CR_CSSON = 1U << 19;
inline constexpr std::uint32_t RCC_CR_PLLON = 1U << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1U << 25;

// RCC PLLCFGR
inline constexpr std::uint32_t RCC_PLLCFGR_PLLM_Pos = 0;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLM = 0x3FU << RCC_PLLCFGR_PLLM_Pos;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLN_Pos = 6;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLN = 0x1FFU << RCC_PLLCFGR_PLLN_Pos;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLP_Pos = 16;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLP = 0x3U << RCC_PLLCFGR_PLLP_Pos;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLSRC = 1U << 22;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLQ_Pos = 24;
inline constexpr std::uint32_t RCC_PLLCFGR_PLLQ = 0xFU << RCC_PLLCFGR_PLLQ_Pos;
inline constexpr std::uint32_t RCC_PLLCFGR_BIT29 = 1U << 29;          // reserved; 1 after reset, kept 1 on writes
inline constexpr std::uint32_t RCC_PLLCFGR_RESET_VALUE = 0x24003010;  // M 16, N 192, P /2, Q 4, HSI

// RCC CFGR
inline constexpr std::uint32_t RCC_CFGR_SW_Pos = 0;
inline constexpr std::uint32_t RCC_CFGR_SW = 0x3U << RCC_CFGR_SW_Pos;
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0x0;
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = 0x1;
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 0x2;
inline constexpr std::uint32_t RCC_CFGR_SWS_Pos = 2;
inline constexpr std::uint32_t RCC_CFGR_SWS = 0x3U << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSI = 0x0U << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSE = 0x1U << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL = 0x2U << RCC_CFGR_SWS_Pos;
inline constexpr std::uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr std::uint32_t RCC_CFGR_HPRE = 0xFU << RCC_CFGR_HPRE_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_Pos = 10;
inline constexpr std::uint32_t RCC_CFGR_PPRE1 = 0x7U << RCC_CFGR_PPRE1_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV2 = 0x4U << RCC_CFGR_PPRE1_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE1_DIV4 = 0x5U << RCC_CFGR_PPRE1_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE2_Pos = 13;
inline constexpr std::uint32_t RCC_CFGR_PPRE2 = 0x7U << RCC_CFGR_PPRE2_Pos;

// RCC peripheral clock enables
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOAEN = 1U << 0;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOBEN = 1U << 1;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOCEN = 1U << 2;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIODEN = 1U << 3;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOGEN = 1U << 6;
inline constexpr std::uint32_t RCC_AHB1ENR_GPIOHEN = 1U << 7;
inline constexpr std::uint32_t RCC_APB1ENR_USART3EN = 1U << 18;
inline constexpr std::uint32_t RCC_APB1ENR_PWREN = 1U << 28;
inline constexpr std::uint32_t RCC_APB2ENR_SYSCFGEN = 1U << 14;

// RCC DCKCFGR2
inline constexpr std::uint32_t RCC_DCKCFGR2_USART3SEL_Pos = 4;
inline constexpr std::uint32_t RCC_DCKCFGR2_USART3SEL = 0x3U << RCC_DCKCFGR2_USART3SEL_Pos;

// PWR
inline constexpr std::uint32_t PWR_CR1_VOS = 0x3U << 14;  // 0b11: scale 1
inline constexpr std::uint32_t PWR_CR1_ODEN = 1U << 16;
inline constexpr std::uint32_t PWR_CR1_ODSWEN = 1U << 17;
inline constexpr std::uint32_t PWR_CSR1_ODRDY = 1U << 16;
inline constexpr std::uint32_t PWR_CSR1_ODSWRDY = 1U << 17;

// FLASH ACR
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 0xFU << 0;
inline constexpr std::uint32_t FLASH_ACR_PRFTEN = 1U << 8;
inline constexpr std::uint32_t FLASH_ACR_ARTEN = 1U << 9;

// SYSCFG EXTICR: four 4-bit port codes per register
inline constexpr std::uint32_t SYSCFG_EXTICR_FIELD_WIDTH = 4;

// USART
inline constexpr std::uint32_t USART_CR1_UE = 1U << 0;
inline constexpr std::uint32_t USART_CR1_RE = 1U << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1U << 3;
inline constexpr std::uint32_t USART_CR1_RXNEIE = 1U << 5;
inline constexpr std::uint32_t USART_CR1_TCIE = 1U << 6;
inline constexpr std::uint32_t USART_CR1_TXEIE = 1U << 7;
inline constexpr std::uint32_t USART_CR1_PEIE = 1U << 8;
inline constexpr std::uint32_t USART_CR1_PS = 1U << 9;
inline constexpr std::uint32_t USART_CR1_PCE = 1U << 10;
inline constexpr std::uint32_t USART_CR1_M0 = 1U << 12;
inline constexpr std::uint32_t USART_CR1_OVER8 = 1U << 15;
inline constexpr std::uint32_t USART_CR1_M1 = 1U << 28;
inline constexpr std::uint32_t USART_CR1_M = USART_CR1_M0 | USART_CR1_M1;
inline constexpr std::uint32_t USART_CR2_CLKEN = 1U << 11;
inline constexpr std::uint32_t USART_CR2_STOP = 0x3U << 12;
inline constexpr std::uint32_t USART_CR2_LINEN = 1U << 14;
inline constexpr std::uint32_t USART_CR3_EIE = 1U << 0;
inline constexpr std::uint32_t USART_CR3_IREN = 1U << 1;
inline constexpr std::uint32_t USART_CR3_HDSEL = 1U << 3;
inline constexpr std::uint32_t USART_CR3_SCEN = 1U << 5;
inline constexpr std::uint32_t USART_CR3_RTSE = 1U << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1U << 9;
inline constexpr std::uint32_t USART_CR3_ONEBIT = 1U << 11;
inline constexpr std::uint32_t USART_RQR_RXFRQ = 1U << 3;
inline constexpr std::uint32_t USART_ISR_PE = 1U << 0;
inline constexpr std::uint32_t USART_ISR_FE = 1U << 1;
inline constexpr std::uint32_t USART_ISR_NE = 1U << 2;
inline constexpr std::uint32_t USART_ISR_ORE = 1U << 3;
inline constexpr std::uint32_t USART_ISR_RXNE = 1U << 5;
inline constexpr std::uint32_t USART_ISR_TC = 1U << 6;
inline constexpr std::uint32_t USART_ISR_TXE = 1U << 7;
inline constexpr std::uint32_t USART_ISR_TEACK = 1U << 21;
inline constexpr std::uint32_t USART_ISR_REACK = 1U << 22;
inline constexpr std::uint32_t USART_ICR_PECF = 1U << 0;
inline constexpr std::uint32_t USART_ICR_FECF = 1U << 1;
inline constexpr std::uint32_t USART_ICR_NCF = 1U << 2;
inline constexpr std::uint32_t USART_ICR_ORECF = 1U << 3;

// SCB
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_Pos = 16;
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFU << SCB_AIRCR_VECTKEY_Pos;
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAU << SCB_AIRCR_VECTKEY_Pos;  // write key
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_Msk = 0x7U << SCB_AIRCR_PRIGROUP_Pos;
inline constexpr std::uint32_t SCB_CPACR_CP10_CP11_FULL = 0xFU << 20;  // floating-point unit on

// SysTick
inline constexpr std::uint32_t SysTick_CTRL_ENABLE_Msk = 1U << 0;
inline constexpr std::uint32_t SysTick_CTRL_TICKINT_Msk = 1U << 1;
inline constexpr std::uint32_t SysTick_CTRL_CLKSOURCE_Msk = 1U << 2;  // 1: processor clock
inline constexpr std::uint32_t SysTick_LOAD_RELOAD_Msk = 0xFFFFFFU;
