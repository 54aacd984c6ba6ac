/* The compute benchmark on the board: a vector table, a reset path that sets up .data and
   .bss, a SysTick handler that counts ticks, and a stop in `finished` with the result. */
#include <stdint.h>

#include "compute_kernel.h"
#include "core_vectors.h"

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;

/* written by the bench before the run; the reset path leaves it alone */
__attribute__((section(".noinit"))) volatile uint32_t iterations;
volatile uint32_t result = 0; /* CRC of the run, 0x1xxxx once done */
volatile uint32_t ticks = 0;

void SysTick_Handler(void);
void finished(void);

CORE_VECTORS(SysTick_Handler);

void SysTick_Handler(void) { ticks = ticks + 1; }

void Default_Handler(void) {
  for (;;) {
  }
}

__attribute__((noinline)) void finished(void) {
  for (;;) __asm__ volatile("");
}

void Reset_Handler(void) {
  for (uint32_t *s = &_sidata, *d = &_sdata; d < &_edata;) *d++ = *s++;
  for (uint32_t* d = &_sbss; d < &_ebss;) *d++ = 0;
  result = 0x10000u | compute_run(iterations);
  finished();
}
