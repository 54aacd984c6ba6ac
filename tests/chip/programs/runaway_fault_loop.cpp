// A firmware that never stops faulting: an undefined instruction whose HardFault handler returns
// to it, again and again. No spin the board could skip, and a fault per handful of cycles: the
// front end's stop on a signal must not wait for board time.
#include "program.h"

extern "C" void HardFault_Handler() {}  // returns to the faulting instruction

int main() {
  for (;;) __asm volatile("udf #0");
}
