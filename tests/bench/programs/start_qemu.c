/* The compute benchmark on QEMU's mps2-an500: the same kernel as on the board, a reset path
   that sets up .data and .bss, then the result written out and the run ended through Arm
   semihosting (BKPT 0xAB: SYS_WRITE0, SYS_EXIT). The bench puts the iteration count into
   `iterations` with QEMU's loader device before the core starts. */
#include <stdint.h>

#include "compute_kernel.h"

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;

__attribute__((section(".noinit"))) volatile uint32_t iterations;

void Reset_Handler(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[2])(void) = {
    (void (*)(void)) & _estack,
    Reset_Handler,
};

static uint32_t semihost(uint32_t op, const void* arg) {
  register uint32_t r0 __asm__("r0") = op;
  register const void* r1 __asm__("r1") = arg;
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

void Reset_Handler(void) {
  for (uint32_t *s = &_sidata, *d = &_sdata; d < &_edata;) *d++ = *s++;
  for (uint32_t* d = &_sbss; d < &_ebss;) *d++ = 0;
  const uint32_t result = 0x10000u | compute_run(iterations);
  static char line[] = "result 00000\n";
  for (int i = 0; i < 5; ++i) line[7 + i] = "0123456789abcdef"[(result >> (16 - 4 * i)) & 0xF];
  semihost(0x04, line);                  /* SYS_WRITE0 */
  semihost(0x18, (const void*)0x20026u); /* SYS_EXIT: ADP_Stopped_ApplicationExit (AArch32: in r1) */
  for (;;) {
  }
}
