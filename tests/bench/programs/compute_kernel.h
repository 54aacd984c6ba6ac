/* A compute-bound workload of our own, in the spirit of CoreMark: list processing, a small
   matrix product and a state machine over text, each folded into a CRC-16. The same source
   runs on the board (built for the Cortex-M7) and on the host, which gives the expected result. */
#ifndef COMPUTE_KERNEL_H
#define COMPUTE_KERNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs `iterations` rounds; returns the CRC-16 of every round's results. */
uint16_t compute_run(uint32_t iterations);

#ifdef __cplusplus
}
#endif

#endif
