/* The 64 KiB copy benchmark on the board: a vector table and a reset path that copies the
   source to the destination `copies` times, one of three ways (`way`, both written by the bench
   before the run), then stops in `finished`: the core word by word, the core eight words at a
   time (LDM/STM, as a library memcpy does), or DMA2 stream 0 memory to memory (words in INCR4
   bursts, FIFO threshold full, TCIF polled; RM0385 DMA register map). */
#include <stdint.h>

#include "core_vectors.h"

void finished(void);

/* written by the bench before the run; the reset path leaves them alone */
__attribute__((section(".noinit"))) volatile uint32_t way, copies;
#define SRC ((const uint32_t*)0x20010000u) /* SRAM1, 64 KiB each */
#define DST ((uint32_t*)0x20020000u)
#define WORDS 16384u

CORE_VECTORS(Default_Handler);

void cpu_copy_words(uint32_t* dst, const uint32_t* src, uint32_t words);
void cpu_copy_blocks(uint32_t* dst, const uint32_t* src, uint32_t words);
void dma_copy(uint32_t* dst, const uint32_t* src, uint32_t words);

void Default_Handler(void) {
  for (;;) {
  }
}

__attribute__((noinline)) void finished(void) {
  for (;;) __asm__ volatile("");
}

/* Word by word. */
__attribute__((noinline)) void cpu_copy_words(uint32_t* dst, const uint32_t* src, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i) {
    dst[i] = src[i];
    __asm__ volatile("" ::: "memory"); /* keeps the loop a loop, not a call to memcpy */
  }
}

/* Eight words a time. */
__attribute__((noinline)) void cpu_copy_blocks(uint32_t* dst, const uint32_t* src, uint32_t words) {
  for (uint32_t i = 0; i < words; i += 8) {
    __asm__ volatile("ldmia %1!, {r4-r11}\n\tstmia %0!, {r4-r11}"
                     : "+r"(dst), "+r"(src)
                     :
                     : "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "memory");
  }
}

#define REG(a) (*(volatile uint32_t*)(a))
#define RCC_AHB1ENR REG(0x40023830)
#define DMA2 0x40026400u
#define DMA2_LISR REG(DMA2 + 0x00)
#define DMA2_LIFCR REG(DMA2 + 0x08)
#define S0CR REG(DMA2 + 0x10)
#define S0NDTR REG(DMA2 + 0x14)
#define S0PAR REG(DMA2 + 0x18)
#define S0M0AR REG(DMA2 + 0x1C)
#define S0FCR REG(DMA2 + 0x24)

/* DMA2 stream 0; at most 65535 words. */
__attribute__((noinline)) void dma_copy(uint32_t* dst, const uint32_t* src, uint32_t words) {
  RCC_AHB1ENR |= 1u << 22; /* DMA2EN */
  (void)RCC_AHB1ENR;
  DMA2_LIFCR = 0x3Du;
  S0PAR = (uint32_t)src;
  S0M0AR = (uint32_t)dst;
  S0NDTR = words;
  S0FCR = (1u << 2) | 3u; /* DMDIS, threshold full */
  /* memory to memory, PSIZE = MSIZE = word, PINC, MINC, PBURST = MBURST = INCR4, EN */
  const uint32_t cr = (2u << 6) | (1u << 9) | (1u << 10) | (2u << 11) | (2u << 13) | (1u << 21) | (1u << 23);
  S0CR = cr;
  S0CR = cr | 1u;
  while (!(DMA2_LISR & (1u << 5))) { /* TCIF0 */
  }
  DMA2_LIFCR = 0x3Du;
}

void Reset_Handler(void) {
  for (uint32_t c = 0; c < copies; ++c) {
    if (way == 0) cpu_copy_words(DST, SRC, WORDS);
    if (way == 1) cpu_copy_blocks(DST, SRC, WORDS);
    if (way == 2) dma_copy(DST, SRC, WORDS);
  }
  finished();
}
