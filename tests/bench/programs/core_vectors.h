/* The core's sixteen vectors, as the benchmark programs on the board give them: the initial
   stack pointer, the reset path, Default_Handler for NMI, the four faults, SVCall, DebugMonitor
   and PendSV, 0 in the reserved words, and the SysTick vector named by the program. */
#ifndef CORE_VECTORS_H
#define CORE_VECTORS_H

#include <stdint.h>

extern uint32_t _estack;
void Reset_Handler(void);
void Default_Handler(void);

#define CORE_VECTORS(systick_handler)                                                   \
  __attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = { \
      (void (*)(void)) & _estack,                                                       \
      Reset_Handler,                                                                    \
      Default_Handler,                                                                  \
      Default_Handler,                                                                  \
      Default_Handler,                                                                  \
      Default_Handler,                                                                  \
      Default_Handler,                                                                  \
      0,                                                                                \
      0,                                                                                \
      0,                                                                                \
      0,                                                                                \
      Default_Handler,                                                                  \
      Default_Handler,                                                                  \
      0,                                                                                \
      Default_Handler,                                                                  \
      systick_handler,                                                                  \
  }

#endif
