// Start-up set of the STM32F746: the vector table at the start of flash, the reset path
// (Reset_Handler -> SystemInit -> __main -> main) and the weak default handlers.
//
// Defaults: the eight system handlers are each an endless loop of their own; the device lines
// share one endless loop, Default_Handler. A handler of the same name defined elsewhere
// replaces its default (SysTick_Handler, USART3_IRQHandler and EXTI15_10_IRQHandler do).
#include <cstdint>

#include "system_stm32f7xx.h"

// Symbols of the linker script: __initial_sp, the top of the 1024-byte stack; __data_start and
// __data_end, the initialised data in RAM (the zeroed RAM begins at its end); __data_load, the
// image of the initialised data in flash.
extern "C" const std::uint32_t __initial_sp[];

extern "C" {

[[noreturn]] void Reset_Handler();
[[noreturn]] void __main();

// Each system handler loops on its own, so a debugger shows which exception was taken.
[[gnu::weak, gnu::no_icf]] void NMI_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void HardFault_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void MemManage_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void BusFault_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void UsageFault_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void SVC_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void DebugMon_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void PendSV_Handler() { for (;;) {} }
[[gnu::weak, gnu::no_icf]] void SysTick_Handler() { for (;;) {} }

// Every device line without a handler of its own ends here.
[[gnu::no_icf]] void Default_Handler() { for (;;) {} }

#define DEFAULT_HANDLER(name) [[gnu::weak, gnu::alias("Default_Handler")]] void name() noexcept
DEFAULT_HANDLER(WWDG_IRQHandler);
DEFAULT_HANDLER(PVD_IRQHandler);
DEFAULT_HANDLER(TAMP_STAMP_IRQHandler);
DEFAULT_HANDLER(RTC_WKUP_IRQHandler);
DEFAULT_HANDLER(FLASH_IRQHandler);
DEFAULT_HANDLER(RCC_IRQHandler);
DEFAULT_HANDLER(EXTI0_IRQHandler);
DEFAULT_HANDLER(EXTI1_IRQHandler);
DEFAULT_HANDLER(EXTI2_IRQHandler);
DEFAULT_HANDLER(EXTI3_IRQHandler);
DEFAULT_HANDLER(EXTI4_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream0_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream1_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream2_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream3_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream4_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream5_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream6_IRQHandler);
DEFAULT_HANDLER(ADC_IRQHandler);
DEFAULT_HANDLER(CAN1_TX_IRQHandler);
DEFAULT_HANDLER(CAN1_RX0_IRQHandler);
DEFAULT_HANDLER(CAN1_RX1_IRQHandler);
DEFAULT_HANDLER(CAN1_SCE_IRQHandler);
DEFAULT_HANDLER(EXTI9_5_IRQHandler);
DEFAULT_HANDLER(TIM1_BRK_TIM9_IRQHandler);
DEFAULT_HANDLER(TIM1_UP_TIM10_IRQHandler);
DEFAULT_HANDLER(TIM1_TRG_COM_TIM11_IRQHandler);
DEFAULT_HANDLER(TIM1_CC_IRQHandler);
DEFAULT_HANDLER(TIM2_IRQHandler);
DEFAULT_HANDLER(TIM3_IRQHandler);
DEFAULT_HANDLER(TIM4_IRQHandler);
DEFAULT_HANDLER(I2C1_EV_IRQHandler);
DEFAULT_HANDLER(I2C1_ER_IRQHandler);
DEFAULT_HANDLER(I2C2_EV_IRQHandler);
DEFAULT_HANDLER(I2C2_ER_IRQHandler);
DEFAULT_HANDLER(SPI1_IRQHandler);
DEFAULT_HANDLER(SPI2_IRQHandler);
DEFAULT_HANDLER(USART1_IRQHandler);
DEFAULT_HANDLER(USART2_IRQHandler);
DEFAULT_HANDLER(USART3_IRQHandler);
DEFAULT_HANDLER(EXTI15_10_IRQHandler);
DEFAULT_HANDLER(RTC_Alarm_IRQHandler);
DEFAULT_HANDLER(OTG_FS_WKUP_IRQHandler);
DEFAULT_HANDLER(TIM8_BRK_TIM12_IRQHandler);
DEFAULT_HANDLER(TIM8_UP_TIM13_IRQHandler);
DEFAULT_HANDLER(TIM8_TRG_COM_TIM14_IRQHandler);
DEFAULT_HANDLER(TIM8_CC_IRQHandler);
DEFAULT_HANDLER(DMA1_Stream7_IRQHandler);
DEFAULT_HANDLER(FMC_IRQHandler);
DEFAULT_HANDLER(SDMMC1_IRQHandler);
DEFAULT_HANDLER(TIM5_IRQHandler);
DEFAULT_HANDLER(SPI3_IRQHandler);
DEFAULT_HANDLER(UART4_IRQHandler);
DEFAULT_HANDLER(UART5_IRQHandler);
DEFAULT_HANDLER(TIM6_DAC_IRQHandler);
DEFAULT_HANDLER(TIM7_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream0_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream1_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream2_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream3_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream4_IRQHandler);
DEFAULT_HANDLER(ETH_IRQHandler);
DEFAULT_HANDLER(ETH_WKUP_IRQHandler);
DEFAULT_HANDLER(CAN2_TX_IRQHandler);
DEFAULT_HANDLER(CAN2_RX0_IRQHandler);
DEFAULT_HANDLER(CAN2_RX1_IRQHandler);
DEFAULT_HANDLER(CAN2_SCE_IRQHandler);
DEFAULT_HANDLER(OTG_FS_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream5_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream6_IRQHandler);
DEFAULT_HANDLER(DMA2_Stream7_IRQHandler);
DEFAULT_HANDLER(USART6_IRQHandler);
DEFAULT_HANDLER(I2C3_EV_IRQHandler);
DEFAULT_HANDLER(I2C3_ER_IRQHandler);
DEFAULT_HANDLER(OTG_HS_EP1_OUT_IRQHandler);
DEFAULT_HANDLER(OTG_HS_EP1_IN_IRQHandler);
DEFAULT_HANDLER(OTG_HS_WKUP_IRQHandler);
DEFAULT_HANDLER(OTG_HS_IRQHandler);
DEFAULT_HANDLER(DCMI_IRQHandler);
DEFAULT_HANDLER(RNG_IRQHandler);
DEFAULT_HANDLER(FPU_IRQHandler);
DEFAULT_HANDLER(UART7_IRQHandler);
DEFAULT_HANDLER(UART8_IRQHandler);
DEFAULT_HANDLER(SPI4_IRQHandler);
DEFAULT_HANDLER(SPI5_IRQHandler);
DEFAULT_HANDLER(SPI6_IRQHandler);
DEFAULT_HANDLER(SAI1_IRQHandler);
DEFAULT_HANDLER(LTDC_IRQHandler);
DEFAULT_HANDLER(LTDC_ER_IRQHandler);
DEFAULT_HANDLER(DMA2D_IRQHandler);
DEFAULT_HANDLER(SAI2_IRQHandler);
DEFAULT_HANDLER(QUADSPI_IRQHandler);
DEFAULT_HANDLER(LPTIM1_IRQHandler);
DEFAULT_HANDLER(CEC_IRQHandler);
DEFAULT_HANDLER(I2C4_EV_IRQHandler);
DEFAULT_HANDLER(I2C4_ER_IRQHandler);
DEFAULT_HANDLER(SPDIF_RX_IRQHandler);
#undef DEFAULT_HANDLER

}  // extern "C"

// One word of the vector table: the initial stack pointer, a handler, or a reserved zero.
union VectorEntry {
  const void* stack_top;
  void (*handler)();
};
static_assert(sizeof(VectorEntry) == 4);

// The vector table: 16 core exceptions and the 98 device lines of the STM32F746, 114 words.
// The linker script places it at 0x08000000, where the core fetches words 0 and 1 at reset.
extern "C" [[gnu::section(".isr_vector"), gnu::used]] const VectorEntry __Vectors[114] = {
    {.stack_top = __initial_sp},                 //   0  initial main stack pointer
    {.handler = Reset_Handler},                  //   1  Reset
    {.handler = NMI_Handler},                    //   2  NMI
    {.handler = HardFault_Handler},              //   3  HardFault
    {.handler = MemManage_Handler},              //   4  MemManage
    {.handler = BusFault_Handler},               //   5  BusFault
    {.handler = UsageFault_Handler},             //   6  UsageFault
    {},                                          //   7  reserved
    {},                                          //   8  reserved
    {},                                          //   9  reserved
    {},                                          //  10  reserved
    {.handler = SVC_Handler},                    //  11  SVCall
    {.handler = DebugMon_Handler},               //  12  DebugMonitor
    {},                                          //  13  reserved
    {.handler = PendSV_Handler},                 //  14  PendSV
    {.handler = SysTick_Handler},                //  15  SysTick
    {.handler = WWDG_IRQHandler},                //  16  line 0
    {.handler = PVD_IRQHandler},                 //  17  line 1
    {.handler = TAMP_STAMP_IRQHandler},          //  18  line 2
    {.handler = RTC_WKUP_IRQHandler},            //  19  line 3
    {.handler = FLASH_IRQHandler},               //  20  line 4
    {.handler = RCC_IRQHandler},                 //  21  line 5
    {.handler = EXTI0_IRQHandler},               //  22  line 6
    {.handler = EXTI1_IRQHandler},               //  23  line 7
    {.handler = EXTI2_IRQHandler},               //  24  line 8
    {.handler = EXTI3_IRQHandler},               //  25  line 9
    {.handler = EXTI4_IRQHandler},               //  26  line 10
    {.handler = DMA1_Stream0_IRQHandler},        //  27  line 11
    {.handler = DMA1_Stream1_IRQHandler},        //  28  line 12
    {.handler = DMA1_Stream2_IRQHandler},        //  29  line 13
    {.handler = DMA1_Stream3_IRQHandler},        //  30  line 14
    {.handler = DMA1_Stream4_IRQHandler},        //  31  line 15
    {.handler = DMA1_Stream5_IRQHandler},        //  32  line 16
    {.handler = DMA1_Stream6_IRQHandler},        //  33  line 17
    {.handler = ADC_IRQHandler},                 //  34  line 18
    {.handler = CAN1_TX_IRQHandler},             //  35  line 19
    {.handler = CAN1_RX0_IRQHandler},            //  36  line 20
    {.handler = CAN1_RX1_IRQHandler},            //  37  line 21
    {.handler = CAN1_SCE_IRQHandler},            //  38  line 22
    {.handler = EXTI9_5_IRQHandler},             //  39  line 23
    {.handler = TIM1_BRK_TIM9_IRQHandler},       //  40  line 24
    {.handler = TIM1_UP_TIM10_IRQHandler},       //  41  line 25
    {.handler = TIM1_TRG_COM_TIM11_IRQHandler},  //  42  line 26
    {.handler = TIM1_CC_IRQHandler},             //  43  line 27
    {.handler = TIM2_IRQHandler},                //  44  line 28
    {.handler = TIM3_IRQHandler},                //  45  line 29
    {.handler = TIM4_IRQHandler},                //  46  line 30
    {.handler = I2C1_EV_IRQHandler},             //  47  line 31
    {.handler = I2C1_ER_IRQHandler},             //  48  line 32
    {.handler = I2C2_EV_IRQHandler},             //  49  line 33
    {.handler = I2C2_ER_IRQHandler},             //  50  line 34
    {.handler = SPI1_IRQHandler},                //  51  line 35
    {.handler = SPI2_IRQHandler},                //  52  line 36
    {.handler = USART1_IRQHandler},              //  53  line 37
    {.handler = USART2_IRQHandler},              //  54  line 38
    {.handler = USART3_IRQHandler},              //  55  line 39
    {.handler = EXTI15_10_IRQHandler},           //  56  line 40
    {.handler = RTC_Alarm_IRQHandler},           //  57  line 41
    {.handler = OTG_FS_WKUP_IRQHandler},         //  58  line 42
    {.handler = TIM8_BRK_TIM12_IRQHandler},      //  59  line 43
    {.handler = TIM8_UP_TIM13_IRQHandler},       //  60  line 44
    {.handler = TIM8_TRG_COM_TIM14_IRQHandler},  //  61  line 45
    {.handler = TIM8_CC_IRQHandler},             //  62  line 46
    {.handler = DMA1_Stream7_IRQHandler},        //  63  line 47
    {.handler = FMC_IRQHandler},                 //  64  line 48
    {.handler = SDMMC1_IRQHandler},              //  65  line 49
    {.handler = TIM5_IRQHandler},                //  66  line 50
    {.handler = SPI3_IRQHandler},                //  67  line 51
    {.handler = UART4_IRQHandler},               //  68  line 52
    {.handler = UART5_IRQHandler},               //  69  line 53
    {.handler = TIM6_DAC_IRQHandler},            //  70  line 54
    {.handler = TIM7_IRQHandler},                //  71  line 55
    {.handler = DMA2_Stream0_IRQHandler},        //  72  line 56
    {.handler = DMA2_Stream1_IRQHandler},        //  73  line 57
    {.handler = DMA2_Stream2_IRQHandler},        //  74  line 58
    {.handler = DMA2_Stream3_IRQHandler},        //  75  line 59
    {.handler = DMA2_Stream4_IRQHandler},        //  76  line 60
    {.handler = ETH_IRQHandler},                 //  77  line 61
    {.handler = ETH_WKUP_IRQHandler},            //  78  line 62
    {.handler = CAN2_TX_IRQHandler},             //  79  line 63
    {.handler = CAN2_RX0_IRQHandler},            //  80  line 64
    {.handler = CAN2_RX1_IRQHandler},            //  81  line 65
    {.handler = CAN2_SCE_IRQHandler},            //  82  line 66
    {.handler = OTG_FS_IRQHandler},              //  83  line 67
    {.handler = DMA2_Stream5_IRQHandler},        //  84  line 68
    {.handler = DMA2_Stream6_IRQHandler},        //  85  line 69
    {.handler = DMA2_Stream7_IRQHandler},        //  86  line 70
    {.handler = USART6_IRQHandler},              //  87  line 71
    {.handler = I2C3_EV_IRQHandler},             //  88  line 72
    {.handler = I2C3_ER_IRQHandler},             //  89  line 73
    {.handler = OTG_HS_EP1_OUT_IRQHandler},      //  90  line 74
    {.handler = OTG_HS_EP1_IN_IRQHandler},       //  91  line 75
    {.handler = OTG_HS_WKUP_IRQHandler},         //  92  line 76
    {.handler = OTG_HS_IRQHandler},              //  93  line 77
    {.handler = DCMI_IRQHandler},                //  94  line 78
    {},                                          //  95  line 79: not on this device
    {.handler = RNG_IRQHandler},                 //  96  line 80
    {.handler = FPU_IRQHandler},                 //  97  line 81
    {.handler = UART7_IRQHandler},               //  98  line 82
    {.handler = UART8_IRQHandler},               //  99  line 83
    {.handler = SPI4_IRQHandler},                // 100  line 84
    {.handler = SPI5_IRQHandler},                // 101  line 85
    {.handler = SPI6_IRQHandler},                // 102  line 86
    {.handler = SAI1_IRQHandler},                // 103  line 87
    {.handler = LTDC_IRQHandler},                // 104  line 88
    {.handler = LTDC_ER_IRQHandler},             // 105  line 89
    {.handler = DMA2D_IRQHandler},               // 106  line 90
    {.handler = SAI2_IRQHandler},                // 107  line 91
    {.handler = QUADSPI_IRQHandler},             // 108  line 92
    {.handler = LPTIM1_IRQHandler},              // 109  line 93
    {.handler = CEC_IRQHandler},                 // 110  line 94
    {.handler = I2C4_EV_IRQHandler},             // 111  line 95
    {.handler = I2C4_ER_IRQHandler},             // 112  line 96
    {.handler = SPDIF_RX_IRQHandler},            // 113  line 97
};

// Reset: set up the clock controller and the core, then enter the C run-time start-up.
[[gnu::naked]] void Reset_Handler() {
  asm("bl SystemInit\n\t"
      "b __main");
}

// The C run-time start-up: stack pointer back to its top, initialised data copied from flash,
// then everything from the end of the initialised data up to the stack top (the zeroed data and
// the stack itself) cleared, all in whole words; then a plain jump to main. Nothing is pushed on
// the way, so clearing the stack destroys nothing; no constructors and no library set-up run.
[[gnu::naked]] void __main() {
  asm("ldr r0, =__initial_sp\n\t"
      "mov sp, r0\n\t"
      "ldr r0, =__data_start\n\t"
      "ldr r1, =__data_end\n\t"
      "ldr r2, =__data_load\n"
      "1:\n\t"
      "cmp r0, r1\n\t"
      "bhs 2f\n\t"
      "ldr r3, [r2], #4\n\t"
      "str r3, [r0], #4\n\t"
      "b 1b\n"
      "2:\n\t"
      "ldr r0, =__data_end\n\t"
      "ldr r1, =__initial_sp\n\t"
      "movs r3, #0\n"
      "3:\n\t"
      "cmp r0, r1\n\t"
      "bhs 4f\n\t"
      "str r3, [r0], #4\n\t"
      "b 3b\n"
      "4:\n\t"
      "b main\n\t"
      ".ltorg");
}
