// Vector table and reset path shared by the chip test programs: data copied, bss cleared, main
// called, then done(). Every handler a program does not define spins in Default_Handler.
#include <cstdint>

#include "program.h"

extern "C" {
// These are symbols whose addresses mark section bounds. Declaring them as 32-bit words makes the
// pointers in Reset_Handler advance four bytes at a time.
extern std::uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
int main();

// With no initialiser, the array and its count belong to zeroed storage, so the bss loop clears
// them before main and a reset starts from an empty record.
volatile std::uint32_t results[program::kResultCount];
volatile std::uint32_t result_count;

// The attributes keep this a real function with its own symbol, though its one caller is in this
// file. The empty volatile asm counts as a side effect, so the compiler may not drop the endless
// loop.
__attribute__((noinline, used)) void done() {
  for (;;) __asm volatile("");
}

// An exception that lands here never returns, so the interrupted main makes no further progress
// and done() is not reached.
void Default_Handler() {
  for (;;) __asm volatile("");
}

// The core has already loaded the stack pointer from vector entry 0, so this can be plain C++. No
// static constructors are run, so globals must be constant-initialised or zero.
void Reset_Handler() {
  // The bound is tested before each store, so an empty section copies nothing. Whole words are
  // moved: 10 bytes of data take three stores, 12 bytes.
  for (std::uint32_t *s = &_sidata, *d = &_sdata; d < &_edata;) *d++ = *s++;
  // Memory outside these bounds keeps its contents, which unknown_word.cpp relies on for its
  // .noinit word.
  for (std::uint32_t* d = &_sbss; d < &_ebss;) *d++ = 0;
  main();
  // Reached whatever main returns. Interrupts stay as the program left them, so enabled handlers
  // can still run during the spin.
  done();
}

// A strong definition of the same name replaces the weak alias at link time. It needs C linkage: a
// mangled name would not match, and the vector would still lead to Default_Handler.
#define HANDLER(name) void name() __attribute__((weak, alias("Default_Handler")));
HANDLER(NMI_Handler)
HANDLER(HardFault_Handler)
HANDLER(MemManage_Handler)
HANDLER(BusFault_Handler)
HANDLER(UsageFault_Handler)
HANDLER(SVC_Handler)
HANDLER(PendSV_Handler)
HANDLER(SysTick_Handler)
HANDLER(Irq_Handler)
// The device interrupts the programs use, by their NVIC line.
HANDLER(WWDG_IRQHandler)           // 0
HANDLER(RTC_WKUP_IRQHandler)       // 3
HANDLER(FLASH_IRQHandler)          // 4
HANDLER(DMA1_Stream1_IRQHandler)   // 12
HANDLER(DMA1_Stream3_IRQHandler)   // 14
HANDLER(ADC_IRQHandler)            // 18
HANDLER(TIM1_UP_TIM10_IRQHandler)  // 25
HANDLER(TIM2_IRQHandler)           // 28
HANDLER(TIM3_IRQHandler)           // 29
HANDLER(TIM4_IRQHandler)           // 30
HANDLER(I2C1_EV_IRQHandler)        // 31
HANDLER(I2C1_ER_IRQHandler)        // 32
HANDLER(SPI1_IRQHandler)           // 35
HANDLER(USART1_IRQHandler)         // 37
HANDLER(USART2_IRQHandler)         // 38
HANDLER(USART3_IRQHandler)         // 39
HANDLER(RTC_Alarm_IRQHandler)      // 41
HANDLER(TIM8_UP_TIM13_IRQHandler)  // 44
HANDLER(TIM5_IRQHandler)           // 50
HANDLER(UART4_IRQHandler)          // 52
HANDLER(UART5_IRQHandler)          // 53
HANDLER(TIM6_DAC_IRQHandler)       // 54
HANDLER(TIM7_IRQHandler)           // 55
HANDLER(DMA2_Stream1_IRQHandler)   // 57
HANDLER(USART6_IRQHandler)         // 71
HANDLER(HASH_RNG_IRQHandler)       // 80
HANDLER(UART7_IRQHandler)          // 82
HANDLER(UART8_IRQHandler)          // 83

using Vector = void (*)();
__attribute__((section(".vectors"), used)) const Vector kVectors[16 + 98] = {
    reinterpret_cast<Vector>(&_estack), Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler,
    BusFault_Handler, UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, nullptr, nullptr,
    PendSV_Handler, SysTick_Handler,
    // device lines 0..97
    WWDG_IRQHandler, Irq_Handler, Irq_Handler, RTC_WKUP_IRQHandler, FLASH_IRQHandler, Irq_Handler,            // 0-5
    Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler,                             // 6-11
    DMA1_Stream1_IRQHandler, Irq_Handler, DMA1_Stream3_IRQHandler, Irq_Handler, Irq_Handler, Irq_Handler,     // 12-17
    ADC_IRQHandler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler,                          // 18-23
    Irq_Handler, TIM1_UP_TIM10_IRQHandler, Irq_Handler, Irq_Handler, TIM2_IRQHandler, TIM3_IRQHandler,        // 24-29
    TIM4_IRQHandler, I2C1_EV_IRQHandler, I2C1_ER_IRQHandler, Irq_Handler, Irq_Handler, SPI1_IRQHandler,       // 30-35
    Irq_Handler, USART1_IRQHandler, USART2_IRQHandler, USART3_IRQHandler, Irq_Handler, RTC_Alarm_IRQHandler,  // 36-41
    Irq_Handler, Irq_Handler, TIM8_UP_TIM13_IRQHandler, Irq_Handler, Irq_Handler, Irq_Handler,                // 42-47
    Irq_Handler, Irq_Handler, TIM5_IRQHandler, Irq_Handler, UART4_IRQHandler, UART5_IRQHandler,               // 48-53
    TIM6_DAC_IRQHandler, TIM7_IRQHandler, Irq_Handler, DMA2_Stream1_IRQHandler, Irq_Handler, Irq_Handler,     // 54-59
    Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler,                             // 60-65
    Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, USART6_IRQHandler,                       // 66-71
    Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler,                             // 72-77
    Irq_Handler, Irq_Handler, HASH_RNG_IRQHandler, Irq_Handler, UART7_IRQHandler, UART8_IRQHandler,           // 78-83
    Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler,                             // 84-89
    Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler, Irq_Handler,                             // 90-95
    Irq_Handler, Irq_Handler,                                                                                 // 96-97
};
}
